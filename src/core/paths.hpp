#pragma once
// The program's two folders: the application data folder (settings, calendar cache, models,
// agent logs) and the transcripts folder (the day files). Helpers that hold no state but the
// computer's root folder the launcher hands over (below).
//
// Threads and locks: any thread; that folder is taken over under a mutex of its own.
//
// The application data folder is `$XDG_DATA_HOME` (when absolute, else `~/.local/share`) +
// `kAppId` ("com.quendalor.nimbrel"); the transcripts folder is the configured one or
// `~/meetings`, with a logged fall-back to the default when the configured one cannot be
// created.
//
// Inside the launcher's build root (scripts/launch) the program sees this computer's file system
// at its own paths, but for the root's own system folders, which its libraries need and which
// the launcher names in NIMBREL_ROOT_FOLDERS (":"-separated; "/usr:/etc"): a folder there is the
// root's, not the person's. The launcher also hands over the computer's own root folder, opened
// outside the namespace (NIMBREL_HOST_ROOT, "FD:DEVICE:INODE"; the descriptor is taken over once
// and kept from children): a folder the program sees is looked up there too, and one that is not
// the same folder is not the person's either (a disk mounted after the start where the
// computer's mounts do not reach the namespace). `check_host_folder` refuses such a folder,
// wherever the links on its path lead; `create_folders` makes none there, and the two folders of
// the program and the target of a move of the transcripts folder are checked as they are chosen.
// Natively (neither variable set) every folder is the computer's.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nimbrel::paths {

// Name of the default transcripts folder inside the home folder.
inline constexpr std::string_view kDefaultTranscriptsName = "meetings";

// The user's home folder: $HOME when set and not empty, else the password database entry.
std::optional<std::filesystem::path> home_dir();
// The per-user data folder: $XDG_DATA_HOME when it is absolute, else ~/.local/share.
std::optional<std::filesystem::path> data_dir();

// Creates `dir` and every missing folder above it with mode 0700 (less the umask): transcripts
// and settings are the user's alone. An existing folder is success; an existing entry that is
// no folder fails with "Not a directory". A folder that would be made in one of the build root's
// own folders is not made (`check_host_folder`'s failure).
Result<> create_folders(const std::filesystem::path& dir);

// Before an exec that replaces the program (a restart): the computer's root folder taken over
// from the launcher goes on to the new image as the launcher handed it to this one (the
// descriptor kept across the exec, NIMBREL_HOST_ROOT naming it), so that the new image still
// refuses what this one refuses. Nothing when none was handed over.
void hand_on_host_root();

// Fails, saying why ("DIR cannot be reached: inside the build root, /etc is the root's own, not
// this computer's"), when `dir`, or where the links on its path lead (a link whose target is
// missing too), lies in one of the build root's own folders (NIMBREL_ROOT_FOLDERS) and on the
// root's mount of it, not on a folder of this computer's that the launcher mounted there; or when
// the folder it lies in (the nearest that exists) is not the one the computer has at that path
// ("... is not the folder this computer has there"). Touches no file; never fails natively.
Result<> check_host_folder(const std::filesystem::path& dir);

// The application data folder, created with its parents when missing.
// Fails with "no data directory", `check_host_folder`'s failure, or the I/O error of the
// creation.
Result<std::filesystem::path> ensure_app_dir();

// The transcripts folder to use, created when missing: `configured` when present and not
// blank (used exactly as given), else "meetings" in the home folder. When a configured folder
// cannot be created, logs a warning and falls back to the default. A folder that is not this
// computer's (`check_host_folder`) is no such case: the person's folder may well exist, so that
// failure is returned, with no fall-back. Fails with "no home directory", that failure or the
// I/O error of the last attempt.
Result<std::filesystem::path> ensure_transcripts_dir(const std::optional<std::string>& configured);

// The day file of `date` in `dir`: "YYYY-MM-DD.jsonl". Touches no file.
std::filesystem::path jsonl_path(const std::filesystem::path& dir, std::chrono::year_month_day date);

// Deletes the files directly in `dir` whose name ends in ".wav" (case-sensitive) and returns
// how many were deleted. A missing folder gives 0; entries that cannot be deleted are skipped.
Result<std::uint64_t> cleanup_wavs(const std::filesystem::path& dir);

// Whether a text is empty or white space only (Unicode white space).
bool is_blank(std::string_view text);

// A path's components, compared as such by the callers: a leading "/" is one component,
// repeated and trailing separators and "." (except a leading one) do not count, and links
// are not resolved ("a//./b/" gives "a", "b").
std::vector<std::string> components(const std::filesystem::path& p);

// A path made absolute, with links and ".." resolved as far as it exists and the rest
// normalised.
std::filesystem::path real_path(const std::filesystem::path& p);

// Whether two paths name the same folder, compared as real paths: a link to a folder, or a
// spelling with ".." or a trailing separator, is that folder.
bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Whether `inner` lies inside `outer` (and is not `outer` itself), compared as real paths.
bool inside_folder(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The running program's file (/proc/self/exe, its links resolved); empty when it cannot be read.
std::filesystem::path running_program();

}  // namespace nimbrel::paths
