#pragma once
// Reading a whole file, for the day files and the settings file.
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
// link that is followed). Any other failure is the operating-system error of the step that
// failed (reading a folder fails with "Is a directory").
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path,
                                                   const ReadOptions& options = {});

// The rest of an open file, read up to its end; `size_hint` (its size when known) sizes the
// buffer. Fails with the operating-system error of the read. The descriptor stays open.
Result<std::string> read_open_file(int fd, std::size_t size_hint);

}  // namespace nimbrel
