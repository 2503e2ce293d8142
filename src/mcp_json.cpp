/*
 * Renders a JSON value as indented text by walking it recursively and appending to a single output
 * string. Object keys and string values both go through the escaper, which replaces bytes that are
 * not valid UTF-8 with U+FFFD instead of failing. The escaper reads its text twice, first to count
 * the output bytes and then to write them, so both passes must classify a byte in the same way.
 */
#include "mcp_json.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace nimbrel::mcp {

namespace {

// The length of the valid UTF-8 sequence at the start of `s` (whose first byte is >= 0x80), or 0.
std::size_t utf8_sequence(std::string_view s) {
  // Plain char may be signed, and a byte such as 0xE2 would then be negative and miss the range
  // tests below.
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The bound is tested before the byte is read, so a sequence cut off by the end of the text
  // gives 0.
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  // Lead bytes 0xC0 and 0xC1 could only start overlong forms, so they fall through to 0, as do
  // stray continuation bytes (0x80 to 0xBF).
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// The unsigned test must come first: is_number_integer is also true for unsigned values, and one
// above the signed 64-bit maximum would come out negative. Either integer kind needs at most 20
// characters, so the buffer is large enough.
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

// Expects the caller to have indented the current line already; `indent` serves the children and
// the closing bracket. For {"a":[1]} the key sits at 2 spaces, the 1 at 4 and the array's bracket
// at 2.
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

// Appends after what `out` already holds. `text` must not point into `out`, whose buffer may move
// when it grows.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes copied as they are: printable ASCII but for the quote and the backslash.
  static constexpr auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\';
    return t;
  }();
  auto plain = [](unsigned char c) { return kPlain[c]; };
  auto short_escape = [](unsigned char c) -> char {
    switch (c) {
      case '"': return '"';
      case '\\': return '\\';
      case '\b': return 'b';
      case '\f': return 'f';
      case '\n': return 'n';
      case '\r': return 'r';
      case '\t': return 't';
      default: return 0;
    }
  };
  // Texts run to hundreds of kilobytes with an escape every few bytes (pretty-printed JSON):
  // the exact length is counted first, then the bytes are written straight into the buffer.
  std::size_t extra = 0;
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (plain(c)) {
      ++i;
      while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
    } else if (c >= 0x80) {
      std::size_t n = utf8_sequence(text.substr(i));
      if (n) {
        i += n;
      } else {
        extra += 2;  // one byte becomes U+FFFD's three
        ++i;
      }
    } else {
      extra += short_escape(c) ? 1 : 5;
      ++i;
    }
  }
  const std::size_t base = out.size();
  // The bytes past `base` start out uninitialised, so the callback must write exactly the counted
  // number: more would overrun the buffer, fewer would leave garbage in the string.
  out.resize_and_overwrite(base + text.size() + extra + 2, [&](char* buf, std::size_t size) {
    char* w = buf + base;
    *w++ = '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    // Copies the pending bytes up to, but not including, `i`; it must therefore run before `i`
    // moves past a byte that is being replaced.
    auto flush = [&] {
      std::memcpy(w, text.data() + run, i - run);
      w += i - run;
    };
    while (i < text.size()) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (plain(c)) {
        ++i;
        while (i < text.size() && plain(static_cast<unsigned char>(text[i]))) ++i;
        continue;
      }
      if (c >= 0x80) {
        if (std::size_t n = utf8_sequence(text.substr(i))) {
          i += n;
          continue;
        }
        flush();
        std::memcpy(w, "\xEF\xBF\xBD", 3);
        w += 3;
        run = ++i;
        continue;
      }
      flush();
      *w++ = '\\';
      if (char e = short_escape(c)) {
        *w++ = e;
      } else {
        *w++ = 'u';
        *w++ = '0';
        *w++ = '0';
        *w++ = kHex[c >> 4];
        *w++ = kHex[c & 0xF];
      }
      run = ++i;
    }
    flush();
    *w++ = '"';
    return size;
  });
}

std::string pretty_json(const nlohmann::ordered_json& value) {
  std::string out;
  write(out, value, 0);
  return out;
}

}  // namespace nimbrel::mcp
