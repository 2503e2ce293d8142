/*
 * Spreads a job's items over the pool's threads and the asking thread, which all draw indices from
 * one atomic counter. The job waits in a queue for workers to join it, while the caller works too
 * and then sleeps until all n items have returned. Shared ownership keeps the job alive for a
 * worker that comes late.
 */
#include "core/worker_pool.hpp"

#include <atomic>

namespace nimbrel {

struct WorkerPool::Job {
  std::size_t n = 0;
  // Belongs to the caller; a late worker draws an index of n or more and never touches it.
  const std::function<void(std::size_t)>* fn = nullptr;
  std::atomic<std::size_t> next{0};  // the next item to take
  std::atomic<std::size_t> done{0};  // items that have returned
  std::mutex mutex;
  std::condition_variable finished;
};

WorkerPool::WorkerPool(std::size_t workers) {
  threads_.reserve(workers);
  for (std::size_t i = 0; i < workers; ++i) threads_.emplace_back([this](std::stop_token stop) { work(stop); });
}

WorkerPool::~WorkerPool() {
  for (auto& t : threads_) t.request_stop();
  wake_.notify_all();
  threads_.clear();  // joins
}

void WorkerPool::work_on(Job& job) {
  for (std::size_t i; (i = job.next.fetch_add(1)) < job.n;) {
    (*job.fn)(i);
    if (job.done.fetch_add(1) + 1 == job.n) {
      // Without the lock the notice could fall between the caller's check of `done` and its sleep,
      // and be lost.
      std::lock_guard lock(job.mutex);
      job.finished.notify_all();
    }
  }
}

void WorkerPool::work(std::stop_token stop) {
  while (true) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      if (!wake_.wait(lock, stop, [&] { return !queue_.empty(); })) return;
      job = queue_.front();
    }
    work_on(*job);
    std::lock_guard lock(mutex_);
    // Another worker may have popped it already, and the front may now be the next job.
    if (!queue_.empty() && queue_.front() == job) queue_.pop_front();
  }
}

void WorkerPool::for_each(std::size_t n, const std::function<void(std::size_t)>& fn) {
  if (n == 0) return;
  auto job = std::make_shared<Job>();
  job->n = n;
  job->fn = &fn;
  if (!threads_.empty() && n > 1) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(job);
    }
    wake_.notify_all();
  }
  work_on(*job);
  {
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done.load() == n; });
  }
  // Items are all taken: drop the job from the queue should no worker have reached it.
  std::lock_guard lock(mutex_);
  std::erase(queue_, job);
}

}  // namespace nimbrel
