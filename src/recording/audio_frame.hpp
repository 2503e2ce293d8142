#pragma once
// The blocks that travel between the audio threads: conditioned microphone or system audio
// (`AudioFrame`) and the mixer's output (`MixedFrame`). Both are mono 32-bit float samples at
// 16,000 Hz with a UTC time stamp; they travel over bounded channels of `block_queue_capacity`.
#include <chrono>
#include <cstddef>
#include <cstdint>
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

}  // namespace nimbrel::recording
