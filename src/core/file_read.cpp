#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "core/file_open.hpp"

namespace nimbrel {

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path, const ReadOptions& options) {
  struct stat st;
  if ((options.follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
    return std::optional<std::string>{};
  if (!options.follow_links && S_ISLNK(st.st_mode)) return fail(Error::io(ELOOP));
  auto file = NIMBREL_TRY(open_regular_file(path, O_RDONLY | (options.follow_links ? 0 : O_NOFOLLOW)));
  return std::optional<std::string>(
      NIMBREL_TRY(read_open_file(file.fd.get(), static_cast<std::size_t>(std::max<off_t>(file.st.st_size, 0)))));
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

}  // namespace

Result<std::string> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto file = NIMBREL_TRY(open_regular_file(path, O_RDONLY));
  return read_up_to(file.fd.get(), static_cast<std::size_t>(std::max<off_t>(file.st.st_size, 0)), max_bytes);
}

Result<std::string> read_open_file(int fd, std::size_t size_hint) {
  return read_up_to(fd, size_hint, std::numeric_limits<std::size_t>::max());
}

}  // namespace nimbrel
