#pragma once
// Writing files so that a crash leaves either the old or the new contents: an atomic replace
// through a temporary file, and an append synced to the device. The day files, the settings,
// the window state, the calendar cache, the session logs, the record of a folder move, the tray
// icon and the autostart entry are written through these.
//
// A temporary file is always made afresh (`create_fresh_file`): what a crash or a hand left at
// its name is removed when it is a file or a link (a link itself, never what it points to), and
// the file is created with O_CREAT | O_EXCL | O_NOFOLLOW, so a rewrite never writes through a
// link into a file elsewhere, nor renames a link over the file. A FIFO, a socket, a device or a
// folder at the temporary name is left alone and fails the rewrite at once.
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel {

// The temporary file a replace of `path` writes first: "<name>.tmp" beside it (for example
// "config.json.tmp", "2025-03-14.jsonl.tmp").
std::filesystem::path temp_path_for(const std::filesystem::path& path);

struct ReplaceOptions {
  // The new file's permission bits; none keeps those of the file it replaces, or for a new
  // file 0666 less the process umask.
  std::optional<mode_t> mode = std::nullopt;
  // The bits of the new file when none are given and there is no file to replace; none: 0666
  // less the process umask.
  std::optional<mode_t> new_file_mode = std::nullopt;
  // Runs once the temporary file is whole and synced, just before it takes the name; a
  // failure stops the replace.
  std::function<Result<void>()> before_rename = nullptr;
  // The temporary file, beside `path`; none: temp_path_for(path). Writes into folders the
  // program does not own take a name no other file has.
  std::optional<std::filesystem::path> temp = std::nullopt;
};

// Creates `path` for writing as a new, empty regular file of `mode` (less the umask): a regular
// file or a symbolic link already there is removed first (the link itself, never its target),
// then the file is created with O_CREAT | O_EXCL | O_NOFOLLOW, so nothing that was there is
// written into or followed. A FIFO, a socket or a device there fails with "not a regular file",
// a folder with "Is a directory", both untouched; any other failure is the operating system's.
// For temporary files the program owns.
Result<UniqueFd> create_fresh_file(const std::filesystem::path& path, mode_t mode);

// Removes a temporary file that a write cut short left at `path`: only a regular file (what
// `create_fresh_file` made), never a link, a FIFO or a folder that stands there instead.
void remove_temp_file(const std::filesystem::path& path);

// Replaces `path` by `data`: writes the temporary file (made afresh, `create_fresh_file`), gives
// it its mode, syncs it, renames it over `path` and syncs the folder. The folder must exist. On
// failure `path` is untouched and the temporary file is removed; the error is the operating
// system's for the step that failed ("not a regular file" for a FIFO, a socket or a device left
// at the temporary name, which is never written to; "Is a directory" for a folder there, or at
// `path`). A failure to sync the folder comes after the change is visible, so it is logged, not
// returned.
Result<void> replace_file(const std::filesystem::path& path, std::string_view data,
                          const ReplaceOptions& options = {});

struct AppendOptions {
  // Permission bits of a file the append creates (less the process umask).
  mode_t create_mode = 0666;
  // For line files: a file whose last byte is not a newline (a torn earlier write) gets one
  // first, in the same write, so the new text does not continue the broken line.
  bool start_on_new_line = false;
  // False: a path that is a symbolic link is not written through but fails with ELOOP.
  bool follow_links = true;
};

// Appends `data` to `path` in one write (creating the file), syncs the file, and syncs the
// folder when the file is new (logged on failure, as for replace_file). Only a regular file is
// written (`core/file_open`): a FIFO or a device in its place fails with "not a regular file",
// a folder with "Is a directory", before anything is written.
Result<void> append_synced(const std::filesystem::path& path, std::string_view data,
                           const AppendOptions& options = {});

// Writes all of `data` to an open descriptor (again after interruptions and short writes);
// the operating system's error otherwise.
Result<void> write_all(int fd, std::string_view data);

// Flushes a file's data and metadata, or a folder's entries, to the storage device (again after
// interruptions): an open descriptor, or the file or folder at a path.
Result<void> sync_fd(int fd);
Result<void> sync_file(const std::filesystem::path& path);
Result<void> sync_folder(const std::filesystem::path& dir);

}  // namespace nimbrel
