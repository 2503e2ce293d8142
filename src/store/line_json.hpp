#pragma once
// A strict JSON scanner over one line of bytes, the lexical half of the day-file line reader
// (store_line_reader.cpp): whitespace, punctuation, strings (escapes and UTF-8 checked),
// unsigned integers, numbers and values skipped whole. Member functions are defined in the class
// so that the reader's loops inline them; only the reader includes this.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/utf8.hpp"

namespace nimbrel::store::line_json {

inline void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(char(cp));
  } else if (cp < 0x800) {
    out.push_back(char(0xC0 | (cp >> 6)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(char(0xE0 | (cp >> 12)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (cp >> 18)));
    out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(char(0x80 | (cp & 0x3F)));
  }
}
class Scanner {
 public:
  explicit Scanner(std::string_view s)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), e_(p_ + s.size()) {}

  bool at_end() const { return p_ == e_; }

  // Passes over string bytes that need no attention: not '"', '\\', a control character or
  // non-ASCII. Sixteen bytes at a time where the processor allows.
  void skip_plain() {
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    while (e_ - p_ >= 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // Signed comparison: control characters and every byte >= 0x80 are below 0x20.
      __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                 _mm_cmplt_epi8(v, space));
      if (int mask = _mm_movemask_epi8(hit)) {
        p_ += __builtin_ctz(unsigned(mask));
        return;
      }
      p_ += 16;
    }
#endif
    while (p_ < e_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
  }

  // A string as a view: of the line itself when it holds no escape or non-ASCII byte, else of
  // the decoded text in a scratch buffer (valid until the next call).
  bool view(std::string_view& out) {
    if (!peek('"')) return false;
    auto open = p_++;
    auto run = p_;
    skip_plain();
    if (p_ < e_ && *p_ == '"') {
      out = std::string_view(reinterpret_cast<const char*>(run), size_t(p_ - run));
      ++p_;
      return true;
    }
    p_ = open;
    scratch_.clear();
    if (!string(&scratch_)) return false;
    out = scratch_;
    return true;
  }

  void ws() {
    while (p_ < e_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }
  bool peek(char c) const { return p_ < e_ && *p_ == (unsigned char)c; }
  bool take_here(char c) {
    if (!peek(c)) return false;
    ++p_;
    return true;
  }
  bool take(char c) {
    ws();
    return take_here(c);
  }
  bool word(const char* w) {
    size_t n = std::strlen(w);
    if (size_t(e_ - p_) < n || std::memcmp(p_, w, n) != 0) return false;
    p_ += n;
    return true;
  }
  bool null() { return peek('n') && word("null"); }

  int hex4() {
    if (e_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      unsigned c = *p_++;
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    return v;
  }

  // A JSON string at the current position; its value goes to `out` when given.
  bool string(std::string* out) {
    if (!take_here('"')) return false;
    for (;;) {
      auto run = p_;
      skip_plain();
      if (out) out->append(reinterpret_cast<const char*>(run), p_ - run);
      if (p_ >= e_) return false;
      unsigned c = *p_;
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        size_t n = utf8::sequence_length(p_, e_);
        if (!n) return false;
        if (out) out->append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      ++p_;  // backslash
      if (p_ >= e_) return false;
      unsigned esc = *p_++;
      char ch;
      switch (esc) {
        case '"': ch = '"'; break;
        case '\\': ch = '\\'; break;
        case '/': ch = '/'; break;
        case 'b': ch = '\b'; break;
        case 'f': ch = '\f'; break;
        case 'n': ch = '\n'; break;
        case 'r': ch = '\r'; break;
        case 't': ch = '\t'; break;
        case 'u': {
          int cp = hex4();
          if (cp < 0) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (e_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) put_utf8(*out, unsigned(cp));
          continue;
        }
        default:
          return false;
      }
      if (out) out->push_back(ch);
    }
  }

  // An unsigned integer without fraction or exponent that fits 64 bits.
  bool u64(std::uint64_t& out) {
    if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 < e_ && p_[1] >= '0' && p_[1] <= '9') return false;
    std::uint64_t v = 0;
    while (p_ < e_ && *p_ >= '0' && *p_ <= '9') {
      if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, unsigned(*p_ - '0'), &v))
        return false;
      ++p_;
    }
    if (p_ < e_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = v;
    return true;
  }

  bool number() {
    take_here('-');
    if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0') ++p_;
    else while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    if (take_here('.')) {
      if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < e_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (!take_here('+')) take_here('-');
      if (p_ >= e_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < e_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    return true;
  }

  bool skip_value(int depth) {
    if (depth > 128) return false;
    ws();
    if (p_ >= e_) return false;
    switch (*p_) {
      case '"': return string(nullptr);
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      case '{': {
        ++p_;
        ws();
        if (take_here('}')) return true;
        for (;;) {
          ws();
          if (!string(nullptr) || !take(':') || !skip_value(depth + 1)) return false;
          ws();
          if (take_here(',')) continue;
          return take_here('}');
        }
      }
      case '[': {
        ++p_;
        ws();
        if (take_here(']')) return true;
        for (;;) {
          if (!skip_value(depth + 1)) return false;
          ws();
          if (take_here(',')) continue;
          return take_here(']');
        }
      }
      default: return number();
    }
  }


  // null, or a string into `out`.
  [[gnu::always_inline]] bool optional_string(std::optional<std::string>& out) {
    if (null()) return true;
    std::string v;
    if (!string(&v)) return false;
    out = std::move(v);
    return true;
  }

 private:
  const unsigned char* p_;
  const unsigned char* e_;
  std::string scratch_;
};

}  // namespace nimbrel::store::line_json
