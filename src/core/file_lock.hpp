#pragma once
// An advisory lock on a file, held for as long as one value lives: an open-file-description
// lock (fcntl F_OFD_SETLK), exclusive, over the whole file. The lock belongs to the open file
// description, not to the process: two opens of the same file conflict even within one process
// (two threads, two downloads), and the lock goes when its descriptor is closed, when the
// process ends however it ends (nothing stale is left behind), and at an `exec`: the descriptor
// is opened O_CLOEXEC, so neither a replacement image nor a child process keeps it. The file
// itself stays; it is never removed (a file removed while locked would let the next opener lock
// a new file beside the held one).
//
// A folder is locked as itself (`lock_folder`): `flock` on the folder opened read-only and
// close-on-exec, which needs no write access to it. A link names the folder it leads to (the
// path's last component followed, as every other one is), so one folder reached by two names
// (a link and its target, a path through a linked parent) is one lock; what the path leads to
// must still be a folder. That lock too belongs to the open file description and goes with it;
// it is the kernel's other kind of lock, so it and a lock of `lock_file` never exclude each other.
// A process that locks one folder for two purposes (the data folder that is also the transcripts
// folder) holds one lock and shares it (`FileLock::share`): a second open's lock would be refused
// by the first's, and the folder stays locked until every share has gone.
//
// Threads and locks: any thread. `lock_file` with `LockWait::until_free` blocks its caller
// until the holder lets go; nothing here takes a lock of the program.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel {

enum class LockWait { no, until_free };

// The held lock and the open lock file (for reading and writing what it holds).
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(UniqueFd fd) : fd_(std::move(fd)) {}
  int fd() const { return fd_.get(); }
  bool held() const { return fd_.valid(); }
  // Lets go of the lock now (of this share of it: another share keeps it held).
  void release() { fd_.reset(); }
  // Another share of the same lock (a second descriptor on the same open file description): the
  // lock is held until every share has gone. A lock not held gives one not held.
  Result<FileLock> share() const;
  // Whether the folder `dir` leads to (links followed) is the one this lock is on: the same
  // device and inode, whatever the names (a bind mount of it too). False when not held or when
  // `dir` cannot be opened as a folder.
  bool locks_folder(const std::filesystem::path& dir) const;

  // Replaces what the lock file holds by `text` (a note on the holder, for those who find the
  // lock taken).
  Result<void> write(std::string_view text) const;

 private:
  UniqueFd fd_;
};

// Opens `path` (creating a regular file of `mode` when missing; a link is not followed, a FIFO or
// a device is refused with "not a regular file") and takes the exclusive lock. With
// `LockWait::no` a lock held elsewhere gives none at once; with `LockWait::until_free` the call
// waits for it. Failures are the operating system's.
Result<std::optional<FileLock>> lock_file(const std::filesystem::path& path, LockWait wait, mode_t mode = 0600);

// Whether another open file description holds a lock of `lock_file` on `path`, asked without
// taking it (the file opened read-only, not created). Failures are the operating system's.
Result<bool> file_locked_elsewhere(const std::filesystem::path& path);

// Opens the folder `dir` leads to (read-only, close-on-exec; links followed, the last one too;
// anything but a folder fails with "Not a directory") and takes its exclusive `flock` without
// waiting: none when another open of it holds the lock. When that folder is the one `ours` locks
// (the same device and inode, whatever the names), a share of `ours` is the answer instead.
// Failures are the operating system's (ENOLCK or EOPNOTSUPP where the file system keeps no such
// locks).
Result<std::optional<FileLock>> lock_folder(const std::filesystem::path& dir, const FileLock* ours = nullptr);

// Whether a failure to take a lock says the file system keeps no locks (ENOLCK, EOPNOTSUPP).
bool locks_unsupported(const Error& error);

}  // namespace nimbrel
