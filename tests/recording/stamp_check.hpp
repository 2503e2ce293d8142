#pragma once
// The check the microphone stamp tables share: blocks against the times their first samples
// were captured, on whichever side of a sleep they fall.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/audio_frame.hpp"

namespace nimbrel::test {

// A block as it was stamped, captured and handled.
struct StampedBlock {
  std::uint64_t position = 0;  // its first sample among all the stream's (16 kHz)
  std::size_t length = 0;
  recording::Stamp stamp{};
  recording::Stamp captured{};  // when its first sample was captured
  recording::Stamp handled{};   // when it left the chain
  // How long after the last sample of the read it came with was captured it left the chain: on
  // time within 5 ms.
  std::chrono::nanoseconds late{0};
  // The end of the read it came with, as the sample after its last (none: the block's own end).
  std::uint64_t read_end = 0;
  // A sleep too short for the clocks to tell from a pause (a millisecond or less) between its
  // capture and its leaving: it may be stamped that much later.
  std::chrono::nanoseconds unseen_sleep{0};
  // For a block whose first sample was captured before a sleep and which left the chain after
  // the wake: the wake as the stream sees it, the sleep placed right after the block before it
  // left the chain (that block's leaving, plus the time slept).
  std::optional<recording::Stamp> woke;
};

// Samples lost at `position` (the sound server dropped them, or the source came back late after
// a wake): `length` passed with nothing captured.
struct Gap {
  std::uint64_t position = 0;
  std::chrono::nanoseconds length{0};
};

// The sides of a sleep the blocks fall on.
struct Sides {
  std::size_t cut = 0;    // captured before a sleep, handled after the wake
  std::size_t other = 0;  // captured and handled on the same side of every sleep
};

// The bounds every stream is held to:
// - A block captured before a sleep and handled after the wake is stamped after the wake (no
//   earlier than `woke`) and no later than it left the chain.
// - Every other block, on either side of a sleep, is stamped within 5 ms of its capture (and any
//   sleep too short to tell between its capture and its leaving), except within the reach of a
//   gap, where it is off by no more than 5 ms plus the lengths of the gaps that reach it. A gap
//   reaches the blocks of the read it falls in (the clock takes a read as one) and those after it
//   until a second of audio after it has been handled at the capture's pace (each read on time,
//   no more than 5 ms after its last sample was captured, as was the read before it, that one
//   after the gap too, and no samples lost within them): before the stream goes on at the
//   capture's pace, a gap looks the same as a thread that runs late. Whatever the pace, it
//   reaches no further than 5 s of audio after it handed in blocks no more than 50 ms late (a
//   thread late by more, holding a backlog, is not counted). The stream's start counts as a gap as
//   long as its first block was handled late (that block tells no more than that it was captured
//   by the time it was handled).
// - No stamp is earlier than the one before it.
inline Sides expect_capture_times(const std::vector<StampedBlock>& blocks, std::vector<Gap> gaps) {
  using namespace std::chrono;
  Sides sides;
  if (blocks.empty()) return sides;
  const StampedBlock& first = blocks.front();
  gaps.insert(gaps.begin(), Gap{0, first.handled - (first.captured + recording::block_length(first.length))});
  const auto on_time = [&](std::size_t k) { return blocks[k].late <= milliseconds(5); };
  // Each block's read: where it ends, and the index of its first block.
  const auto read_end = [&](std::size_t k) { return std::max(blocks[k].read_end, blocks[k].position + blocks[k].length); };
  std::vector<std::size_t> read_first(blocks.size(), 0);
  for (std::size_t k = 1; k < blocks.size(); ++k) read_first[k] = read_end(k) == read_end(k - 1) ? read_first[k - 1] : k;
  // Each gap's reach, as block indices: from the first block of the read that holds its first
  // sample until a second of audio after it has been handled at the capture's pace (each read on
  // time, as was the one before it, that one after the gap too, and nothing lost within them), or
  // 5 s of audio handed no more than 50 ms late.
  std::vector<std::pair<std::size_t, std::size_t>> reach;
  for (const Gap& g : gaps) {
    std::size_t k = 0;
    while (k < blocks.size() && read_end(k) <= g.position) ++k;
    const std::size_t from = k;
    std::uint64_t paced = 0, handed = 0;
    for (; k < blocks.size() && paced < 16000 && handed < 5 * 16000; ++k) {
      const std::size_t first = read_first[k];
      const bool lost_within = std::ranges::any_of(gaps, [&](const Gap& other) {
        return other.position >= blocks[first].position && other.position < read_end(k);
      });
      if (first > 0 && on_time(k) && on_time(first - 1) && blocks[read_first[first - 1]].position >= g.position && !lost_within)
        paced += blocks[k].length;
      if (blocks[k].late <= milliseconds(50)) handed += blocks[k].length;
    }
    reach.emplace_back(from, k);
  }
  std::vector<std::string> missed;
  const auto us = [](nanoseconds d) { return std::to_string(duration_cast<microseconds>(d).count()) + " us"; };
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const StampedBlock& b = blocks[k];
    const std::string block = "block " + std::to_string(k) + " (sample " + std::to_string(b.position) + ")";
    if (k > 0 && b.stamp < blocks[k - 1].stamp) missed.push_back(block + " is stamped before the one before it");
    if (b.woke) {
      ++sides.cut;
      if (b.stamp < *b.woke - milliseconds(5))
        missed.push_back(block + ", captured before a sleep, is stamped " + us(*b.woke - b.stamp) + " before the wake");
      if (b.stamp > b.handled) missed.push_back(block + " is stamped " + us(b.stamp - b.handled) + " after it left the chain");
      continue;
    }
    ++sides.other;
    nanoseconds reached{0};
    for (std::size_t g = 0; g < gaps.size(); ++g)
      if (k >= reach[g].first && k < reach[g].second) reached += gaps[g].length;
    const nanoseconds allowed = milliseconds(5) + reached + b.unseen_sleep;
    const nanoseconds off = b.stamp - b.captured;
    if (abs(off) > allowed) missed.push_back(block + " is stamped " + us(off) + " off its capture (allowed " + us(allowed) + ")");
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(missed.size(), 5); ++i) ADD_FAILURE() << missed[i];
  if (missed.size() > 5) ADD_FAILURE() << missed.size() - 5 << " more";
  return sides;
}

}  // namespace nimbrel::test
