#pragma once
// Mutations of sample inputs for the short fuzz tests: from a fixed seed, so a failure comes
// back the same on every run. Each mutant is a sample with a few random edits: bytes flipped,
// inserted, removed or repeated, a piece of another sample spliced in, or one of the tokens
// that readers get wrong (huge and negative numbers, quotes, brackets, dots and slashes).
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::testing {

class Mutator {
 public:
  Mutator(std::vector<std::string> samples, std::uint32_t seed) : samples_(std::move(samples)), rng_(seed) {}

  std::string next() {
    std::string text = pick_sample();
    const int edits = 1 + static_cast<int>(below(4));
    for (int i = 0; i < edits; ++i) edit(text);
    return text;
  }

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  const std::string& pick_sample() { return samples_[below(samples_.size())]; }

  void edit(std::string& text) {
    using namespace std::string_view_literals;
    static constexpr std::string_view kTokens[] = {
        "99999999999999999999"sv, "1e999"sv, "-1e999"sv, "-1"sv, "1e300"sv, "-0"sv, "0.5"sv, "null"sv, "true"sv,
        "\""sv, "\\u0000"sv, "{"sv, "}"sv, "["sv, "]"sv, ","sv, ":"sv, ".."sv, "/"sv, "../"sv, "./"sv, "\xff"sv,
        "\0"sv, "\r\n"sv, "%00"sv};
    const std::size_t at = below(text.size() + 1);
    switch (below(6)) {
      case 0:  // flip a byte
        if (!text.empty()) text[below(text.size())] ^= static_cast<char>(1u << below(8));
        break;
      case 1:  // insert random bytes
        for (std::size_t n = 1 + below(8); n > 0; --n) text.insert(text.begin() + at, static_cast<char>(below(256)));
        break;
      case 2:  // remove a piece
        text.erase(at, below(64));
        break;
      case 3:  // repeat a piece
        text.insert(at, text.substr(at, below(64)));
        break;
      case 4: {  // splice in a piece of another sample
        const std::string& other = pick_sample();
        const std::size_t from = below(other.size() + 1);
        text.insert(at, other.substr(from, below(128)));
        break;
      }
      default: {
        std::string_view token = kTokens[below(std::size(kTokens))];
        text.insert(at, token.data(), token.size());
      }
    }
  }

  std::vector<std::string> samples_;
  std::mt19937 rng_;
};

}  // namespace nimbrel::testing
