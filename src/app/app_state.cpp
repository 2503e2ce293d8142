#include "app/app_state.hpp"

#include "core/app_id.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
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

namespace {

// An I/O failure to make `folder`, with the folder named.
template <class T>
Result<T> naming(Result<T> made, const std::optional<std::filesystem::path>& folder) {
  if (!made && made.error().os_code() && folder) return fail(made.error().context(utf8::sanitize(folder->string())));
  return made;
}

}  // namespace

Result<std::filesystem::path> ensure_app_dir_for_start() {
  const auto base = paths::data_dir();
  return with_context(naming(paths::ensure_app_dir(), base ? std::optional(*base / kAppId) : std::nullopt),
                      "create app data directory");
}

Result<std::shared_ptr<AppState>> build_state(StateFolders folders) {
  if (!folders.app_dir) folders.app_dir = NIMBREL_TRY(ensure_app_dir_for_start());
  auto config = NIMBREL_TRY(with_context(Config::load(*folders.app_dir), "load config"));
  if (!folders.transcripts_dir) {
    // The last folder tried, when one could not be made, is always the default one.
    const auto home = paths::home_dir();
    folders.transcripts_dir = NIMBREL_TRY(with_context(
        naming(paths::ensure_transcripts_dir(config.transcripts_dir),
               home ? std::optional(*home / paths::kDefaultTranscriptsName) : std::nullopt),
        "create transcripts directory"));
  }
  if (folders.claim_transcripts && !NIMBREL_TRY(folders.claim_transcripts(*folders.transcripts_dir)))
    return std::shared_ptr<AppState>();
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
