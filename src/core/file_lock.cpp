#include "core/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/file_open.hpp"

namespace nimbrel {

namespace {

// Whether two descriptors are open on one file (device and inode).
bool same_file(int a, int b) {
  struct stat first{}, second{};
  return ::fstat(a, &first) == 0 && ::fstat(b, &second) == 0 && first.st_dev == second.st_dev &&
         first.st_ino == second.st_ino;
}

}  // namespace

Result<void> FileLock::write(std::string_view text) const {
  // Written over the old note, then cut to its length: a reader sees the old note or the new
  // one, with at most a tail of the old one left for an instant.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(fd_.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::last_os_error());
    done += static_cast<std::size_t>(n);
  }
  if (::ftruncate(fd_.get(), static_cast<off_t>(text.size())) != 0) return fail(Error::last_os_error());
  return {};
}

Result<FileLock> FileLock::share() const {
  if (!held()) return FileLock();
  UniqueFd copy(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!copy.valid()) return fail(Error::last_os_error());
  return FileLock(std::move(copy));
}

bool FileLock::locks_folder(const std::filesystem::path& dir) const {
  if (!held()) return false;
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return folder.valid() && same_file(folder.get(), fd_.get());
}

Result<std::optional<FileLock>> lock_file(const std::filesystem::path& path, LockWait wait, mode_t mode) {
  // Opened O_CLOEXEC (open_regular_file adds it): an exec or a child never keeps the lock.
  auto opened = NIMBREL_TRY(open_regular_file(path, O_RDWR | O_CREAT | O_NOFOLLOW, mode));
  UniqueFd file = std::move(opened.fd);
  const int fd = file.get();
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however long it grows
  const int command = wait == LockWait::until_free ? F_OFD_SETLKW : F_OFD_SETLK;
  while (::fcntl(fd, command, &lock) != 0) {
    if (errno == EINTR) continue;
    if (wait == LockWait::no && (errno == EAGAIN || errno == EACCES)) return std::optional<FileLock>();
    return fail(Error::last_os_error());
  }
  return std::optional<FileLock>(FileLock(std::move(file)));
}

Result<bool> file_locked_elsewhere(const std::filesystem::path& path) {
  auto opened = NIMBREL_TRY(open_regular_file(path, O_RDONLY | O_NOFOLLOW, 0));
  struct flock lock{};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  while (::fcntl(opened.fd.get(), F_OFD_GETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return fail(Error::last_os_error());
  }
  return lock.l_type != F_UNLCK;
}

Result<std::optional<FileLock>> lock_folder(const std::filesystem::path& dir, const FileLock* ours) {
  // Links followed: the folder is locked, not the name it was reached by. O_DIRECTORY keeps
  // anything else out (a link to a file fails as the file would).
  UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return fail(Error::last_os_error());
  // The folder opened, not the path looked at again: what is compared is what would be locked.
  if (ours && ours->held() && same_file(folder.get(), ours->fd()))
    return std::optional<FileLock>(NIMBREL_TRY(ours->share()));
  while (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::optional<FileLock>();
    return fail(Error::last_os_error());
  }
  return std::optional<FileLock>(FileLock(std::move(folder)));
}

bool locks_unsupported(const Error& error) {
  const auto code = error.os_code();
  return code && (*code == ENOLCK || *code == EOPNOTSUPP);
}

}  // namespace nimbrel
