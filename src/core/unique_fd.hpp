#pragma once
// An open file descriptor owned by one value: closed when the value goes, handed on by moving.
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/error.hpp"

namespace nimbrel {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor now (errors of close are not reported).
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes the descriptor now and reports the error of close, but for EINTR (the descriptor is
  // gone then too; closing again could close another one's number). Nothing to do when empty.
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (fd < 0) return {};
    if (::close(fd) != 0 && errno != EINTR) return fail(Error::last_os_error());
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace nimbrel
