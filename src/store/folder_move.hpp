#pragma once
// Moving the transcripts folder on disk, and the short form in which the settings page shows
// the folder. The store switches folders through `Store::relocate`, which runs
// `storage::move_transcripts` under both of its locks.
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
// moved.
Result<MoveReport> move_transcripts(const std::filesystem::path& old_dir,
                                    const std::filesystem::path& new_dir);

using MoveFileFn =
    std::function<Result<void>(const std::filesystem::path&, const std::filesystem::path&)>;
using RenameFn = std::function<int(const char*, const char*)>;

// Test seams: the move with another per-file move, and the single-file move with another
// rename (to exercise the copy path without a second file system).
Result<MoveReport> move_transcripts_with(const std::filesystem::path& old_dir,
                                         const std::filesystem::path& new_dir,
                                         const MoveFileFn& move);
Result<void> move_file_with(const std::filesystem::path& source,
                            const std::filesystem::path& target, const RenameFn& rename_fn);

}  // namespace storage
}  // namespace nimbrel
