#include "core/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_open.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel {

namespace fs = std::filesystem;

namespace {

auto file_write_logger() {
  static auto l = log::get("nimbrel::core");
  return l;
}

Result<void> sync_opened(const fs::path& path, int flags) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | flags));
  if (fd.get() < 0) return fail(Error::last_os_error());
  NIMBREL_TRY(sync_fd(fd.get()));
  return fd.close();
}

fs::path folder_of(const fs::path& path) {
  fs::path dir = path.parent_path();
  return dir.empty() ? fs::path(".") : dir;
}

// Makes a rename or a new entry in the folder durable; the change is visible already, so a
// failure is only logged.
void sync_folder_logged(const fs::path& dir) {
  if (auto r = sync_folder(dir); !r) file_write_logger()->warn("sync folder {}: {}", dir.string(), r.error().message());
}

// The permission bits the replacing file takes: the given ones, else those of the file it
// replaces, else those for a new file (none: the default).
Result<std::optional<mode_t>> mode_for(const fs::path& path, const ReplaceOptions& options) {
  if (options.mode) return options.mode;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return std::optional<mode_t>(st.st_mode & 07777);
  if (errno == ENOENT) return options.new_file_mode;
  return fail(Error::last_os_error());
}

// Writes the whole temporary file with its mode and syncs it.
Result<void> write_temp(const fs::path& temp, std::string_view data, std::optional<mode_t> mode) {
  // Made afresh: a stale file would pass on its own bits, a link would take the data elsewhere,
  // and a FIFO or a device is refused, never written to (nor renamed over the file).
  UniqueFd fd = NIMBREL_TRY(create_fresh_file(temp, mode.value_or(0666)));
  // Exact bits whatever the umask.
  if (mode && ::fchmod(fd.get(), *mode) != 0) return fail(Error::last_os_error());
  NIMBREL_TRY(write_all(fd.get(), data));
  NIMBREL_TRY(sync_fd(fd.get()));
  return fd.close();
}

}  // namespace

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error());
    }
    data.remove_prefix(std::size_t(n));
  }
  return {};
}

Result<UniqueFd> create_fresh_file(const fs::path& path, mode_t mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) ::unlink(path.c_str());
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode));
  if (fd.valid()) return fd;
  const int error = errno;
  // Something that is not to be removed stands there: say what it is.
  if (error == EEXIST && ::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return fail(Error::io(EISDIR));
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) return fail(std::string(kNotARegularFile));
  }
  return fail(Error::io(error));
}

void remove_temp_file(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
}

Result<void> sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return fail(Error::last_os_error());
  }
  return {};
}

fs::path temp_path_for(const fs::path& path) {
  fs::path temp = path;
  temp += ".tmp";
  return temp;
}

Result<void> replace_file(const fs::path& path, std::string_view data, const ReplaceOptions& options) {
  const auto mode = NIMBREL_TRY(mode_for(path, options));
  const fs::path temp = options.temp.value_or(temp_path_for(path));
  auto replaced = write_temp(temp, data, mode);
  if (replaced && options.before_rename) replaced = options.before_rename();
  if (replaced && ::rename(temp.c_str(), path.c_str()) != 0) replaced = fail(Error::last_os_error());
  if (!replaced) {
    remove_temp_file(temp);
    return replaced;
  }
  sync_folder_logged(folder_of(path));
  return {};
}

Result<void> append_synced(const fs::path& path, std::string_view data, const AppendOptions& options) {
  struct stat st;
  const bool existed = (options.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
  // A FIFO in the file's place would take the data and then block the writer: anything but a
  // regular file is refused before a byte is written.
  auto file = NIMBREL_TRY(open_regular_file(
      path, O_RDWR | O_APPEND | O_CREAT | (options.follow_links ? 0 : O_NOFOLLOW), options.create_mode));
  const int fd = file.fd.get();
  std::string joined;
  if (options.start_on_new_line && file.st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do n = ::pread(fd, &last, 1, file.st.st_size - 1);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(Error::last_os_error());
    if (n == 1 && last != '\n') {
      joined.reserve(data.size() + 1);
      joined.push_back('\n');
      joined.append(data);
      data = joined;
    }
  }
  NIMBREL_TRY(write_all(fd, data));
  NIMBREL_TRY(sync_fd(fd));
  NIMBREL_TRY(file.fd.close());
  if (!existed) sync_folder_logged(folder_of(path));
  return {};
}

Result<void> sync_file(const fs::path& path) { return sync_opened(path, 0); }

Result<void> sync_folder(const fs::path& dir) { return sync_opened(dir, O_DIRECTORY); }

}  // namespace nimbrel
