#include "app/app_state.hpp"

#include "core/paths.hpp"

namespace nimbrel {

Result<std::shared_ptr<AppState>> build_state(StateFolders folders) {
  if (!folders.app_dir) {
    auto dir = paths::ensure_app_dir();
    if (!dir) return fail(std::move(dir.error()).context("create app data directory"));
    folders.app_dir = std::move(*dir);
  }
  auto config = Config::load(*folders.app_dir);
  if (!config) return fail(std::move(config.error()).context("load config"));
  if (!folders.transcripts_dir) {
    auto dir = paths::ensure_transcripts_dir(config->transcripts_dir);
    if (!dir) return fail(std::move(dir.error()).context("create transcripts directory"));
    folders.transcripts_dir = std::move(*dir);
  }
  auto state = std::make_shared<AppState>();
  state->app_dir = std::move(*folders.app_dir);
  state->store = Store::create(std::move(*folders.transcripts_dir));
  state->config.set(std::move(*config));
  return state;
}

}  // namespace nimbrel
