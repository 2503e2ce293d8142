#pragma once
// A count of changes that a thread can wait on: whoever changes something calls `notify`, a
// waiter notes `count()` before it looks and then waits for the count to move on.
//
// Threads and locks: any thread; one mutex of its own, a leaf (no other lock is taken under
// it), never held while a caller's code runs.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace nimbrel {

class ChangeSignal {
 public:
  // How many changes were told so far.
  std::uint64_t count() const;
  // Counts one change and wakes every waiter.
  void notify();
  // Waits until the count is no longer `seen` (at once when it already is not), `timeout` has
  // passed, or `stop` is requested.
  void wait(std::uint64_t seen, std::chrono::milliseconds timeout, std::stop_token stop) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  std::uint64_t count_ = 0;
};

}  // namespace nimbrel
