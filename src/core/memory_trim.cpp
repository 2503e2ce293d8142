#include "core/memory_trim.hpp"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace nimbrel::memory {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kQuiet = std::chrono::seconds(1);

class Trimmer {
 public:
  Trimmer() : thread_([this](std::stop_token stop) { run(stop); }) {}

  void note() {
    {
      std::lock_guard lock(mutex_);
      last_ = Clock::now();
    }
    wake_.notify_one();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
      if (!wake_.wait(lock, stop, [&] { return last_.has_value(); })) return;
      // Wait until a second has passed since the last large answer.
      const auto due = *last_ + kQuiet;
      if (Clock::now() < due) {
        wake_.wait_until(lock, stop, due, [] { return false; });
        continue;
      }
      last_.reset();
      lock.unlock();
      ::malloc_trim(0);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::optional<Clock::time_point> last_;  // the last large answer not yet followed by a trim
  std::jthread thread_;                    // last: started once the rest is set up
};

}  // namespace

void after_answer(std::size_t bytes) {
  if (bytes < kLargeAnswer) return;
  // Made once and never destroyed: server threads may still answer while the program ends.
  static Trimmer* const trimmer = new Trimmer;
  trimmer->note();
}

}  // namespace nimbrel::memory
