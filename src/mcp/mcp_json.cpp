#include "mcp/mcp_json.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include "core/utf8.hpp"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace nimbrel::mcp {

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

void append_number(std::string& out, const nlohmann::ordered_json& v) {
  char buf[32];
  if (v.is_number_unsigned()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::uint64_t>());
    out.append(buf, r.ptr);
  } else if (v.is_number_integer()) {
    auto r = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
    out.append(buf, r.ptr);
  } else {
    out += v.dump();
  }
}

void write(std::string& out, const nlohmann::ordered_json& v, std::size_t indent) {
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += "{\n";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        append_json_string(out, it.key());
        out += ": ";
        write(out, it.value(), indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += '}';
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += "[\n";
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ",\n";
        first = false;
        out.append(indent + 2, ' ');
        write(out, e, indent + 2);
      }
      out += '\n';
      out.append(indent, ' ');
      out += ']';
      return;
    }
    case nlohmann::json::value_t::string:
      append_json_string(out, v.get_ref<const std::string&>());
      return;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      append_number(out, v);
      return;
    default:
      out += v.dump();  // null, booleans
      return;
  }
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

std::string pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

std::string span_detail_text(const store::SpanDetail& detail) {
  const store::Span& span = detail.span;
  std::size_t size = 512;
  for (const auto& line : detail.lines) size += line.text.size() + 96;
  std::string out;
  out.reserve(size);
  out += "{\n  \"span\": {\n    \"id\": ";
  append_json_string(out, span.id);
  out += ",\n    \"title\": ";
  append_json_string(out, span.title);
  // Times are RFC 3339 text: digits and punctuation that need no escaping.
  out += ",\n    \"ts_start\": \"";
  append_rfc3339(out, span.ts_start);
  out += "\",\n    \"ts_end\": \"";
  append_rfc3339(out, span.ts_end);
  out += "\",\n    \"created_at\": \"";
  append_rfc3339(out, span.created_at);
  out += "\",\n    \"notes\": ";
  append_json_string(out, span.notes);
  out += ",\n    \"open\": ";
  out += span.open ? "true" : "false";
  if (span.source != store::SpanSource::User) {
    out += ",\n    \"source\": ";
    append_json_string(out, store::source_name(span.source));
  }
  if (span.event_id) {
    out += ",\n    \"event_id\": ";
    append_json_string(out, *span.event_id);
  }
  out += "\n  },\n  \"lines\": ";
  if (detail.lines.empty()) {
    out += "[]\n}";
    return out;
  }
  out += '[';
  bool first = true;
  for (const auto& line : detail.lines) {
    out += first ? "\n    {\n      \"t\": \"" : ",\n    {\n      \"t\": \"";
    first = false;
    append_rfc3339(out, line.t);
    out += "\",\n      \"d\": ";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, line.d).ptr);
    out += ",\n      \"text\": ";
    append_json_string(out, line.text);
    if (line.lang) {
      out += ",\n      \"lang\": ";
      append_json_string(out, *line.lang);
    }
    out += "\n    }";
  }
  out += "\n  ]\n}";
  return out;
}

}  // namespace nimbrel::mcp
