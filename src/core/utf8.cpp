#include "core/utf8.hpp"

namespace nimbrel::utf8 {

std::size_t broken_length(const unsigned char* p, const unsigned char* e) {
  unsigned c = p[0];
  std::size_t want = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 1;
  std::size_t n = 1;
  while (n < want && p + n < e) {
    unsigned b = p[n];
    unsigned lo = 0x80, hi = 0xBF;
    if (n == 1) {
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    if (b < lo || b > hi) break;
    ++n;
  }
  return n;
}

bool valid(std::string_view text) {
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto e = p + text.size();
  while (p < e) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t n = sequence_length(p, e);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

std::string sanitize(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto p = reinterpret_cast<const unsigned char*>(text.data());
  auto e = p + text.size();
  while (p < e) {
    auto run = p;
    while (p < e && *p < 0x80) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p >= e) break;
    std::size_t n = sequence_length(p, e);
    if (n) {
      out.append(reinterpret_cast<const char*>(p), n);
      p += n;
    } else {
      out += kReplacement;
      p += broken_length(p, e);
    }
  }
  return out;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  auto p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  auto e = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  if (*p < 0x80) {
    ++pos;
    return *p;
  }
  std::size_t n = sequence_length(p, e);
  if (n == 0) {
    pos += broken_length(p, e);
    return U'\uFFFD';
  }
  char32_t c = n == 2 ? (p[0] & 0x1F) : n == 3 ? (p[0] & 0x0F) : (p[0] & 0x07);
  for (std::size_t i = 1; i < n; ++i) c = (c << 6) | (p[i] & 0x3F);
  pos += n;
  return c;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {

// The length of the white space character that ends `text` (whose end is the whole text's end),
// 0 when it ends in another character. Such a character reads the same from its first byte
// however the text before it reads: an ASCII byte or a lead byte never continues a sequence.
std::size_t white_space_at_end(std::string_view text) {
  auto e = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  if (text.empty()) return 0;
  if (e[-1] < 0x80) return is_white_space(e[-1]) ? 1 : 0;
  // White space takes at most three bytes (U+3000).
  for (std::size_t n = 2; n <= 3 && n <= text.size(); ++n) {
    if (*(e - n) < 0xC2 || sequence_length(e - n, e) != n) continue;
    std::size_t pos = text.size() - n;
    return is_white_space(next_code_point(text, pos)) ? n : 0;
  }
  return 0;
}

}  // namespace

// From the front character by character, and from the back only over the white space there: a
// long text costs what its white space at either end costs.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t pos = begin;
    if (!is_white_space(next_code_point(text, pos))) break;
    begin = pos;
  }
  std::size_t end = text.size();
  while (end > begin)
    if (const std::size_t n = white_space_at_end(text.substr(begin, end - begin)))
      end -= n;
    else
      break;
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t pos = 0, start = 0;
  bool in_piece = false;
  while (pos < text.size()) {
    std::size_t at = pos;
    bool space = is_white_space(next_code_point(text, pos));
    if (space && in_piece) pieces.push_back(text.substr(start, at - start));
    if (!space && !in_piece) start = at;
    in_piece = !space;
  }
  if (in_piece) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace nimbrel::utf8
