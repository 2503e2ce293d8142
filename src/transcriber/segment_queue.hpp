#pragma once
// The queue between the transcription worker, which cuts segments, and the recognition thread,
// which turns them into lines. It carries segments and, in their place in the stream, the
// worker's resets and back-end swaps, so that a segment cut before a reset never joins a line
// made after it and a new back end never replaces one that is still recognising.
//
// Segments are bounded by the audio they hold (in samples), not by their number: a segment
// that would pass the bound is dropped and the drop is logged. Resets and swaps are never
// dropped.
//
// Threads and locks: one mutex and a condition variable; any number of producers, one
// consumer. The mutex is a leaf: nothing else is taken while it is held.
//
// `SegmentQueue` (mutex + condition variable, a leaf lock) holds at most `queue_seconds` (300 s) of
// segment audio; a segment that does not fit is dropped with a warning ("segment queue full …");
// resets and swaps are never dropped. So a long recognition no longer makes the 256-block mixed
// channel drop speech, no segment cut before a reset joins a line after it, and a swap never races
// a running recognition. When the mixed channel closes, the worker closes the queue and the
// recognition thread ends after the queued items.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "transcriber/backend.hpp"
#include "transcriber/segment.hpp"

namespace nimbrel::transcriber {

// The next segment starts a fresh line.
struct ForgetLastLine {};
// Recognise with this back end from now on; the next segment starts a fresh line.
struct SwapBackend {
  std::unique_ptr<TranscriptionBackend> backend;
};

using QueueItem = std::variant<Segment, ForgetLastLine, SwapBackend>;

class SegmentQueue {
 public:
  explicit SegmentQueue(std::size_t max_samples) : max_samples_(max_samples) {}

  // Adds an item at the end; a segment that does not fit is dropped. False when it was.
  bool push(QueueItem item);
  // The oldest item; waits for one. None once `stop` is requested or the queue was closed and
  // is empty.
  std::optional<QueueItem> pop(std::stop_token stop);
  // No more items will come; `pop` returns what is left, then none.
  void close();

 private:
  const std::size_t max_samples_;
  mutable std::mutex mu_;
  std::condition_variable_any ready_;
  std::deque<QueueItem> items_;
  std::size_t samples_ = 0;
  bool closed_ = false;
};

}  // namespace nimbrel::transcriber
