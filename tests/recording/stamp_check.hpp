#pragma once
// The check the microphone stamp tables share: blocks against the times their first samples
// were captured.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "recording/audio_frame.hpp"

namespace nimbrel::test {

// A block as it was stamped and as it was captured.
struct StampedBlock {
  std::uint64_t position = 0;  // its first sample among all the stream's (16 kHz)
  std::size_t length = 0;
  recording::Stamp stamp{};
  recording::Stamp captured{};  // when its first sample was captured
};

// Every block is stamped within 5 ms of its first sample's capture, except in the first second
// of audio after the stream's start (its first block tells no more than that it was captured by
// the time it was handled) and after each of `gaps` (the first samples after lost samples or a
// sleep; the block that holds one included); no stamp is earlier than the one before it.
inline void expect_capture_times(const std::vector<StampedBlock>& blocks, const std::vector<std::uint64_t>& gaps) {
  using namespace std::chrono;
  std::vector<std::uint64_t> unsure{0};  // the first samples of the stretches allowed to miss
  unsure.insert(unsure.end(), gaps.begin(), gaps.end());
  int missed = 0;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const StampedBlock& b = blocks[k];
    if (k > 0) {
      ASSERT_GE(b.stamp, blocks[k - 1].stamp) << "block " << k << " is stamped before the one before it";
    }
    const auto off = duration_cast<microseconds>(b.stamp - b.captured).count();
    if (std::abs(off) <= 5000) continue;
    const bool excused = std::ranges::any_of(
        unsure, [&](std::uint64_t from) { return b.position + b.length > from && b.position < from + 16000; });
    EXPECT_TRUE(excused) << "block " << k << " (sample " << b.position << ") is stamped " << off << " us off its capture";
    if (!excused && ++missed == 5) return;
  }
}

}  // namespace nimbrel::test
