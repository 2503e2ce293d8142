#pragma once
// Opening a file of the program's own folders (a day file, the settings, the calendar cache, a
// session log, the record of a folder move) so that what is not a regular file cannot hold the
// program up: a FIFO blocks an open for reading until a writer comes, takes what is written
// until its buffer is full and then blocks the writer, and a device such as /dev/zero never
// ends. The file is opened without waiting (O_NONBLOCK), looked at through the open descriptor
// (so the check is of the file that was opened, whatever the path names by then) and refused
// unless it is a regular file; a regular file's descriptor then blocks again as usual. Nothing
// is read or written before the check.
#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel {

// The failure for a path that names something other than a regular file or a folder.
inline constexpr std::string_view kNotARegularFile = "not a regular file";

struct OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

// Opens `path` with `flags` (the access mode and open(2)'s flags: O_RDONLY, or O_RDWR | O_APPEND
// | O_CREAT, with O_NOFOLLOW where links are not followed; O_CLOEXEC, O_NOCTTY are added) and
// `create_mode` for a file O_CREAT makes. Fails with the operating system's error of the open
// (ENOENT for a missing file, ELOOP for a link under O_NOFOLLOW), "Is a directory" for a folder,
// or "not a regular file".
Result<OpenedFile> open_regular_file(const std::filesystem::path& path, int flags, mode_t create_mode = 0666);

// Whether `path`, links followed, names a regular file, looked at without opening it (for files
// an outside library opens itself, such as a recogniser's model, which would wait on a FIFO for
// good). Fails with the operating system's error of the look (ENOENT for a missing file),
// "Is a directory" for a folder, or "not a regular file".
Result<void> require_regular_file(const std::filesystem::path& path);

}  // namespace nimbrel
