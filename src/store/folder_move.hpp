#pragma once
// Moving the transcripts folder on disk, and the short form in which the settings page shows
// the folder. The store switches folders through `Store::relocate`, which runs
// `storage::move_transcripts` under both of its locks.
//
// `storage::move_transcripts(old, new)` runs every check first (same folder, folder into itself,
// target not a folder, a name clash for any day file, a target inside the launcher's build root
// that is not this computer's folder: `paths::check_host_folder`), then moves each `*.jsonl` regular file with
// `storage::move_file`; a failure is logged at error level with its cause (the system's reason,
// which the page does not see), moves the already-moved files back and fails with "moving
// {path}". The ".metadata_never_index" marker follows; an empty old folder is removed. A step
// that fails for the system's reason otherwise (listing a folder, making the new one, recording
// the move) answers the system's text and logs, at error level, which step and which file.
//
// `storage::move_file` renames; across file systems it copies under the temporary name
// ("<day>.jsonl.tmp", made afresh by `create_fresh_file`: a file or link left there is removed,
// never written through), flushes the copy, renames it to the day file's name, flushes the folder
// (`sync_folder`), and only then deletes the source, so a crash never leaves a day file in
// neither place, nor a copy cut short under a day file's name.
//
// A move cut short (`move_intent.cpp`): before the first file moves, `move_transcripts` records
// `MoveIntent` (from, to, the names the target already held) in "transcripts-move.json" in the
// application data folder; `move_storage_dir` removes it once the settings name the new folder.
// `build_state` (and the next `Store::relocate`) runs `storage::settle_move` against the folder the
// settings name: the target means the move had finished (leftover copies go), anything else undoes
// it (`undo_move`: partial copies removed, a copy whose source is still there dropped, the rest
// moved back). Proven by the kill test `folder_move_crash_test.cpp`. A record that cannot be
// read, or a move that cannot be undone, fails with a message that names the file; the caller
// logs it (the page hears its outermost part).
//
// `StorageInfo::of(path)` gives the settings page's short form ("~", "~/rest" or the full path;
// folders compared component by component).
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace nimbrel {

// The transcripts folder as the settings page shows it: the full path, and "~" or "~/rest"
// when the folder lies inside the home folder.
struct StorageInfo {
  std::string dir;
  std::string display;

  // Uses the user's home folder ($HOME, else the password database).
  static StorageInfo of(const std::filesystem::path& path);
  // Same with an explicit home folder (none: the home folder is not known).
  static StorageInfo of(const std::filesystem::path& path,
                        const std::optional<std::filesystem::path>& home);

  bool operator==(const StorageInfo&) const = default;
};

// Written as {"dir":...,"display":...} (works for json and ordered_json).
template <class Json>
void to_json(Json& j, const StorageInfo& info) {
  j = Json::object();
  j["dir"] = info.dir;
  j["display"] = info.display;
}

// What a folder move did: the names still in the old folder afterwards (sorted by bytes), and
// the number of day files moved.
struct MoveReport {
  std::vector<std::string> left;
  std::size_t moved = 0;
};

namespace storage {

// Moves one file: a rename, or, when that fails (another file system), a copy that is flushed
// to disk (file and folder) before the source is deleted.
Result<void> move_file(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves every day file (regular files ending in ".jsonl") from `old_dir` to `new_dir`, carries
// the ".metadata_never_index" marker along and removes the old folder when nothing is left in
// it. Every check runs before the first file moves; a failed move puts back the files already
// moved. With `intent_file`, the move's intent is recorded there before the first file moves
// (see MoveIntent); it stays after a success, for the caller to remove once the new folder is
// recorded in the settings, and is removed after a failure whose roll-back worked.
Result<MoveReport> move_transcripts(const std::filesystem::path& old_dir,
                                    const std::filesystem::path& new_dir,
                                    const std::optional<std::filesystem::path>& intent_file = std::nullopt);

using MoveFileFn =
    std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)>;
using RenameFn = std::function<int(const char*, const char*)>;
// Claims the new folder once it exists and before any file moves; an error fails the move.
using ClaimFolderFn = std::function<Result<void>(const std::filesystem::path&)>;

// Test seams: the move with another per-file move, and the single-file move with another
// rename (to exercise the copy path without a second file system).
Result<MoveReport> move_transcripts_with(const std::filesystem::path& old_dir,
                                         const std::filesystem::path& new_dir,
                                         const MoveFileFn& move,
                                         const std::optional<std::filesystem::path>& intent_file = std::nullopt,
                                         const ClaimFolderFn& claim_new = {});

// The names of every entry in a folder, in listing order.
Result<std::vector<std::string>> list_names(const std::filesystem::path& dir);

// ---- A move cut short (move_intent.cpp) ----
// A move of the transcripts folder under way, written to a file in the application data folder
// before the first day file moves, so that a move cut short (the process killed, the machine
// off) can be finished or undone at the next start: the folder the files come from, the one
// they go to, and the names the target folder held before the move (which stay there).
struct MoveIntent {
  std::filesystem::path from;
  std::filesystem::path to;
  std::vector<std::string> already_there;
};

// "transcripts-move.json" in the application data folder.
std::filesystem::path intent_path(const std::filesystem::path& app_dir);
// Written atomically and synced, mode 0600.
Result<void> write_intent(const std::filesystem::path& file, const MoveIntent& intent);
// None when there is no such file; a file that is no move's intent fails, as does a FIFO or a
// device in its place ("not a regular file"), at once.
Result<std::optional<MoveIntent>> read_intent(const std::filesystem::path& file);
Result<void> remove_intent(const std::filesystem::path& file);

// Puts the day files of a move cut short back into its source folder: copies cut short (under
// their temporary names) are removed, a copy whose source is still there is dropped when both
// are the same, and every other day file of the target that was not there before goes back.
// Fails, naming how many files stayed, when one cannot be put back; every other one is.
Result<void> undo_move(const MoveIntent& intent, const MoveFileFn& move = move_file);

// Settles the move recorded in `intent_file`, if any, against the folder the settings name
// (`in_use`): when that is the move's target, the move had finished and only its leftovers go;
// otherwise the move is undone. The record is removed once the files agree with `in_use`, and
// kept (for the next try) when they could not be made to.
Result<void> settle_move(const std::filesystem::path& intent_file, const std::filesystem::path& in_use,
                         const MoveFileFn& move = move_file);
Result<void> move_file_with(const std::filesystem::path& source,
                            const std::filesystem::path& target, const RenameFn& rename_fn);

}  // namespace storage
}  // namespace nimbrel
