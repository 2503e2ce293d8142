#pragma once
// A fixed set of worker threads that share the items of a job with the thread that asks for it:
// `for_each(n, fn)` calls fn(0) .. fn(n - 1), spread over the workers and the caller, and
// returns when every call has returned. Several callers may run jobs at once; the workers take
// the jobs in the order they came.
//
// Threads and locks: owns `workers` std::jthreads for its whole life (the destructor stops and
// joins them). One leaf mutex guards the queue of jobs; no lock is held while an item runs.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace nimbrel {

class WorkerPool {
 public:
  // `workers` threads besides the callers (0: every item runs on the calling thread).
  explicit WorkerPool(std::size_t workers);
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls fn(i) for every i < n and returns when all calls have returned. `fn` must not throw.
  void for_each(std::size_t n, const std::function<void(std::size_t)>& fn);

  std::size_t workers() const { return threads_.size(); }

 private:
  struct Job;
  // Runs items of `job` until none is left to take.
  static void work_on(Job& job);
  void work(std::stop_token stop);

  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::deque<std::shared_ptr<Job>> queue_;  // jobs with items left to take
  std::vector<std::jthread> threads_;
};

}  // namespace nimbrel
