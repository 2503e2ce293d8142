#include "core/file_open.hpp"

#include <fcntl.h>

#include <cerrno>
#include <string>

namespace nimbrel {

Result<OpenedFile> open_regular_file(const std::filesystem::path& path, int flags, mode_t create_mode) {
  OpenedFile file;
  file.fd = UniqueFd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, create_mode));
  // Opened for writing only, a FIFO without a reader (or a device without its device) refuses
  // with ENXIO: that is no regular file either.
  if (!file.fd.valid() && errno == ENXIO) return fail(std::string(kNotARegularFile));
  if (!file.fd.valid()) return fail(Error::last_os_error());
  if (::fstat(file.fd.get(), &file.st) != 0) return fail(Error::last_os_error());
  if (S_ISDIR(file.st.st_mode)) return fail(Error::io(EISDIR));
  if (!S_ISREG(file.st.st_mode)) return fail(std::string(kNotARegularFile));
  const int status = ::fcntl(file.fd.get(), F_GETFL);
  if (status < 0 || ::fcntl(file.fd.get(), F_SETFL, status & ~O_NONBLOCK) != 0) return fail(Error::last_os_error());
  return file;
}

Result<void> require_regular_file(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(Error::last_os_error());
  if (S_ISDIR(st.st_mode)) return fail(Error::io(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotARegularFile));
  return {};
}

}  // namespace nimbrel
