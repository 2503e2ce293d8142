#include "core/channel.hpp"

#include <climits>
#include <ctime>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace nimbrel::channel_detail {

namespace {

long futex(std::atomic<std::uint32_t>* word, int op, std::uint32_t value, const timespec* timeout) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(word), op, value, timeout, nullptr, 0);
}

}  // namespace

void Signal::notify() {
  word_.fetch_add(1, std::memory_order_seq_cst);
  if (waiting_.load(std::memory_order_seq_cst)) futex(&word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr);
}

void Signal::wait(std::uint32_t seen, std::chrono::nanoseconds timeout) {
  timespec limit{};
  const timespec* limit_ptr = nullptr;
  if (timeout >= timeout.zero()) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout);
    limit.tv_sec = static_cast<time_t>(secs.count());
    limit.tv_nsec = static_cast<long>((timeout - secs).count());
    limit_ptr = &limit;
  }
  // Returns at once when the word no longer equals `seen`; every outcome (woken, timed out,
  // interrupted) sends the caller back to look at the ring.
  futex(&word_, FUTEX_WAIT_PRIVATE, seen, limit_ptr);
}

}  // namespace nimbrel::channel_detail
