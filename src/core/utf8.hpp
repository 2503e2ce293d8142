#pragma once
// UTF-8 checks shared by the writers of day files, of MCP answers and of path texts, and by the
// settings reader: well-formed means no overlong form, no surrogate and nothing above U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::utf8 {

// U+FFFD, the replacement character, in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at p (whose first byte is >= 0x80, p < e), or 0.
inline std::size_t sequence_length(const unsigned char* p, const unsigned char* e) {
  unsigned c = p[0];
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (e - p >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (e - p < 3) return 0;
    unsigned c1 = p[1];
    if ((c1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) return 0;  // overlong, surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (e - p < 4) return 0;
    unsigned c1 = p[1];
    if ((c1 & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) return 0;  // overlong, > U+10FFFF
    return 4;
  }
  return 0;
}

// Bytes to pass over for an ill-formed sequence at p (p < e): the lead byte and the continuation
// bytes that still fitted it, so one broken character counts as one.
std::size_t broken_length(const unsigned char* p, const unsigned char* e);

// Whether the whole text is well-formed UTF-8.
bool valid(std::string_view text);

// The text with every ill-formed sequence (as broken_length measures it) replaced by one U+FFFD.
std::string sanitize(std::string_view text);

// The code point at `pos`, which moves past it; an ill-formed sequence reads as U+FFFD and is
// passed over as broken_length measures it. `pos` must be before the end.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// The longest prefix of `text` of at most `size` bytes that ends on a character boundary (a
// character that straddles `size` is left out whole).
inline std::size_t boundary_at_or_before(std::string_view text, std::size_t size) {
  if (size >= text.size()) return text.size();
  while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
  return size;
}

// Unicode's White_Space property.
bool is_white_space(char32_t c);
// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);
// The pieces of the text between runs of white space (none empty).
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace nimbrel::utf8
