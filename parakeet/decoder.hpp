#pragma once
// Token ids to text: the word-start mark U+2581 becomes a space, a number written right after a
// word gets a space before it, and control tokens ("<pad>", "<blk>", …) are dropped, except
// "<unk>".
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "parakeet/vocabulary.hpp"

namespace nimbrel::parakeet {

struct TimedToken {
  std::string text;
};

struct TranscriptionResult {
  // The kept pieces joined, white space trimmed at both ends.
  std::string text;
  std::vector<TimedToken> tokens;
};

class ParakeetTDTDecoder {
 public:
  explicit ParakeetTDTDecoder(Vocabulary vocabulary) : vocabulary_(std::move(vocabulary)) {}

  TranscriptionResult decode_with_timestamps(std::span<const std::int32_t> ids) const;
  const Vocabulary& vocabulary() const { return vocabulary_; }

 private:
  Vocabulary vocabulary_;
};

}  // namespace nimbrel::parakeet
