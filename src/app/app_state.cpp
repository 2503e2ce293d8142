#include "app/app_state.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "recording/capture_control.hpp"
#include "store/folder_move.hpp"

namespace nimbrel {

bool RecordingFailures::set(RecordingFailure part, std::optional<std::string> text) {
  auto texts = texts_.lock();
  auto& slot = (*texts)[static_cast<std::size_t>(part)];
  if (slot == text) return false;
  slot = std::move(text);
  return true;
}

std::optional<std::string> RecordingFailures::current() const {
  auto texts = texts_.lock();
  for (const auto& text : *texts)
    if (text) return text;
  return std::nullopt;
}

Result<std::shared_ptr<AppState>> build_state(StateFolders folders) {
  if (!folders.app_dir) {
    folders.app_dir = NIMBREL_TRY(with_context(paths::ensure_app_dir(), "create app data directory"));
  }
  auto config = NIMBREL_TRY(with_context(Config::load(*folders.app_dir), "load config"));
  if (!folders.transcripts_dir) {
    folders.transcripts_dir = NIMBREL_TRY(
        with_context(paths::ensure_transcripts_dir(config.transcripts_dir), "create transcripts directory"));
  }
  // A move of the transcripts folder cut short is finished or undone, so that the files are
  // where the settings say; a failure leaves it recorded for the next try.
  if (auto settled = storage::settle_move(storage::intent_path(*folders.app_dir), *folders.transcripts_dir);
      !settled)
    log::get("nimbrel::app")->error("{}", settled.error().describe());
  auto state = std::make_shared<AppState>();
  state->app_dir = std::move(*folders.app_dir);
  state->store = Store::create(std::move(*folders.transcripts_dir));
  state->capture = std::make_shared<recording::CaptureControl>(config.skipped_events);
  state->config.set(std::move(config));
  return state;
}

}  // namespace nimbrel
