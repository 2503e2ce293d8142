// The day-file line format: a strict reader for one `Record`.
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "core/utf8.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace nimbrel::store {

namespace {

void put_utf8(std::string& out, unsigned cp) {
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

// A strict JSON reader over one line, specialised for the records of a day file.
class Parser {
 public:
  Parser(std::string_view s, bool keep_text, const Zone* zone)
      : p_(reinterpret_cast<const unsigned char*>(s.data())), e_(p_ + s.size()), keep_text_(keep_text),
        zone_(zone) {}

  std::optional<Record> record() {
    Record r;
    constexpr unsigned T = 1, D = 2, TEXT = 4, LANG = 8, START = 16, END = 32;
    unsigned seen = 0;
    if (!take('{')) return std::nullopt;
    ws();
    if (peek('}')) return std::nullopt;  // no `t`
    std::string_view key;
    for (;;) {
      ws();
      if (!view(key)) return std::nullopt;
      if (!take(':')) return std::nullopt;
      ws();
      unsigned bit = key == "t" ? T : key == "d" ? D : key == "text" ? TEXT : key == "lang" ? LANG
                     : key == "span_start" ? START : key == "span_end" ? END : 0;
      if (bit & seen) return std::nullopt;
      seen |= bit;
      switch (bit) {
        case T: {
          auto t = time();
          if (!t) return std::nullopt;
          r.t = *t;
          break;
        }
        case D:
          if (!u64(r.d)) return std::nullopt;
          break;
        case TEXT:
          if (!string(keep_text_ ? &r.text : nullptr)) return std::nullopt;
          break;
        case LANG:
          if (!optional_string(r.lang)) return std::nullopt;
          break;
        case START:
          if (!null()) {
            auto s = span_start();
            if (!s) return std::nullopt;
            r.span_start = std::move(*s);
          }
          break;
        case END:
          if (!optional_string(r.span_end)) return std::nullopt;
          break;
        default:
          if (!skip_value(0)) return std::nullopt;
      }
      ws();
      if (take_here(',')) continue;
      if (take_here('}')) break;
      return std::nullopt;
    }
    if ((seen & (T | D | TEXT)) != (T | D | TEXT)) return std::nullopt;
    ws();
    if (p_ != e_) return std::nullopt;
    return r;
  }

 private:
  std::optional<SpanStart> span_start() {
    constexpr unsigned ID = 1, TITLE = 2, NOTES = 4, CREATED = 8, SOURCE = 16, EVENT = 32;
    unsigned seen = 0;
    SpanStart s;
    if (!take_here('{')) return std::nullopt;
    ws();
    if (take_here('}')) return std::nullopt;
    std::string_view key;
    for (;;) {
      ws();
      if (!view(key)) return std::nullopt;
      if (!take(':')) return std::nullopt;
      ws();
      unsigned bit = key == "id" ? ID : key == "title" ? TITLE : key == "notes" ? NOTES
                     : key == "created_at" ? CREATED : key == "source" ? SOURCE
                     : key == "event_id" ? EVENT : 0;
      if (bit & seen) return std::nullopt;
      seen |= bit;
      switch (bit) {
        case ID:
          if (!string(&s.id)) return std::nullopt;
          break;
        case TITLE:
          if (!string(&s.title)) return std::nullopt;
          break;
        case NOTES:
          if (!string(&s.notes)) return std::nullopt;
          break;
        case CREATED: {
          auto t = time();
          if (!t) return std::nullopt;
          s.created_at = *t;
          break;
        }
        case SOURCE: {
          std::string_view v;
          if (!view(v)) return std::nullopt;
          if (v == "user") s.source = SpanSource::User;
          else if (v == "calendar") s.source = SpanSource::Calendar;
          else return std::nullopt;
          break;
        }
        case EVENT:
          if (!optional_string(s.event_id)) return std::nullopt;
          break;
        default:
          if (!skip_value(0)) return std::nullopt;
      }
      ws();
      if (take_here(',')) continue;
      if (take_here('}')) break;
      return std::nullopt;
    }
    if ((seen & (ID | TITLE | CREATED)) != (ID | TITLE | CREATED)) return std::nullopt;
    return s;
  }

  // null, or a string into `out`.
  [[gnu::always_inline]] bool optional_string(std::optional<std::string>& out) {
    if (null()) return true;
    std::string v;
    if (!string(&v)) return false;
    out = std::move(v);
    return true;
  }

  std::optional<LocalTime> time() {
    std::string_view v;
    if (!view(v)) return std::nullopt;
    auto t = parse_rfc3339(v);
    if (!t) return std::nullopt;
    return LocalTime::from_utc(t->utc, *zone_);
  }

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

  const unsigned char* p_;
  const unsigned char* e_;
  bool keep_text_;
  const Zone* zone_;
  std::string scratch_;
};

}  // namespace

std::optional<Record> parse_record_impl(std::string_view line, bool keep_text,
                                        const Zone* zone) {
  return Parser(line, keep_text, zone ? zone : &local_zone()).record();
}

std::optional<Record> parse_record(std::string_view line) {
  return parse_record_impl(line, true, &local_zone());
}

}  // namespace nimbrel::store
