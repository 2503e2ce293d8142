#pragma once
// The token table of a Parakeet model ("vocab.txt"): one "TEXT ID" line per token. The last
// entry is the blank token.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nimbrel::parakeet {

class Vocabulary {
 public:
  // The most token ids a table may name; a larger id is refused rather than allocated.
  static constexpr std::size_t kMaxTokens = 1'000'000;

  // Reads the file: each line is split at its first space into the token text and its unsigned
  // decimal id (a leading "+" allowed); lines without a space are skipped, ids without a line
  // hold an empty text, and a later line for the same id wins. Fails with a Config error
  // ("Failed to open vocab file: …", "Failed to read vocab file: …", "Invalid token ID in
  // vocab: …").
  static Result<Vocabulary> from_file(const std::filesystem::path& path);
  // The same rules on the file's text.
  static Result<Vocabulary> parse(std::string_view text);

  explicit Vocabulary(std::vector<std::string> tokens) : tokens_(std::move(tokens)) {}

  const std::vector<std::string>& tokens() const { return tokens_; }
  std::size_t size() const { return tokens_.size(); }
  // The text of an id; empty for an id outside the table.
  std::string_view text(std::size_t id) const { return id < tokens_.size() ? std::string_view(tokens_[id]) : ""; }

 private:
  std::vector<std::string> tokens_;
};

}  // namespace nimbrel::parakeet
