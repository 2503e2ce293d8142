#pragma once
// The blocks that travel between the audio threads: conditioned microphone or system audio
// (`AudioFrame`) and the mixer's output (`MixedFrame`). Both are mono 32-bit float samples at
// 16,000 Hz with a UTC time stamp; they travel over bounded channels of `block_queue_capacity`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace nimbrel::recording {

using Stamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The rate of every block after conditioning.
inline constexpr std::uint32_t block_rate = 16000;
// The capacity of each audio channel; a full channel drops the offered block.
inline constexpr std::size_t block_queue_capacity = 256;

// One conditioned block. Its samples lie within the limiter's ceiling (±0.8912509) and it is
// stamped with the time of its first sample, taken as the time it leaves its conditioning
// chain less its length (`first_sample_stamp`), so the stamps do not move with the length of
// the device's fragments.
struct AudioFrame {
  std::vector<float> samples;
  Stamp captured_at{};
};

// One mixed block: clamped to [-1, 1], stamped with its microphone block's time.
struct MixedFrame {
  std::vector<float> samples;
  Stamp captured_at{};
};

// The current UTC time as a block stamp.
inline Stamp stamp_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// How long `samples` samples at `block_rate` last.
inline std::chrono::nanoseconds block_length(std::size_t samples) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 1'000'000'000 / block_rate);
}

// The stamp of a block of `samples` samples that leaves its chain now: its first sample's time.
inline Stamp first_sample_stamp(std::size_t samples) { return stamp_now() - block_length(samples); }

// The stamps of one stream's blocks, from the samples counted since the stream began, on the
// earliest start the wall clock allows. A block leaves its chain no sooner than its last sample
// was captured, so "now less the samples so far" is a time the stream's start cannot be later
// than; a thread that runs late (a loaded machine) only makes that bound later, and the blocks
// it then handles in one go (a backlog read at once) would each be stamped as late as it ran.
// The least bound of the last `window` of the stream is taken as the start, so a stall shorter
// than the window moves no stamp, while samples lost on the way (a sound server drops what a
// client leaves unread for longer than its buffer holds, some seconds) and the device clock's
// drift against the wall clock are caught up with within it.
//
// Threads and locks: one thread at a time (the stream's callback); no lock.
class StreamClock {
 public:
  explicit StreamClock(std::chrono::nanoseconds window = std::chrono::seconds(10)) : window_(window) {}

  // The stamp of the stream's next block, of `samples` samples, leaving its chain at `now`.
  Stamp stamp(std::size_t samples, Stamp now) {
    const Stamp bound = now - span(position_ + samples);
    while (!bounds_.empty() && bounds_.back().start >= bound) bounds_.pop_back();
    bounds_.push_back({position_, bound});
    while (span(position_ - bounds_.front().position) > window_) bounds_.pop_front();
    const Stamp first = bounds_.front().start + span(position_);
    position_ += samples;
    return first;
  }

 private:
  struct Bound {
    std::uint64_t position;  // the block's first sample, counted from the stream's start
    Stamp start;             // the latest the stream's start can be, as that block found
  };
  // How long `samples` samples at `block_rate` last (without overflow for years of them).
  static std::chrono::nanoseconds span(std::uint64_t samples) {
    return std::chrono::seconds(samples / block_rate) +
           std::chrono::nanoseconds(static_cast<std::int64_t>(samples % block_rate) * 1'000'000'000 / block_rate);
  }

  std::chrono::nanoseconds window_;
  std::uint64_t position_ = 0;
  std::deque<Bound> bounds_;  // increasing in both, the first the least
};

}  // namespace nimbrel::recording
