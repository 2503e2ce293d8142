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

}  // namespace nimbrel::utf8
