#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto check = [](const struct stat& st) -> Result<void> {
    if (S_ISDIR(st.st_mode)) return fail(Error::io(EISDIR));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    return {};
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os_error());
  NIMBREL_TRY(check(st));
  // Without waiting: the path may have been replaced by a FIFO since it was looked at.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(Error::last_os_error());
  std::string data;
  auto read_all = [&]() -> Result<void> {
    if (::fstat(fd, &st) != 0) return fail(Error::last_os_error());
    NIMBREL_TRY(check(st));
    std::size_t want = std::min<std::size_t>(max_bytes, st.st_size > 0 ? static_cast<std::size_t>(st.st_size) : 0);
    data.resize_and_overwrite(want, [](char*, std::size_t m) { return m; });
    std::size_t len = 0;
    // Past the size looked at too, in case the file grew, up to the bound.
    for (;;) {
      if (len == data.size()) {
        if (len >= max_bytes) break;
        data.resize_and_overwrite(std::min(max_bytes, std::max<std::size_t>(len * 2, 8192)),
                                  [](char*, std::size_t m) { return m; });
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
    return {};
  };
  auto done = read_all();
  ::close(fd);
  if (!done) return fail(std::move(done.error()));
  return data;
}

Result<std::string> read_open_file(int fd, std::size_t size_hint) {
  std::string data;
  // Sized from the hint, plus one byte so that the end is seen without growing; grown when the
  // file grew since. Sized without clearing: read() fills what is kept.
  std::size_t cap = size_hint > 0 ? size_hint + 1 : 8192;
  auto grow = [&](std::size_t n) { data.resize_and_overwrite(n, [](char*, std::size_t m) { return m; }); };
  grow(cap);
  std::size_t len = 0;
  for (;;) {
    if (len == data.size()) grow(data.size() * 2);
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

}  // namespace nimbrel
