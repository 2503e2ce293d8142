#pragma once
// The installed versions in the application data folder: "versions/{version}/" holds one
// unpacked update archive with the program's three files at its top ("nimbrel", the first stage
// every start runs, "nimbrel-app", the full program it becomes, and "nimbrel-ics-reader", the
// feed reader the full program finds beside itself), and the link "current" names the folder the
// launcher starts ("versions/{version}"). The link is replaced in one rename, so a start sees the
// old version or the new one, never a mixture. The running program's folder is never removed: it
// runs on (and starts its feed readers from there) until it restarts, however many updates are
// installed meanwhile.
//
// `install`: "versions/{version}/" (through ".unpacking-{version}") with the program's three
// files, "nimbrel", "nimbrel-app" and "nimbrel-ics-reader", at its top (an archive without any of
// them is refused: a one-file archive's "nimbrel" cannot be told from a first stage without its
// full program, and a full program without its reader fails every feed read; a version installed
// in that older layout still starts, its "nimbrel" being the full program); the link
// "current" → "versions/{version}" is made as "current.tmp" and renamed over the old one; versions
// other than the new one, the one "current" named before and the running program's are removed. `installed_version`
// reads the link: an update installed but not yet running is remembered on disk, and a check
// (even after a reload of the page) reports it as installed, not available.
#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "updater/extract.hpp"
#include "updater/version.hpp"

namespace nimbrel::updater {

inline constexpr const char* kVersionsDir = "versions";
inline constexpr const char* kCurrentLink = "current";
inline constexpr const char* kProgramName = "nimbrel";
inline constexpr const char* kFullProgramName = "nimbrel-app";
inline constexpr const char* kFeedReaderName = "nimbrel-ics-reader";

// The version "current" names, when it names a version folder that holds the program. (A
// version installed in the older one-file layout holds "nimbrel" alone, the full program, and
// still runs.)
std::optional<Version> installed_version(const std::filesystem::path& app_dir);

// The installed program, "current/nimbrel" (which may not exist).
std::filesystem::path installed_program(const std::filesystem::path& app_dir);

// The folder of the running program (that of /proc/self/exe, links resolved); empty when it
// cannot be read.
std::filesystem::path running_program_folder();

// Unpacks the archive into "versions/{version}" (through a hidden folder beside it, removed on
// failure), checks that it holds the program's three files as plain files and makes them
// executable (an archive of the older one-file layout is refused: its "nimbrel" cannot be told
// from a first stage without its full program), points "current" at it and removes the versions
// other than it, the one "current" named before, and `running`, the running program's folder.
Result<void> install_archive(const std::filesystem::path& app_dir, const Version& version,
                             const std::filesystem::path& archive, const ExtractLimits& limits = {},
                             const std::filesystem::path& running = running_program_folder());

}  // namespace nimbrel::updater
