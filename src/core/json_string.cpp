#include "core/json_string.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "core/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace nimbrel {

namespace {

// Bytes copied as they are: printable ASCII but for the quote and the backslash.
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
  return t;
}();

bool plain(unsigned char c) { return kPlain[c]; }

// Writes the escape of an ASCII byte that is not plain; returns the end of what was written.
char* escape_ascii(char* w, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *w++ = '\\';
  switch (c) {
    case '"': *w++ = '"'; break;
    case '\\': *w++ = '\\'; break;
    case '\b': *w++ = 'b'; break;
    case '\f': *w++ = 'f'; break;
    case '\n': *w++ = 'n'; break;
    case '\r': *w++ = 'r'; break;
    case '\t': *w++ = 't'; break;
    default:
      *w++ = 'u';
      *w++ = '0';
      *w++ = '0';
      *w++ = kHex[c >> 4];
      *w++ = kHex[c & 0xF];
  }
  return w;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Texts run to hundreds of kilobytes. They are escaped in slices, each with room for its worst
  // case (six bytes per byte, "\u00xx"), so the buffer grows geometrically, needs no counting
  // pass and is never oversized by more than one slice.
  constexpr std::size_t kSlice = 4096;
  out.push_back('"');
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    const char* const stop = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), kSlice);
    const std::size_t base = out.size();
    // +4: a UTF-8 sequence that starts in this slice may end up to three bytes past it.
    out.resize_and_overwrite(base + static_cast<std::size_t>(stop - p) * 6 + 4, [&](char* buf, std::size_t) {
      char* w = buf + base;
      while (p < stop) {
#ifdef __SSE2__
        // Sixteen bytes at a time: copied as they are, then kept up to the first byte that needs
        // a look (below U+0020, the quote, the backslash, or a byte of a multi-byte sequence,
        // which is negative as a signed byte).
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
        while (stop - p >= 16) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(w), v);
          const int special = _mm_movemask_epi8(_mm_or_si128(
              _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)), _mm_cmplt_epi8(v, space)));
          if (special == 0) {
            p += 16;
            w += 16;
            continue;
          }
          const int plain_bytes = __builtin_ctz(static_cast<unsigned>(special));
          p += plain_bytes;
          w += plain_bytes;
          break;
        }
#endif
        while (p < stop && plain(static_cast<unsigned char>(*p))) *w++ = *p++;
        if (p >= stop) break;
        const auto c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
          if (std::size_t n = utf8::sequence_length(reinterpret_cast<const unsigned char*>(p),
                                                    reinterpret_cast<const unsigned char*>(end))) {
            std::memcpy(w, p, n);
            w += n;
            p += n;
          } else {
            std::memcpy(w, "\xEF\xBF\xBD", 3);
            w += 3;
            ++p;
          }
        } else {
          w = escape_ascii(w, c);
          ++p;
        }
      }
      return static_cast<std::size_t>(w - buf);
    });
  }
  out.push_back('"');
}

}  // namespace nimbrel
