#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

namespace nimbrel {

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path, const ReadOptions& options) {
  struct stat st;
  if ((options.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::optional<std::string>{};
  if (!options.follow_links && S_ISLNK(st.st_mode)) return fail(Error::io(ELOOP));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (options.follow_links ? 0 : O_NOFOLLOW));
  if (fd < 0) return fail(Error::last_os_error());
  auto data = read_open_file(fd, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
  ::close(fd);
  if (!data) return fail(std::move(data.error()));
  return std::optional<std::string>(std::move(*data));
}

namespace {

// The rest of an open file, at most `max_bytes` of it. Sized from the hint, plus one byte so
// that the end is seen without growing; grown when the file grew since. Sized without
// clearing: read() fills what is kept.
Result<std::string> read_up_to(int fd, std::size_t size_hint, std::size_t max_bytes) {
  std::string data;
  auto grow = [&](std::size_t n) { data.resize_and_overwrite(n, [](char*, std::size_t m) { return m; }); };
  grow(std::min(max_bytes, size_hint > 0 ? size_hint + 1 : 8192));
  std::size_t len = 0;
  for (;;) {
    if (len == data.size()) {
      if (len >= max_bytes) break;
      grow(std::min(max_bytes, std::max<std::size_t>(data.size() * 2, 8192)));
    }
    ssize_t n = ::read(fd, data.data() + len, data.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::last_os_error());
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  data.resize(len);
  return data;
}

Result<void> check_regular(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return fail(Error::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return {};
}

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os_error());
  NIMBREL_TRY(check_regular(st));
  // Without waiting: the path may have been replaced by a FIFO since it was looked at.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(Error::last_os_error());
  Result<std::string> data = [&]() -> Result<std::string> {
    if (::fstat(fd, &st) != 0) return fail(Error::last_os_error());
    NIMBREL_TRY(check_regular(st));
    return read_up_to(fd, static_cast<std::size_t>(st.st_size), max_bytes);
  }();
  ::close(fd);
  return data;
}

Result<std::string> read_open_file(int fd, std::size_t size_hint) {
  return read_up_to(fd, size_hint, std::numeric_limits<std::size_t>::max());
}

}  // namespace nimbrel
