/*
 * Looks up each id's token, turns it into a text piece and appends it to one running string.
 * Beside the string runs a count of the letters at its end, which decides whether a bare number
 * needs a space first. Both must be updated together, or that choice rests on stale text.
 */
#include "parakeet/decoder.hpp"

#include <unicode/uchar.h>

#include "core/utf8.hpp"

namespace nimbrel::parakeet {

namespace {

constexpr std::string_view kWordStart = "\xE2\x96\x81";  // U+2581

// Each three-byte mark shrinks to one space, so the reserved size is enough.
std::string piece_of(std::string_view token) {
  std::string piece;
  piece.reserve(token.size());
  for (std::size_t pos = 0; pos < token.size();) {
    if (token.substr(pos).starts_with(kWordStart)) {
      piece += ' ';
      pos += kWordStart.size();
    } else {
      piece += token[pos++];
    }
  }
  return piece;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The alphabetic characters at the end of the text so far: how many, and the last one.
struct TrailingLetters {
  std::size_t count = 0;
  // Holds a stale letter while count is 0, so test count first.
  char32_t last = 0;

  void add(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
      char32_t c = utf8::next_code_point(text, pos);
      if (u_isUAlphabetic(static_cast<UChar32>(c))) {
        ++count;
        last = c;
      } else {
        count = 0;
      }
    }
  }
};

}  // namespace

TranscriptionResult ParakeetTDTDecoder::decode_with_timestamps(std::span<const std::int32_t> ids) const {
  TranscriptionResult result;
  std::string text;
  TrailingLetters letters;
  for (std::int32_t id : ids) {
    // A negative id gives an empty piece: no text, but still an entry in tokens.
    std::string_view token = id >= 0 ? vocabulary_.text(static_cast<std::size_t>(id)) : std::string_view{};
    std::string piece = piece_of(token);
    // "page" then "12" reads "page 12", "a" then "4" reads "a 4"; "A4" and "34" stay joined.
    if (!text.empty() && all_digits(piece) && letters.count > 0 &&
        (letters.count >= 2 || letters.last == U'a')) {
      text += ' ';
      letters.add(" ");
    }
    if (token.size() >= 2 && token.starts_with('<') && token.ends_with('>') && token != "<unk>") continue;
    text += piece;
    letters.add(piece);
    // The space inserted above goes into the text only, so joining the tokens can give a different
    // string.
    result.tokens.push_back({std::move(piece)});
  }
  result.text = std::string(utf8::trim_white_space(text));
  return result;
}

}  // namespace nimbrel::parakeet
