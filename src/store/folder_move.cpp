#include "store/folder_move.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <format>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/file_open.hpp"
#include "core/file_write.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"
#include "store/folder_move_internal.hpp"

namespace fs = std::filesystem;

namespace nimbrel {
namespace {

using namespace storage::move_internal;

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

bool stat_ok(const fs::path& p, struct stat* st) { return ::stat(p.c_str(), st) == 0; }
bool lstat_ok(const fs::path& p, struct stat* st) { return ::lstat(p.c_str(), st) == 0; }

// Copies a regular file's bytes and permission bits into `partial`, which is made afresh (a file
// or a link left there is removed, never written through; anything else there fails the copy),
// and flushes the copy to the device.
Result<void> copy_into_fresh(const fs::path& source, const fs::path& partial) {
  auto from = NIMBREL_TRY(open_regular_file(source, O_RDONLY));
  const mode_t mode = from.st.st_mode & 07777;
  // What stands at the copy's name (a folder) is told by that name: the target's own is free.
  UniqueFd to = NIMBREL_TRY(with_context(create_fresh_file(partial, mode), text(partial)));
  if (::fchmod(to.get(), mode) != 0) return fail(Error::last_os_error());
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = ::read(from.fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os_error());
    if (n == 0) break;
    NIMBREL_TRY(write_all(to.get(), std::string_view(buffer.data(), std::size_t(n))));
  }
  NIMBREL_TRY(sync_fd(to.get()));
  return to.close();
}

// A step of the move that fails for the system's reason: the page hears that reason alone (the
// platform's text), the log also which step and which file.
template <class T>
Result<T> logged(Result<T> r, std::string_view step, const fs::path& file) {
  if (!r) logger()->error("couldn't {} {}: {}", step, text(file), r.error().describe());
  return r;
}

}  // namespace

StorageInfo StorageInfo::of(const fs::path& path) { return of(path, paths::home_dir()); }

StorageInfo StorageInfo::of(const fs::path& path, const std::optional<fs::path>& home) {
  StorageInfo info;
  info.dir = text(path);
  info.display = info.dir;
  if (!home) return info;
  auto pc = paths::components(path), hc = paths::components(*home);
  if (!starts_with(pc, hc)) return info;
  if (pc.size() == hc.size()) {
    info.display = "~";
    return info;
  }
  std::string rest;
  for (std::size_t i = hc.size(); i < pc.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += pc[i];
  }
  info.display = "~/" + utf8::sanitize(rest);
  return info;
}

namespace storage {

Result<std::vector<std::string>> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error::io(ec));
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return fail(Error::io(ec));
    names.push_back(it->path().filename().native());
  }
  if (ec) return fail(Error::io(ec));
  return names;
}

Result<void> move_file_with(const fs::path& source, const fs::path& target,
                            const RenameFn& rename_fn) {
  if (rename_fn(source.c_str(), target.c_str()) == 0) return {};

  // Another file system (or any other rename failure): copy under the temporary name, make the
  // copy durable, give it its name, and only then delete the source, so that a crash at any
  // moment leaves one whole file under the name, and a copy cut short never takes it. The
  // target is free (the folder move checks every name first).
  if (entry_exists(target)) return fail(Error::io(EEXIST));
  const fs::path partial = temp_path_for(target);
  const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  std::error_code ec;
  Result<void> copied = copy_into_fresh(source, partial);
  if (copied && ::rename(partial.c_str(), target.c_str()) != 0) copied = fail(Error::io(errno));
  if (!copied) {
    remove_temp_file(partial);
    return copied;
  }
  if (auto synced = sync_folder(folder); !synced) {
    std::error_code ignored;
    fs::remove(target, ignored);
    return synced;
  }
  if (!fs::remove(source, ec) || ec) {
    Error err = ec ? Error::io(ec) : Error::io(ENOENT);
    std::error_code ignored;
    fs::remove(target, ignored);
    return fail(std::move(err));
  }
  return {};
}

Result<void> move_file(const fs::path& source, const fs::path& target) {
  return move_file_with(source, target, [](const char* a, const char* b) { return std::rename(a, b); });
}

Result<MoveReport> move_transcripts(const fs::path& old_dir, const fs::path& new_dir,
                                    const std::optional<fs::path>& intent_file) {
  return move_transcripts_with(old_dir, new_dir, move_file, intent_file);
}

Result<MoveReport> move_transcripts_with(const fs::path& old_dir, const fs::path& new_dir,
                                         const MoveFileFn& move,
                                         const std::optional<fs::path>& intent_file,
                                         const ClaimFolderFn& claim_new) {
  // Real paths: a link to the folder, or a spelling with "..", is the folder itself (moving the
  // files onto themselves and then removing the "emptied" folder would delete it).
  if (paths::same_folder(old_dir, new_dir)) return fail(kAlreadyTheFolder);
  if (paths::inside_folder(new_dir, old_dir)) return fail("can't move a folder into itself");

  struct stat st;
  const bool old_exists = stat_ok(old_dir, &st);
  if (stat_ok(new_dir, &st) && !S_ISDIR(st.st_mode))
    return fail(std::format("{} is not a folder", text(new_dir)));

  // Every clash is found before anything moves.
  std::vector<std::string> files;
  if (old_exists) {
    auto names = logged(list_names(old_dir), "list", old_dir);
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
      const fs::path p = old_dir / name;
      // Links are not followed: a link in a day file's place stays behind.
      if (!lstat_ok(p, &st) || !S_ISREG(st.st_mode)) continue;
      if (fs::path(name).extension() != ".jsonl") continue;
      if (entry_exists(new_dir / name))
        return fail(std::format("{} already has a file called {}", text(new_dir), utf8::sanitize(name)));
      files.push_back(name);
    }
  }

  std::error_code ec;
  // The new folder must be the one the person chose, not a folder of the launcher's build root
  // that stands in its place: no file leaves the old folder for one that is not on their disks.
  NIMBREL_TRY(paths::check_host_folder(new_dir));
  NIMBREL_TRY(logged(paths::create_folders(new_dir), "create", new_dir));
  if (claim_new) NIMBREL_TRY(claim_new(new_dir));
  if (intent_file && !files.empty()) {
    MoveIntent intent{old_dir, new_dir, NIMBREL_TRY(logged(list_names(new_dir), "list", new_dir))};
    NIMBREL_TRY(logged(write_intent(*intent_file, intent), "record the move in", *intent_file));
  }

  std::vector<std::string> moved;
  for (const auto& name : files) {
    const fs::path from = old_dir / name, to = new_dir / name;
    auto r = move(from, to);
    if (r) {
      moved.push_back(name);
      continue;
    }
    // The page is told only which file could not be moved; why (a full disk, a folder that
    // refuses the file) goes to the log.
    logger()->error("couldn't move {} to {}: {}", text(from), text(to), r.error().describe());
    bool stranded = false;
    for (const auto& back : moved) {
      const fs::path home = old_dir / back, now = new_dir / back;
      if (auto rb = move(now, home); !rb) {
        stranded = true;
        logger()->error("rollback failed: {} is stranded at {} ({})", text(home), text(now),
                        rb.error().describe());
      }
    }
    // Every file is back: the move is over. Otherwise its record stays, so that the next
    // start, or the next move, tries again to put the stranded files back.
    if (intent_file && !stranded) (void)remove_intent(*intent_file);
    return fail(r.error().context(std::format("moving {}", text(from))));
  }

  MoveReport report;
  report.moved = moved.size();
  if (!old_exists) return report;

  const fs::path old_marker = old_dir / kMarker, new_marker = new_dir / kMarker;
  if (entry_exists(old_marker)) {
    if (entry_exists(new_marker)) {
      fs::remove(old_marker, ec);
    } else {
      int fd = ::open(new_marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
      if (fd >= 0) {
        ::close(fd);
        fs::remove(old_marker, ec);
      } else {
        logger()->warn("couldn't create {} — check Spotlight indexing", text(new_marker));
      }
    }
  }

  auto left = logged(list_names(old_dir), "list", old_dir);
  if (!left) return fail(left.error());
  for (auto& name : *left) name = utf8::sanitize(name);
  std::sort(left->begin(), left->end());
  if (left->empty()) {
    if (!fs::remove(old_dir, ec) || ec)
      logger()->warn("couldn't remove {}: {}", text(old_dir),
                     ec ? Error::io(ec).message() : std::string("not removed"));
  } else {
    logger()->info("left {} non-transcript file(s) in {}", left->size(), text(old_dir));
  }
  report.left = std::move(*left);
  return report;
}

}  // namespace storage
}  // namespace nimbrel
