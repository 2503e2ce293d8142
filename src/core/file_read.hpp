#pragma once
// Reading a whole file, for the day files and the settings file.
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace nimbrel {

// The whole file; none when it does not exist (its metadata cannot be read, as for a dangling
// link). Any other failure is the operating-system error of the step that failed (reading a
// folder fails with "Is a directory").
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace nimbrel
