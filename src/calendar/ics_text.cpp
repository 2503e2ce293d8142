#include "calendar/ics_text.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "core/utf8.hpp"

namespace nimbrel::calendar::ics {

namespace {

char text_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether a text begins with `prefix` (lower case), ignoring ASCII case.
bool text_starts(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::ranges::equal(text.substr(0, prefix.size()), prefix, [](char a, char b) { return text_lower(a) == b; });
}

// Whether a line is a property of that name (lower case): the name, then ';' or ':'.
bool text_names(std::string_view line, std::string_view name) {
  return line.size() > name.size() && (line[name.size()] == ';' || line[name.size()] == ':') && text_starts(line, name);
}

// The first characters of a folded line, folds taken out (a name a fold cuts is read whole), in
// lower case; as many as `head` holds, or fewer when the line is shorter.
std::string_view text_head(std::string_view folded, std::span<char> head) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < folded.size() && n < head.size(); ++i) {
    if (folded[i] == '\r' && i + 1 < folded.size() && folded[i + 1] == '\n') continue;
    if (folded[i] == '\n') {
      ++i;  // and the space or tab after it
      continue;
    }
    head[n++] = text_lower(folded[i]);
  }
  return {head.data(), n};
}

// Where a property line's value begins: after its first colon outside a quoted parameter value;
// npos when it has none.
std::size_t text_value_start(std::string_view line) {
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ':' && !quoted) return i + 1;
  }
  return std::string_view::npos;
}

// A folded line joined: the line breaks that a space or a tab follows go, with that space or
// tab; the last line break goes too.
std::string text_unfold(std::string_view folded) {
  std::string out;
  out.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size(); ++i) {
    const char c = folded[i];
    if (c == '\r' && i + 1 < folded.size() && folded[i + 1] == '\n') continue;
    if (c == '\n') {
      ++i;  // the space or tab that continues the line (or past the end)
      continue;
    }
    out += c;
  }
  return out;
}

// An EXDATE or RDATE line of more values than libical keeps, as lines of at most that many;
// none when it has no more.
std::optional<std::string> text_split_dates(std::string_view line) {
  const std::size_t start = text_value_start(line);
  if (start == std::string_view::npos) return std::nullopt;
  if (static_cast<std::size_t>(std::ranges::count(line.substr(start), ',')) < kMostValuesALine) return std::nullopt;
  const std::string_view head = line.substr(0, start);  // name, parameters and colon
  std::string out;
  std::string_view rest = line.substr(start);
  while (true) {
    // `end`: the comma after this line's last value, or the end of the values.
    std::size_t end = 0, commas = 0;
    for (; end < rest.size(); ++end)
      if (rest[end] == ',' && ++commas == kMostValuesALine) break;
    out += head;
    out += rest.substr(0, end);
    out += "\r\n";
    if (end >= rest.size()) return out;
    rest = rest.substr(end + 1);
  }
}

// An RRULE line that libical would read as another rule, made one it refuses (its value
// INTERVAL=0): an INTERVAL wider than libical holds, or a rule part given twice (RFC 5545 3.3.10:
// at most once; libical takes the last INTERVAL or WKST and refuses the others); none otherwise.
std::optional<std::string> text_refuse_rule(std::string_view line) {
  const std::size_t start = text_value_start(line);
  if (start == std::string_view::npos) return std::nullopt;
  std::vector<std::string> names;
  bool refused = false, wide = false;
  for (std::size_t at = start; at < line.size() && !refused;) {
    const std::size_t end = std::min(line.find(';', at), line.size());
    const std::string_view part = line.substr(at, end - at);
    at = end + 1;
    std::string name(part.substr(0, part.find('=')));
    std::ranges::transform(name, name.begin(), text_lower);
    if (name.empty()) continue;
    refused = std::ranges::find(names, name) != names.end();
    names.push_back(std::move(name));
    if (refused || !text_starts(part, "interval=")) continue;
    // Blanks, a sign, then digits up to the first other character, as libical reads a number.
    std::string_view digits = part.substr(9);
    while (!digits.empty() && (digits.front() == ' ' || digits.front() == '\t')) digits.remove_prefix(1);
    const bool negative = !digits.empty() && digits.front() == '-';
    if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
    long value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') break;
      value = std::min(value * 10 + (c - '0'), kWidestInterval + 1);
    }
    wide = value > kWidestInterval && !negative;
    refused = wide || negative;
  }
  if (!refused) return std::nullopt;
  return std::string(line.substr(0, start)) + (wide ? std::format("INTERVAL={}\r\n", kWidestInterval + 1) : "INTERVAL=0\r\n");
}

// The text with every NUL byte a U+FFFD (the parser reads a NUL-terminated text: a NUL in one
// title ended the feed there) and every line longer than kLongestLine folded into lines of at
// most that many bytes (the parser's time grows with the square of a line's length: an inline
// attachment of 7 MB on one line took 10 s, folded 0.1 s); none when it has neither.
std::optional<std::string> text_mend_bytes(std::string_view text) {
  const auto needs_mending = [&] {
    if (text.find('\0') != std::string_view::npos) return true;
    for (std::size_t line = 0; line < text.size();) {
      const std::size_t lf = text.find('\n', line);
      const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
      if (end - line > kLongestLine) return true;
      line = end + 1;
    }
    return false;
  };
  if (!needs_mending()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  std::size_t in_line = 0;  // bytes of the line written so far
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool ends_line = c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
    if (!ends_line) {
      const std::string_view piece = c == '\0' ? utf8::kReplacement : std::string_view(&text[i], 1);
      if (in_line + piece.size() > kLongestLine) {
        out += "\r\n ";  // a fold: the parser joins the line again, without the space
        in_line = 1;
      }
      out += piece;
      in_line += piece.size();
      continue;
    }
    out += c;
    if (c == '\n') in_line = 0;
  }
  return out;
}

// The EXDATE, RDATE and RRULE lines rewritten (see the header); none when none needs it.
std::optional<std::string> text_fit_lines(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t line = 0;
  while (line < text.size()) {
    // The folded line from `line` to `next`, its last line break included.
    std::size_t next = line;
    do {
      const std::size_t lf = text.find('\n', next);
      next = lf == std::string_view::npos ? text.size() : lf + 1;
    } while (next < text.size() && (text[next] == ' ' || text[next] == '\t'));
    const char first = text_lower(text[line]);
    std::optional<std::string> rewritten;
    if (first == 'e' || first == 'r') {
      const std::string_view folded = text.substr(line, next - line);
      std::array<char, 8> buffer;
      const std::string_view head = text_head(folded, buffer);
      if (text_names(head, "exdate") || text_names(head, "rdate")) {
        if (static_cast<std::size_t>(std::ranges::count(folded, ',')) >= kMostValuesALine)
          rewritten = text_split_dates(text_unfold(folded));
      } else if (text_names(head, "rrule")) {
        rewritten = text_refuse_rule(text_unfold(folded));
      }
    }
    if (rewritten) {
      if (!out) out.emplace().reserve(text.size() + text.size() / 8);
      out->append(text.substr(copied, line - copied));
      out->append(*rewritten);
      copied = next;
    }
    line = next;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<std::string> fit_for_parser(std::string_view text) {
  std::optional<std::string> rewritten = text_fit_lines(text);
  std::optional<std::string> mended = text_mend_bytes(rewritten ? *rewritten : text);
  return mended ? std::move(mended) : std::move(rewritten);
}

}  // namespace nimbrel::calendar::ics
