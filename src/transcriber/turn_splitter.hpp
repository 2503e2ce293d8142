#pragma once
// Speaker turns of a block of speech. The segment processor asks a splitter for the turns of
// each block so that each speaker's words become a line of their own and so that it can tell
// whether new speech continues the previous line.
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace nimbrel::transcriber {

struct SpeakerTurn {
  std::uint64_t start = 0;  // sample index in the block, inclusive
  std::uint64_t end = 0;    // exclusive; greater than start
  std::uint8_t speaker = 0;  // 0, 1 or 2, meaningful within one call only

  friend bool operator==(const SpeakerTurn&, const SpeakerTurn&) = default;
};

class TurnSplitter {
 public:
  virtual ~TurnSplitter() = default;
  // The turns of 16 kHz mono samples in order of start, not overlapping; none for an empty block.
  virtual Result<std::vector<SpeakerTurn>> split(std::span<const float> samples) = 0;
};

}  // namespace nimbrel::transcriber
