#include "app/data_folder_lock.hpp"

#include <unistd.h>

#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <format>

#include "core/file_read.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

// A whole decimal number above 0, or none.
std::optional<long> positive_number(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return std::nullopt;
  return value;
}

}  // namespace

LockHolder LockHolder::self() {
  LockHolder holder;
  const char* launcher = std::getenv("NIMBREL_LAUNCHER_PID");
  holder.pid = launcher ? positive_number(launcher) : std::nullopt;
  if (!holder.pid) holder.pid = static_cast<long>(::getpid());
  const char* headless = std::getenv("NIMBREL_HEADLESS");
  holder.headless = headless && std::string_view(headless) == "1";
  return holder;
}

std::string LockHolder::note() const {
  return std::format("pid={}\nheadless={}\n", pid ? std::to_string(*pid) : "", headless ? 1 : 0);
}

LockHolder LockHolder::from_note(std::string_view text) {
  LockHolder holder;
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with("pid=")) holder.pid = positive_number(line.substr(4));
    else if (line == "headless=1") holder.headless = true;
  }
  return holder;
}

fs::path data_folder_lock_path(const fs::path& app_dir) { return app_dir / "instance.lock"; }

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbrel::app"); }

// A path as the messages show it.
std::string shown(const fs::path& p) { return utf8::sanitize(p.string()); }

// Whether opening the lock file failed for want of write access to the folder or the file.
bool not_writable(const Error& error) {
  const auto code = error.os_code();
  return code && (*code == EACCES || *code == EPERM || *code == EROFS);
}

// The folder's own lock: none when held elsewhere; a lock not held where the file system keeps
// none (logged).
Result<std::optional<FileLock>> own_folder_lock(const fs::path& dir, std::string_view what,
                                                const FileLock* ours = nullptr) {
  auto taken = lock_folder(dir, ours);
  if (taken) return taken;
  if (locks_unsupported(taken.error())) {
    logger()->error("the {} {} cannot be locked, so another program may use it too: {}", what, shown(dir),
                    taken.error().describe());
    return std::optional<FileLock>(FileLock());
  }
  return fail(std::move(taken.error()).context(shown(dir)));
}

// The holder the lock file's note names; an unreadable note (or one not written yet) leaves it
// unknown.
LockHolder noted_holder(const fs::path& path) {
  auto text = read_regular_file(path, 4096);
  return text ? LockHolder::from_note(*text) : LockHolder{};
}

}  // namespace

Result<DataFolderLock> take_data_folder_lock(const fs::path& app_dir, const LockHolder& self,
                                             const DataFolderLockSettings& settings) {
  const auto path = data_folder_lock_path(app_dir);
  const auto lock_file_now = [&](const fs::path& p) {
    return settings.lock_file ? settings.lock_file(p) : lock_file(p, LockWait::no);
  };
  DataFolderLock found;
  auto folder = NIMBREL_TRY(own_folder_lock(app_dir, "data folder"));
  if (!folder) {
    // Held by another program. Its note is believed while the lock file is held too (its holder
    // writes the note once it holds it); the lock file is only asked, never taken here, so that
    // the holder, between its two locks, never finds it taken.
    if (auto held = file_locked_elsewhere(path); held && *held)
      found.holder = noted_holder(path);
    return found;
  }
  auto file = lock_file_now(path);
  HeldDataFolder held{.folder = std::move(*folder), .file = {}};
  if (!file) {
    if (locks_unsupported(file.error())) {
      logger()->error("the lock file {} cannot be locked: {}", shown(path), file.error().describe());
    } else if (not_writable(file.error())) {
      // An earlier build may hold it (it knows no other lock): asked, where it can be read.
      if (auto other = file_locked_elsewhere(path); other && *other) {
        found.holder = noted_holder(path);
        return found;
      }
      logger()->warn("the data folder {} is locked as a folder only: {} cannot be opened: {}", shown(app_dir),
                     shown(path), file.error().describe());
    } else {
      return fail(std::move(file.error()).context(shown(path)));
    }
  } else if (!*file) {
    // An earlier build, which takes the lock file only.
    found.holder = noted_holder(path);
    return found;
  } else {
    held.file = std::move(**file);
    if (auto written = held.file.write(self.note()); !written) {
      // No note rather than an earlier holder's.
      (void)::ftruncate(held.file.fd(), 0);
      logger()->warn("could not write the note in {}: {}", shown(path), written.error().describe());
    }
  }
  found.lock = std::move(held);
  return found;
}

Result<std::optional<FileLock>> take_transcripts_folder_lock(const fs::path& dir, const FileLock* data_folder) {
  return own_folder_lock(dir, "transcripts folder", data_folder);
}

std::string already_running_line(const fs::path& dir, const LockHolder& holder, LockedFolder which) {
  std::string who = holder.pid ? std::format("process {}", *holder.pid) : "process unknown";
  if (holder.headless) who += ", headless";
  return std::format("nimbrel: Nimbrel already runs with the {} {} ({}); this start ends and leaves it running",
                     which == LockedFolder::data ? "data folder" : "transcripts folder", dir.string(), who);
}

}  // namespace nimbrel
