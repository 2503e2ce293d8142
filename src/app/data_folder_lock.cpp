#include "app/data_folder_lock.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <format>

#include "core/file_read.hpp"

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

Result<DataFolderLock> take_data_folder_lock(const fs::path& app_dir, const LockHolder& self) {
  const auto path = data_folder_lock_path(app_dir);
  DataFolderLock found;
  found.lock = NIMBREL_TRY(lock_file(path, LockWait::no));
  if (found.lock) {
    NIMBREL_TRY(found.lock->write(self.note()));
    return found;
  }
  // The holder's note; an unreadable one (or one not written yet) leaves it unknown.
  if (auto text = read_regular_file(path, 4096)) found.holder = LockHolder::from_note(*text);
  return found;
}

std::string already_running_line(const fs::path& app_dir, const LockHolder& holder) {
  std::string who = holder.pid ? std::format("process {}", *holder.pid) : "process unknown";
  if (holder.headless) who += ", headless";
  return std::format("nimbrel: Nimbrel already runs with the data folder {} ({}); this start ends and leaves it running",
                     app_dir.string(), who);
}

}  // namespace nimbrel
