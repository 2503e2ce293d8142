#pragma once
// The pool on which asynchronous page commands and other blocking work run. It grows a worker
// whenever a task arrives and none is idle, so a task that waits for a long time (a folder
// picker left open, a sign-in in the browser) never holds up the others; workers that stay idle
// past a timeout end, down to a few that are kept.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <type_traits>

namespace nimbrel {

class TaskPool {
 public:
  explicit TaskPool(std::size_t keep_idle = 2,
                    std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
  // Runs every task already queued, then waits for the workers to end.
  ~TaskPool();

  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Queues a task. An exception escaping it is logged and dropped.
  void spawn(std::function<void()> task);

  // Runs `f` on the pool; the future holds its value, or the exception it threw.
  template <class F>
  auto run(F f) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    spawn([promise, f = std::move(f)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise->set_value();
        } else {
          promise->set_value(f());
        }
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    });
    return future;
  }

  // Workers alive (for tests and diagnostics).
  std::size_t workers() const;

 private:
  void worker();

  mutable std::mutex mutex_;
  std::condition_variable wake_;   // a task arrived, or the pool is stopping
  std::condition_variable ended_;  // a worker ended
  std::deque<std::function<void()>> queue_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
  std::size_t keep_idle_;
  std::chrono::milliseconds idle_timeout_;
};

}  // namespace nimbrel
