#include "commands/storage.hpp"

#include <format>

#include "core/log.hpp"

namespace nimbrel::commands::storage {

StorageInfo get_storage_info(const Store& store) { return StorageInfo::of(store.dir()); }

Result<StorageInfo> move_storage_dir(Store& store, const std::string& dir,
                                     const SaveTranscriptsDir& save_dir,
                                     const std::optional<std::filesystem::path>& intent_file) {
  if (!dir.starts_with('/')) return fail(std::format("not an absolute path: {}", dir));
  const auto report = NIMBREL_TRY(store.relocate(dir, intent_file));
  auto logger = log::get("nimbrel::commands::storage");
  if (auto saved = save_dir(dir); !saved) {
    // The move stays recorded: the next start puts the files back where the settings say.
    logger->error("transcripts moved to {} but saving the config failed: {}", dir,
                  saved.error().message());
    return fail(saved.error().context(
        std::format("transcripts moved to {}, but the setting could not be saved: {}", dir,
                    saved.error().message())));
  }
  // The settings name the new folder: the move is over.
  if (intent_file) {
    if (auto removed = ::nimbrel::storage::remove_intent(*intent_file); !removed)
      logger->warn("couldn't remove {}: {}", intent_file->string(), removed.error().message());
  }
  logger->info("moved {} transcript(s) to {}, left {} other file(s) behind", report.moved, dir,
               report.left.size());
  return StorageInfo::of(dir);
}

Result<StorageInfo> move_storage_dir(Store& store, Config& config,
                                     const std::filesystem::path& app_dir, const std::string& dir) {
  return move_storage_dir(store, dir, [&](const std::string& d) -> Result<void> {
    // The record keeps the folder in use even when the save fails, so a later save of the
    // settings records it.
    config.transcripts_dir = d;
    return config.save(app_dir);
  }, ::nimbrel::storage::intent_path(app_dir));
}

Result<StorageInfo> move_storage_dir(AppState& state, const std::string& dir) {
  auto config = state.config.lock();
  return move_storage_dir(*state.store, *config, state.app_dir, dir);
}

std::vector<Command> rows() {
  return {
      {"get_storage_info", {}, kSync,
       [](const Context& c, Args&) { return reply(get_storage_info(*c.state->store)); }},
      {"move_storage_dir", {{"dir", ArgKind::Text}}, kSync,
       [](const Context& c, Args& a) { return reply(move_storage_dir(*c.state, a.text(0))); }},
  };
}

}  // namespace nimbrel::commands::storage
