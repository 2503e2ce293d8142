#pragma once
// Entries that are no regular file, made where the program expects one of its files (a FIFO, a
// socket, a folder, links), and a regular file that cannot be opened for a while: the failures
// the tests cause without chmod (they run as root).
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>

namespace nimbrel::testing {

inline void make_fifo(const std::filesystem::path& path) {
  if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path.string() + ": " + std::strerror(errno));
}

// A Unix socket's entry (bound, then closed: the entry stays).
inline void make_socket(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) throw std::runtime_error("socket path too long: " + path.string());
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int error = errno;
  ::close(fd);
  if (bound != 0) throw std::runtime_error("bind " + path.string() + ": " + std::strerror(error));
}

// What a FIFO holds, read without waiting (empty: nothing was written into it).
inline std::string fifo_contents(const std::filesystem::path& fifo) {
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open " + fifo.string();
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A kind of entry, made at a path by `make`.
struct EntryKind {
  const char* name;
  std::function<void(const std::filesystem::path&)> make;
};

inline const EntryKind kFifoEntry{"FIFO", make_fifo};
inline const EntryKind kSocketEntry{"socket", make_socket};
inline const EntryKind kFolderEntry{"folder", [](const std::filesystem::path& p) { std::filesystem::create_directories(p); }};

// Releases a reader blocked in opening the FIFO at `path` (it then reads an empty stream); does
// nothing when there is none. For tests of code that must never open a FIFO: should it do so
// anyway, the test fails instead of hanging.
inline void release_fifo_reader(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
}

// A regular file that nobody else can open while this lives: the test holds a write lease on it,
// so every open that does not wait fails with EWOULDBLOCK ("Resource temporarily unavailable").
// The program's own files are all opened without waiting (`core/file_open`), so this is a read
// failure of a file that is, and stays, a regular file. SIGIO, which tells the lease holder that
// someone wants the file, is ignored meanwhile; the system breaks the lease on its own only
// after its break time (45 s by default) has passed since the first refused open.
class LeasedFile {
 public:
  explicit LeasedFile(const std::filesystem::path& path) {
    old_sigio_ = ::signal(SIGIO, SIG_IGN);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0 || ::fcntl(fd_, F_SETLEASE, F_WRLCK) != 0)
      throw std::runtime_error("lease " + path.string() + ": " + std::strerror(errno));
  }
  ~LeasedFile() {
    ::fcntl(fd_, F_SETLEASE, F_UNLCK);
    ::close(fd_);
    ::signal(SIGIO, old_sigio_);
  }
  LeasedFile(const LeasedFile&) = delete;
  LeasedFile& operator=(const LeasedFile&) = delete;

  // The failure text of an open of the leased file.
  static constexpr const char* kRefused = "Resource temporarily unavailable (os error 11)";

 private:
  int fd_ = -1;
  sighandler_t old_sigio_ = SIG_DFL;
};

}  // namespace nimbrel::testing
