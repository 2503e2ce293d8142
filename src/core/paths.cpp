#include "core/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <deque>
#include <format>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "core/app_id.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace nimbrel::paths {

namespace fs = std::filesystem;

std::optional<fs::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return fs::path(home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw{};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) != 0 || result == nullptr)
    return std::nullopt;
  if (result->pw_dir == nullptr || *result->pw_dir == '\0') return std::nullopt;
  return fs::path(result->pw_dir);
}

std::optional<fs::path> data_dir() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg == '/') return fs::path(xdg);
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local" / "share";
}

namespace {

// The build root's own folders, as the launcher names them (none natively).
std::vector<fs::path> root_folders() {
  std::vector<fs::path> folders;
  const char* list = std::getenv("NIMBREL_ROOT_FOLDERS");
  if (list == nullptr) return folders;
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto end = std::min(rest.find(':'), rest.size());
    const std::string_view folder = rest.substr(0, end);
    if (folder.starts_with('/') && folder != "/") folders.emplace_back(folder);
    rest = end == rest.size() ? std::string_view() : rest.substr(end + 1);
  }
  return folders;
}

// Where `p` leads: made absolute, with every link on it followed as the system follows it (the
// last one too, and one whose target is missing), "." and ".." resolved on the way, and what
// does not exist taken as written. Gives up following after 40 links, as the system does.
fs::path leads_to(const fs::path& p) {
  fs::path start = p;
  if (p.is_relative()) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return p.lexically_normal();
    start = cwd / p;
  }
  std::deque<std::string> rest;
  for (const auto& part : components(start)) rest.push_back(part);
  if (!rest.empty() && rest.front() == "/") rest.pop_front();
  fs::path at = "/";
  bool exists = true;  // whether `at` exists, so that what follows may be a link
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.front());
    rest.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      at = at.parent_path();
      continue;
    }
    const fs::path next = at / part;
    struct stat st{};
    if (exists && ::lstat(next.c_str(), &st) != 0) exists = false;
    if (exists && S_ISLNK(st.st_mode) && links < 40) {
      std::vector<char> target(PATH_MAX);
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (n > 0) {
        ++links;
        const fs::path to(std::string(target.data(), std::size_t(n)));
        const auto parts = components(to);
        auto from = parts.begin();
        if (to.is_absolute()) {
          at = "/";
          ++from;
        }
        rest.insert(rest.begin(), from, parts.end());
        continue;
      }
    }
    at = next;
  }
  return at;
}

// The id of the mount that `p` lies on, when the system tells it.
std::optional<std::uint64_t> mount_id(const fs::path& p) {
  struct statx sx{};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_MNT_ID, &sx) != 0 || (sx.stx_mask & STATX_MNT_ID) == 0)
    return std::nullopt;
  return sx.stx_mnt_id;
}

// A number, whole and not negative, or none.
std::optional<unsigned long long> whole_number(std::string_view text) {
  unsigned long long value = 0;
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (~0ULL - 9) / 10) return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value;
}

// The computer's root folder taken over, and the variable's text it was taken from.
struct HostRoot {
  std::mutex mutex;
  std::string adopted;
  int fd = -1;
};
HostRoot& held_host_root() {
  static HostRoot held;
  return held;
}

// The computer's own root folder as the launcher opened it outside the namespace
// (NIMBREL_HOST_ROOT, "FD:DEVICE:INODE"): taken over when first asked for (and again should the
// variable change: a test's seam), kept by no child and no exec (the descriptor handed over is
// closed; a restart hands it on itself: `hand_on_host_root`), and believed only while it is the
// folder named. -1 when there is none.
int host_root() {
  auto& [mutex, adopted, fd] = held_host_root();
  const char* given_text = std::getenv("NIMBREL_HOST_ROOT");
  const std::string text = given_text ? given_text : "";
  std::lock_guard lock(mutex);
  if (text == adopted) return fd;
  adopted = text;
  if (fd >= 0) ::close(fd);
  fd = -1;
  std::string_view rest = text;
  std::optional<unsigned long long> parts[3];
  for (auto& part : parts) {
    const auto end = std::min(rest.find(':'), rest.size());
    part = whole_number(rest.substr(0, end));
    rest = end == rest.size() ? std::string_view() : rest.substr(end + 1);
  }
  if (!parts[0] || !parts[1] || !parts[2] || *parts[0] > 1u << 20) return fd;
  const int given = static_cast<int>(*parts[0]);
  struct stat st{};
  if (::fstat(given, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != *parts[1] || st.st_ino != *parts[2])
    return fd;
  fd = ::fcntl(given, F_DUPFD_CLOEXEC, 3);
  if (fd >= 0) ::close(given);
  return fd;
}

// Whether `existing`, an existing folder as the program sees it, is the folder the computer has
// at that path, looked up from the computer's own root (links on the way resolved inside it);
// none when that cannot be told.
std::optional<bool> same_as_host(const fs::path& existing) {
  const int root = host_root();
  if (root < 0) return std::nullopt;
  struct stat here{}, there{};
  if (::stat(existing.c_str(), &here) != 0) return std::nullopt;
  struct open_how how{};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_MAGICLINKS;
  const std::string relative = existing.relative_path().empty() ? "." : existing.relative_path().string();
  const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? std::optional(false) : std::nullopt;
  const int got = ::fstat(static_cast<int>(fd), &there);
  ::close(static_cast<int>(fd));
  if (got != 0) return std::nullopt;
  return here.st_dev == there.st_dev && here.st_ino == there.st_ino;
}

bool starts_with(const std::vector<std::string>& whole, const std::vector<std::string>& prefix) {
  return whole.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

Result<> make_folders(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::io(ENOTDIR));
  }
  const fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir) NIMBREL_TRY(make_folders(parent));
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  // Made meanwhile by someone else, which is as good.
  if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return fail(Error::last_os_error());
}

}  // namespace

Result<> check_host_folder(const fs::path& dir) {
  const auto own = root_folders();
  if (own.empty() && host_root() < 0) return {};
  const fs::path led = leads_to(dir);
  // The folder itself, or the nearest one above it that exists, is on the mount that counts.
  fs::path existing = led;
  struct stat st{};
  while (::stat(existing.c_str(), &st) != 0 && existing.has_relative_path()) existing = existing.parent_path();
  const auto led_parts = components(led);
  const std::string shown = utf8::sanitize(dir.string());
  // Why, with where the links lead when that is elsewhere.
  const auto refused = [&](const std::string& inside) -> Result<> {
    std::error_code ec;
    if (components(fs::absolute(dir, ec).lexically_normal()) == led_parts)
      return fail(std::format("{} cannot be reached: {}", shown, inside));
    return fail(std::format("{} cannot be reached: it leads to {}, and {}", shown, utf8::sanitize(led.string()), inside));
  };
  for (const auto& folder : own) {
    if (!starts_with(led_parts, components(folder))) continue;
    // A folder of this computer's that the launcher mounted inside the root's is the computer's.
    const auto on = mount_id(existing), root_mount = mount_id(folder);
    if (on && root_mount && *on != *root_mount) continue;
    return refused(std::format("inside the build root, {} is the root's own, not this computer's",
                               utf8::sanitize(folder.string())));
  }
  // Looked at from outside: a disk mounted after the start where the computer's mounts do not
  // reach the namespace, or anything else that stands in for the computer's folder.
  if (same_as_host(existing) == false)
    return refused(std::format("inside the build root, {} is not the folder this computer has there",
                               utf8::sanitize(existing.string())));
  return {};
}

void hand_on_host_root() {
  host_root();
  auto& [mutex, adopted, fd] = held_host_root();
  std::lock_guard lock(mutex);
  struct stat st{};
  if (fd < 0 || ::fstat(fd, &st) != 0) return;
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return;
  // Named as the launcher names it, and taken as already adopted here: the variable exists, so
  // setting it replaces one entry of the environment in place.
  adopted = std::format("{}:{}:{}", fd, st.st_dev, st.st_ino);
  ::setenv("NIMBREL_HOST_ROOT", adopted.c_str(), 1);
}

Result<> create_folders(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::io(ENOTDIR));
  }
  // Nothing is made in the build root's own folders.
  NIMBREL_TRY(check_host_folder(dir));
  return make_folders(dir);
}

Result<fs::path> ensure_app_dir() {
  auto base = data_dir();
  if (!base) return fail("no data directory");
  fs::path dir = *base / kAppId;
  NIMBREL_TRY(check_host_folder(dir));
  if (auto r = create_folders(dir); !r) return fail(r.error());
  return dir;
}

Result<fs::path> ensure_transcripts_dir(const std::optional<std::string>& configured) {
  auto home = home_dir();
  if (!home) return fail("no home directory");
  fs::path fallback = *home / kDefaultTranscriptsName;
  fs::path chosen = (configured && !is_blank(*configured)) ? fs::path(*configured) : fallback;

  // A folder the build root cannot show is no unmounted disk: the person's folder may be there.
  NIMBREL_TRY(check_host_folder(chosen));
  auto first = create_folders(chosen);
  if (first) return chosen;
  if (same_folder(chosen, fallback)) return fail(first.error());

  log::get("nimbrel::paths")
      ->warn("transcripts directory {} unavailable ({}); falling back to {}", chosen.string(),
             first.error().message(), fallback.string());
  NIMBREL_TRY(check_host_folder(fallback));
  if (auto second = create_folders(fallback); !second) return fail(second.error());
  return fallback;
}

fs::path jsonl_path(const fs::path& dir, std::chrono::year_month_day date) {
  return dir / std::format("{:04}-{:02}-{:02}.jsonl", static_cast<int>(date.year()),
                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

Result<std::uint64_t> cleanup_wavs(const fs::path& dir) {
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return 0;

  std::unique_ptr<DIR, int (*)(DIR*)> handle(::opendir(dir.c_str()), ::closedir);
  if (!handle) return fail(Error::last_os_error());

  std::uint64_t removed = 0;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(Error::last_os_error());
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (!name.ends_with(".wav")) continue;
    // unlink refuses folders, so a folder named "x.wav" is left alone and not counted.
    if (::unlink((dir / name).c_str()) == 0) ++removed;
  }
  return removed;
}

namespace {

// Decodes one UTF-8 sequence at `i`; returns the code point and advances, or U+FFFD and one byte.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (int k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i += len;
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

bool is_blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();)
    if (!is_white_space(next_code_point(text, i))) return false;
  return true;
}

// Walks the text once: a leading "/" becomes its own component, empty parts (repeated and
// trailing separators) are dropped, and "." is dropped except as the very first component.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  const std::string& s = p.native();
  if (!s.empty() && s.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    std::string_view part(s.data() + start, end - start);
    if (!part.empty() && !(part == "." && !out.empty())) out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

fs::path real_path(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  fs::path real = fs::weakly_canonical(absolute, ec);
  return ec ? absolute.lexically_normal() : real.lexically_normal();
}

bool same_folder(const fs::path& a, const fs::path& b) {
  return components(real_path(a)) == components(real_path(b));
}

bool inside_folder(const fs::path& inner, const fs::path& outer) {
  const auto in = components(real_path(inner)), out = components(real_path(outer));
  return in.size() > out.size() && std::equal(out.begin(), out.end(), in.begin());
}

std::filesystem::path running_program() {
  std::error_code ec;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : self;
}

}  // namespace nimbrel::paths
