/*
 * Unpacks an update archive into a folder named after its version and points a symbolic link at
 * it, so that the next start picks it up. The install runs in a fixed order: unpack into a staging
 * folder, check the programs, rename the folder into place, swap the link, prune old folders. A
 * step that fails before the swap leaves the link naming what it named before. The installed
 * version is read back from that same link, so reader and installer must agree on the form of its
 * target.
 */
#include "updater/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <format>
#include <system_error>

#include "core/file_write.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace nimbrel::updater {

namespace fs = std::filesystem;

namespace {

auto install_logger() { return log::get("nimbrel::updater"); }

// The folder name "current" links to, when it is a link of the form "versions/NAME".
std::optional<std::string> current_name(const fs::path& app_dir) {
  // A missing link, or a "current" that is no link, counts as nothing installed. The target is
  // walked part by part: "versions/1.4.0" gives "1.4.0", while "versions" alone, an absolute path
  // or "versions/1.4.0/bin" gives nothing.
  std::error_code ec;
  fs::path target = fs::read_symlink(app_dir / kCurrentLink, ec);
  if (ec) return std::nullopt;
  auto it = target.begin();
  if (target.is_absolute() || it == target.end() || *it != kVersionsDir) return std::nullopt;
  ++it;
  if (it == target.end()) return std::nullopt;
  std::string name = it->string();
  if (++it != target.end()) return std::nullopt;
  return name;
}

Result<void> io(std::error_code ec, std::string what) {
  if (ec) return fail(Error::io(ec).context(std::move(what)));
  return {};
}

// Removes the version folders other than `keep`, `previous` and the running program's, and
// leftovers of cut-short installs; a failure is only logged.
void prune(const fs::path& versions, const std::string& keep, const std::optional<std::string>& previous,
           const fs::path& running) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(versions, ec)) {
    std::string name = entry.path().filename().string();
    if (name == keep || (previous && name == *previous)) continue;
    std::error_code same_ec;
    // Compares the folders themselves, not their spelling, so the running one is kept even when
    // `running` reaches it by another path.
    if (!running.empty() && fs::equivalent(entry.path(), running, same_ec)) continue;
    std::error_code rm;
    fs::remove_all(entry.path(), rm);
    if (rm) install_logger()->warn("could not remove {}: {}", entry.path().string(), rm.message());
  }
}

}  // namespace

fs::path running_program_folder() { return paths::running_program().parent_path(); }

fs::path installed_program(const fs::path& app_dir) { return app_dir / kCurrentLink / kProgramName; }

std::optional<Version> installed_version(const fs::path& app_dir) {
  auto name = current_name(app_dir);
  if (!name) return std::nullopt;
  auto version = parse_version(*name);
  // The name must be exactly what text() writes: "v1.4.0" parses, but its text is "1.4.0", so that
  // folder is not accepted.
  if (!version || version->text() != *name) return std::nullopt;
  struct stat st{};
  if (::stat(installed_program(app_dir).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return *version;
}

Result<void> install_archive(const fs::path& app_dir, const Version& version, const fs::path& archive,
                             const ExtractLimits& limits, const fs::path& running) {
  const std::string name = version.text();
  const fs::path versions = app_dir / kVersionsDir;
  std::error_code ec;
  fs::create_directories(versions, ec);
  NIMBREL_TRY(io(ec, std::format("creating {}", versions.string())));

  // Unpacked beside its final place, under a name no version folder has.
  const fs::path staging = versions / (".unpacking-" + name);
  // Files left by an interrupted install of this version would otherwise mix with the new ones.
  fs::remove_all(staging, ec);
  fs::create_directory(staging, ec);
  NIMBREL_TRY(io(ec, std::format("creating {}", staging.string())));
  auto unpacked = [&]() -> Result<void> {
    NIMBREL_TRY(extract_tar_gz(archive, staging, limits));
    for (const char* name : {kProgramName, kFullProgramName, kFeedReaderName}) {
      struct stat st{};
      fs::path program = staging / name;
      // lstat does not follow links, so a symbolic link under a program's name is refused before
      // chmod, which would follow it.
      if (::lstat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail(std::format("the update archive holds no program \"{}\" at its top", name));
      if (::chmod(program.c_str(), 0755) != 0) return fail(Error::last_os_error());
    }
    return {};
  }();
  if (!unpacked) {
    fs::remove_all(staging, ec);
    return unpacked;
  }

  const fs::path final_dir = versions / name;
  // Read before the link changes; afterwards it would give the new name, and prune would delete
  // the version just replaced.
  std::optional<std::string> previous = current_name(app_dir);
  // A rename cannot replace a folder that has files in it, so an earlier copy of this version goes
  // first.
  fs::remove_all(final_dir, ec);
  NIMBREL_TRY(io(ec, std::format("removing {}", final_dir.string())));
  fs::rename(staging, final_dir, ec);
  NIMBREL_TRY(io(ec, std::format("moving the update into {}", final_dir.string())));
  NIMBREL_TRY(sync_folder(versions));

  // The new link is made beside the old one and renamed over it.
  const fs::path link = app_dir / kCurrentLink;
  const fs::path temp = app_dir / (std::string(kCurrentLink) + ".tmp");
  fs::remove(temp, ec);
  // The target is relative, as current_name requires, and resolves from the link's own folder.
  fs::create_directory_symlink(fs::path(kVersionsDir) / name, temp, ec);
  NIMBREL_TRY(io(ec, std::format("linking {}", temp.string())));
  if (::rename(temp.c_str(), link.c_str()) != 0) {
    Error e = Error::last_os_error().context(std::format("replacing {}", link.string()));
    fs::remove(temp, ec);
    return fail(e);
  }
  NIMBREL_TRY(sync_folder(app_dir));
  install_logger()->info("installed version {} in {}", name, final_dir.string());
  prune(versions, name, previous, running);
  return {};
}

}  // namespace nimbrel::updater
