#pragma once
// The storage commands of the settings page: where the transcripts folder is, and moving it.
//
// `commands::storage::move_storage_dir` relocates, then saves `transcripts_dir`; a failed save is
// reported to the caller while the store stays on the new folder (the move stays recorded, so the
// next start puts the files back where the saved settings say).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "commands/command.hpp"
#include "core/error.hpp"
#include "store/folder_move.hpp"
#include "store/store.hpp"

namespace nimbrel::commands::storage {

// `get_storage_info`: the folder the store uses now. Cannot fail.
StorageInfo get_storage_info(const Store& store);

// Records the new folder as `transcripts_dir` and saves the settings.
using SaveTranscriptsDir = std::function<Result<void>(const std::string& dir)>;

// `move_storage_dir`: moves every day file to `dir` (an absolute path), switches the store to
// it and records it in the settings through `save_dir`. The caller holds the configuration
// lock for the whole call; it comes before the store's locks. When the files moved but the
// settings could not be saved, the store keeps the new folder and the call fails with a text
// saying so. With `intent_file` the move is recorded there until the settings name the new
// folder, so that a move cut short before then is undone at the next start (Store::relocate).
Result<StorageInfo> move_storage_dir(Store& store, const std::string& dir,
                                     const SaveTranscriptsDir& save_dir,
                                     const std::optional<std::filesystem::path>& intent_file = std::nullopt);

// The same with the settings record, whose lock the caller holds for the whole call: sets
// `transcripts_dir` to `dir` exactly as given and saves the record to `app_dir`. The move is
// recorded in `app_dir` (storage::intent_path) while it runs.
Result<StorageInfo> move_storage_dir(Store& store, Config& config,
                                     const std::filesystem::path& app_dir, const std::string& dir);

// The same on the shared state: the configuration lock is held for the whole move (before the
// store's locks).
Result<StorageInfo> move_storage_dir(AppState& state, const std::string& dir);

// get_storage_info, move_storage_dir.
std::vector<Command> rows();

}  // namespace nimbrel::commands::storage
