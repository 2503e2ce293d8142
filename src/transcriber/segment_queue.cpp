/*
 * Implements a blocking queue bounded by waiting speech: `push` adds a segment's length to
 * `samples_`, `pop` takes it off again, and `close` lets the consumer drain the rest.
 */
#include "transcriber/segment_queue.hpp"

#include "core/log.hpp"

namespace nimbrel::transcriber {

namespace {
auto segment_queue_logger() { return log::get("nimbrel::transcriber::pipeline"); }
}  // namespace

bool SegmentQueue::push(QueueItem item) {
  {
    std::lock_guard lock(mu_);
    if (auto* segment = std::get_if<Segment>(&item)) {
      std::size_t n = segment->samples.size();
      if (samples_ + n > max_samples_) {
        segment_queue_logger()->warn("segment queue full ({:.1f} s of speech waiting); dropped a segment of {:.1f} s",
                       double(samples_) / kSampleRate, double(n) / kSampleRate);
        return false;
      }
      samples_ += n;
    }
    items_.push_back(std::move(item));
  }
  // Notifying after the lock is released spares the woken consumer a wait for the mutex.
  ready_.notify_one();
  return true;
}

std::optional<QueueItem> SegmentQueue::pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, stop, [this] { return !items_.empty() || closed_; });
  // A requested stop wins over waiting items, whereas closing alone ends the stream only when
  // nothing is left.
  if (stop.stop_requested() || items_.empty()) return std::nullopt;
  QueueItem item = std::move(items_.front());
  items_.pop_front();
  if (auto* segment = std::get_if<Segment>(&item)) samples_ -= segment->samples.size();
  return item;
}

void SegmentQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

}  // namespace nimbrel::transcriber
