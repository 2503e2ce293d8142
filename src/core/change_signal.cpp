/*
 * A counter under a mutex, so a change made between `count` and `wait` is not missed.
 */
#include "core/change_signal.hpp"

namespace nimbrel {

std::uint64_t ChangeSignal::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

void ChangeSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  // Called after unlocking, so woken waiters need not queue behind this thread.
  changed_.notify_all();
}

void ChangeSignal::wait(std::uint64_t seen, std::chrono::milliseconds timeout, std::stop_token stop) const {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, stop, timeout, [&] { return count_ != seen; });
}

}  // namespace nimbrel
