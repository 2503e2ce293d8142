#include "core/task_pool.hpp"

#include <thread>

#include "core/log.hpp"

namespace nimbrel {

TaskPool::TaskPool(std::size_t keep_idle, std::chrono::milliseconds idle_timeout)
    : keep_idle_(keep_idle), idle_timeout_(idle_timeout) {}

TaskPool::~TaskPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  wake_.notify_all();
  ended_.wait(lock, [&] { return live_ == 0; });
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock lock(mutex_);
  queue_.push_back(std::move(task));
  // Every queued task needs a worker of its own: start one unless enough are idle.
  if (idle_ >= queue_.size()) {
    wake_.notify_one();
    return;
  }
  ++live_;
  lock.unlock();
  try {
    std::thread([this] { worker(); }).detach();
  } catch (const std::system_error& e) {
    // No thread could be made: the task waits for a worker that is already running.
    log::get("nimbrel::core")->error("cannot start a worker: {}", e.what());
    lock.lock();
    --live_;
    ended_.notify_all();
  }
}

void TaskPool::worker() {
  std::unique_lock lock(mutex_);
  for (;;) {
    while (queue_.empty() && !stopping_) {
      ++idle_;
      bool woken = wake_.wait_for(lock, idle_timeout_, [&] { return !queue_.empty() || stopping_; });
      --idle_;
      if (!woken && idle_ >= keep_idle_) break;  // enough others stay idle: end this one
    }
    if (queue_.empty()) break;  // stopping with nothing left, or timed out
    auto task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      task();
    } catch (const std::exception& e) {
      log::get("nimbrel::core")->error("task failed: {}", e.what());
    } catch (...) {
      log::get("nimbrel::core")->error("task failed");
    }
    lock.lock();
  }
  --live_;
  // Notify under the lock: the destructor may free the pool as soon as it can take it.
  ended_.notify_all();
}

std::size_t TaskPool::workers() const {
  std::lock_guard lock(mutex_);
  return live_;
}

}  // namespace nimbrel
