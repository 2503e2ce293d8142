#pragma once
// Reading a whole file, for the day files and the settings file, and the start of a regular
// file for previews. Both read regular files only.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace nimbrel {

struct ReadOptions {
  // False: a path that is a symbolic link is not followed but fails with ELOOP ("Too many
  // levels of symbolic links"), a dangling one included.
  bool follow_links = true;
};

// The whole file; none when it does not exist (its metadata cannot be read, as for a dangling
// link that is followed). Only a regular file is read (`core/file_open`): a folder fails with
// "Is a directory", a FIFO, a device or a socket with "not a regular file", without waiting. Any
// other failure is the operating-system error of the step that failed.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path,
                                                   const ReadOptions& options = {});

// The first `max_bytes` bytes of a regular file (all of it when shorter), links followed. What
// is not a regular file is never read (`core/file_open`): fails with "Is a directory" for a
// folder, "not a regular file" for anything else that is no regular file, or the
// operating-system error of the step that failed.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The rest of an open file, read up to its end; `size_hint` (its size when known) sizes the
// buffer. Fails with the operating-system error of the read. The descriptor stays open.
Result<std::string> read_open_file(int fd, std::size_t size_hint);

}  // namespace nimbrel
