#pragma once
// The installed versions in the application data folder: "versions/{version}/" holds one
// unpacked update archive with the program "nimbrel" at its top, and the link "current" names
// the folder the launcher starts ("versions/{version}"). The link is replaced in one rename, so
// a start sees the old version or the new one, never a mixture.
#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "updater/extract.hpp"
#include "updater/version.hpp"

namespace nimbrel::updater {

inline constexpr const char* kVersionsDir = "versions";
inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kProgramName = "nimbrel";

// The version "current" names, when it names a version folder that holds the program.
std::optional<Version> installed_version(const std::filesystem::path& app_dir);

// The installed program, "current/nimbrel" (which may not exist).
std::filesystem::path installed_program(const std::filesystem::path& app_dir);

// Unpacks the archive into "versions/{version}" (through a hidden folder beside it, removed on
// failure), checks that it holds the program, points "current" at it and removes the versions
// other than it and the one "current" named before (the running program may be that one).
Result<void> install_archive(const std::filesystem::path& app_dir, const Version& version,
                             const std::filesystem::path& archive, const ExtractLimits& limits = {});

}  // namespace nimbrel::updater
