#include "calendar/ics_text.hpp"

#include <algorithm>
#include <array>
#include <format>
#include <span>
#include <string>
#include <unordered_set>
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

// Whether the text's lines end in a bare CR from its start: its first line, as libical reads it
// (up to the first LF, the CRs before that LF aside), holds a CR; or it has no LF at all. (A feed
// of CR LF or LF lines, also of CR CR LF or LF CR ones, and one whose values hold bare CRs, begins
// with a line of none.)
bool text_lines_end_in_bare_crs(std::string_view text) {
  std::string_view first = text.substr(0, text.find('\n'));
  while (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return first.size() == text.size() || first.find('\r') != std::string_view::npos;
}

// Where libical's lines end. Its reader takes a line up to the next LF (a CR before it is part
// of the break, and any CR before that one a blank it drops from the line's end; a CR elsewhere
// in the line is content). Only where no LF follows any more, after the text's last LF, does a CR
// end a line (a feed whose lines end in a bare CR): there libical reads at most 78 bytes before it
// ends the line, the byte after them lost, so the mend writes each such CR as CR LF (the line read
// whole, as the same text written with CR LF reads). The text's last line may have no break.
// A text whose first line ends in a bare CR (a feed of bare CRs with a stray LF in a title, or
// after its last line) is read as its CR LF twin from its start: every bare CR, every CR LF and
// every LF ends a line (libical read such a text as one line up to the LF, the calendar's BEGIN
// holding the rest: an empty calendar, or none, with no word).
struct TextBreaks {
  explicit TextBreaks(std::string_view text) : TextBreaks(text, text_lines_end_in_bare_crs(text)) {}
  // `every_cr`: the text's bare CRs end its lines from its start (the choice made for the text
  // before its lines were rewritten, whose bare CRs and LFs they may add or take).
  TextBreaks(std::string_view text, bool every_cr) {
    const std::size_t last_lf = text.rfind('\n');
    lfs_after = every_cr && last_lf != std::string_view::npos;
    cr_from = last_lf == std::string_view::npos || every_cr ? 0 : last_lf + 1;
  }
  // The line break that begins at `i` of `text`, a part of the whole text that begins at its
  // `offset`: its length, 0 when none begins there.
  std::size_t at(std::string_view text, std::size_t i, std::size_t offset) const {
    if (offset + i < cr_from) {
      if (text[i] == '\n') return 1;
      return text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 0;
    }
    if (text[i] == '\n') return 1;
    if (text[i] != '\r') return 0;
    return i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
  }
  // The line that begins at `line` (no folds joined): where what it says ends, before its line
  // break, and where the next line begins, past that break (the text's end when none follows).
  struct Line {
    std::size_t end, next;
  };
  Line line_at(std::string_view text, std::size_t line) const {
    if (line < cr_from) {
      const std::size_t lf = text.find('\n', line);
      return {lf > line && text[lf - 1] == '\r' ? lf - 1 : lf, lf + 1};
    }
    if (!lfs_after) {
      const std::size_t cr = std::min(text.find('\r', line), text.size());
      return {cr, std::min(cr + 1, text.size())};
    }
    const std::size_t at = std::min(text.find_first_of("\r\n", line), text.size());
    if (at == text.size()) return {at, at};
    if (text[at] == '\n') return {at, at + 1};
    return {at, at + 1 < text.size() && text[at + 1] == '\n' ? at + 2 : at + 1};
  }
  // Where the line that begins at `line` ends: past its last line break, folds included (a
  // break followed by a space or a tab continues the line).
  std::size_t folded_end(std::string_view text, std::size_t line) const {
    std::size_t next = line;
    do next = line_at(text, next).next;
    while (next < text.size() && (text[next] == ' ' || text[next] == '\t'));
    return next;
  }
  // Whether the line break that ends at `next`, after what a line says ends at `end`, is a bare CR.
  static bool bare_cr(std::string_view text, std::size_t end, std::size_t next) {
    return next == end + 1 && text[end] == '\r';
  }
  std::size_t cr_from = 0;  // from here on a bare CR ends a line
  bool lfs_after = false;   // and LFs are found there too (the text's first line ends in a bare CR)
};

// The first characters of a folded line (at `offset` in the text), folds taken out (a name a fold
// cuts is read whole), in lower case; as many as `head` holds, or fewer when the line is shorter.
std::string_view text_head(std::string_view folded, std::size_t offset, const TextBreaks& breaks,
                           std::span<char> head) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < folded.size() && n < head.size(); ++i) {
    if (const std::size_t b = breaks.at(folded, i, offset)) {
      i += b;  // and the space or tab after it (or past the end)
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

// A folded line (at `offset` in the text) joined: the line breaks that a space or a tab follows
// go, with that space or tab; the last line break goes too.
std::string text_unfold(std::string_view folded, std::size_t offset, const TextBreaks& breaks) {
  std::string out;
  out.reserve(folded.size());
  for (std::size_t i = 0; i < folded.size(); ++i) {
    if (const std::size_t b = breaks.at(folded, i, offset)) {
      i += b;  // the space or tab that continues the line (or past the end)
      continue;
    }
    out += folded[i];
  }
  return out;
}

// Rewritten lines, put back with the line break of their place: a CR LF each for a line that
// begins before the text's last LF (one whose folds reach past it too: a bare CR there would end
// its lines at the CRs it holds as content), a bare CR for one that begins after it (a CR LF there
// would make the bare CRs before it content; the mend then writes them as CR LF).
void text_put_lines(std::string& out, const std::vector<std::string>& lines, std::string_view line_break) {
  for (const auto& line : lines) {
    out += line;
    out += line_break;
  }
}

// An EXDATE or RDATE line of more values than libical keeps, as lines of at most that many;
// none when it has no more.
std::optional<std::vector<std::string>> text_split_dates(std::string_view line) {
  const std::size_t start = text_value_start(line);
  if (start == std::string_view::npos) return std::nullopt;
  if (static_cast<std::size_t>(std::ranges::count(line.substr(start), ',')) < kMostValuesALine) return std::nullopt;
  const std::string_view head = line.substr(0, start);  // name, parameters and colon
  std::vector<std::string> out;
  std::string_view rest = line.substr(start);
  while (true) {
    // `end`: the comma after this line's last value, or the end of the values.
    std::size_t end = 0, commas = 0;
    for (; end < rest.size(); ++end)
      if (rest[end] == ',' && ++commas == kMostValuesALine) break;
    out.push_back(std::string(head) + std::string(rest.substr(0, end)));
    if (end >= rest.size()) return out;
    rest = rest.substr(end + 1);
  }
}

// An RRULE line that libical would read as another rule, made one it refuses: an INTERVAL wider
// than libical holds (its value INTERVAL=32768, which the reading names), or a rule part given
// twice (its value INTERVAL=0; RFC 5545 3.3.10: at most once; libical takes the last INTERVAL or
// WKST and refuses the others); none otherwise.
std::optional<std::vector<std::string>> text_refuse_rule(std::string_view line) {
  const std::size_t start = text_value_start(line);
  if (start == std::string_view::npos) return std::nullopt;
  std::unordered_set<std::string> names;  // (a rule of many parts is checked in linear time)
  bool refused = false, wide = false;
  for (std::size_t at = start; at < line.size() && !refused;) {
    const std::size_t end = std::min(line.find(';', at), line.size());
    const std::string_view part = line.substr(at, end - at);
    at = end + 1;
    std::string name(part.substr(0, part.find('=')));
    std::ranges::transform(name, name.begin(), text_lower);
    if (name.empty()) continue;
    refused = !names.insert(std::move(name)).second;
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
  return std::vector<std::string>{std::string(line.substr(0, start)) +
                                  (wide ? std::format("INTERVAL={}", kWidestInterval + 1) : "INTERVAL=0")};
}

// A TZOFFSETFROM or TZOFFSETTO line whose value is no UTC offset as RFC 5545 writes it (a sign,
// then HHMM or HHMMSS, hours at most 23, minutes and seconds at most 59; not -0000 or -000000),
// with its value +240000, which libical reads as an offset past the range (24 hours): libical
// reads any number there, the digits as it finds them (+0099 as +01:39, +12345 as 123 hours, +01:00
// as one minute); none otherwise. An empty value is left to the parser. The value is judged as
// libical reads it: without the white space around it (blanks, tabs, and the CRs a line of a CR LF
// feed written once more keeps before its CR LF, "+0100\r\r\n"), which libical drops from a line's
// end and passes over at a value's start; a CR inside it stays, as it does for libical, which
// reads "+01\r00" as one minute.
std::optional<std::vector<std::string>> text_refuse_offset(std::string_view line) {
  const std::size_t start = text_value_start(line);
  if (start == std::string_view::npos) return std::nullopt;
  constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
  std::string_view value = line.substr(start);
  value.remove_prefix(std::min(value.find_first_not_of(kWhiteSpace), value.size()));
  value.remove_suffix(value.size() - std::min(value.find_last_not_of(kWhiteSpace) + 1, value.size()));
  if (value.empty()) return std::nullopt;
  const auto two = [&](std::size_t at, char most) {
    return value[at] >= '0' && value[at] <= most && value[at + 1] >= '0' && value[at + 1] <= '9';
  };
  const bool sized = value.size() == 5 || value.size() == 7;
  const bool written = sized && (value[0] == '+' || value[0] == '-') && two(1, '2') &&
                       (value[1] < '2' || value[2] <= '3') && two(3, '5') && (value.size() == 5 || two(5, '5')) &&
                       !(value[0] == '-' && value.find_first_not_of('0', 1) == std::string_view::npos);
  if (written) return std::nullopt;
  return std::vector<std::string>{std::string(line.substr(0, start)) + "+240000"};
}

// The text with every NUL byte a U+FFFD (the parser reads a NUL-terminated text: a NUL in one
// title ended the feed there), every line longer than kLongestLine folded into lines of at most
// that many bytes (the parser's time grows with the square of a line's length: an inline
// attachment of 7 MB on one line took 10 s, folded 0.1 s), the last line too, whether or not a
// line break follows it, and every line break that is a bare CR written as CR LF; none when it has
// none of these. Lines end where libical ends them (TextBreaks). Where no LF follows, libical
// looks for one through the whole rest of the text for each 78 bytes it reads (a CR-only feed of
// 2 MB, a last line of 8 MB with no line break, took seconds to tens of seconds); with the CR LFs
// and the folds it finds its line break within the line. The bytes are copied in runs, between
// folds and NULs.
std::optional<std::string> text_mend_bytes(std::string_view text, const TextBreaks& breaks) {
  const auto needs_mending = [&] {
    if (text.find('\0') != std::string_view::npos) return true;
    if (text.find('\r', breaks.cr_from) != std::string_view::npos) return true;
    for (std::size_t line = 0; line < text.size();) {
      const auto [end, next] = breaks.line_at(text, line);
      if (end - line > kLongestLine) return true;
      line = next;
    }
    return false;
  };
  if (!needs_mending()) return std::nullopt;
  std::string out;
  out.reserve(text.size() + text.size() / 64);
  // A piece of a line (no line break in it), folded, its NULs replaced.
  std::size_t in_line = 0;  // bytes of the line written so far
  const auto put = [&](std::string_view piece) {
    std::size_t nul = piece.find('\0');  // the next NUL (looked for again once passed)
    for (std::size_t at = 0; at < piece.size();) {
      const std::size_t size = at == nul ? utf8::kReplacement.size() : 1;
      if (in_line + size > kLongestLine) {
        out += "\r\n ";  // a fold: the parser joins the line again, without the space
        in_line = 1;
      }
      if (at == nul) {
        out += utf8::kReplacement;
        in_line += size;
        nul = piece.find('\0', ++at);
        continue;
      }
      const std::size_t run = std::min(std::min(nul, piece.size()) - at, kLongestLine - in_line);
      out.append(piece.substr(at, run));
      in_line += run;
      at += run;
    }
  };
  for (std::size_t line = 0; line < text.size();) {
    const auto [end, next] = breaks.line_at(text, line);
    in_line = 0;
    put(text.substr(line, end - line));
    if (line >= breaks.cr_from && TextBreaks::bare_cr(text, end, next))
      out += "\r\n";  // a bare CR that ends a line
    else
      out.append(text.substr(end, next - end));
    line = next;
  }
  return out;
}

}  // namespace

std::optional<std::string> text_mend_bytes(std::string_view text) { return text_mend_bytes(text, TextBreaks(text)); }

namespace {

// The EXDATE, RDATE, RRULE, TZOFFSETFROM and TZOFFSETTO lines rewritten (see the header); none when none needs it.
std::optional<std::string> text_fit_lines(std::string_view text, const TextBreaks& breaks) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this is in `out`
  std::size_t line = 0;
  while (line < text.size()) {
    // The folded line from `line` to `next`, its last line break included.
    const std::size_t next = breaks.folded_end(text, line);
    const char first = text_lower(text[line]);
    std::optional<std::vector<std::string>> rewritten;
    if (first == 'e' || first == 'r' || first == 't') {
      const std::string_view folded = text.substr(line, next - line);
      std::array<char, 13> buffer;
      const std::string_view head = text_head(folded, line, breaks, buffer);
      if (text_names(head, "exdate") || text_names(head, "rdate")) {
        if (static_cast<std::size_t>(std::ranges::count(folded, ',')) >= kMostValuesALine)
          rewritten = text_split_dates(text_unfold(folded, line, breaks));
      } else if (text_names(head, "rrule")) {
        rewritten = text_refuse_rule(text_unfold(folded, line, breaks));
      } else if (text_names(head, "tzoffsetfrom") || text_names(head, "tzoffsetto")) {
        rewritten = text_refuse_offset(text_unfold(folded, line, breaks));
      }
    }
    if (rewritten) {
      if (!out) out.emplace().reserve(text.size() + text.size() / 8);
      out->append(text.substr(copied, line - copied));
      text_put_lines(*out, *rewritten, line >= breaks.cr_from ? "\r" : "\r\n");
      copied = next;
    }
    line = next;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

// A fold whose line break holds more than one CR, as every line of a CR LF feed written once more
// ends (CR CR LF), written as CR LF; none when the text has none. libical drops the CRs before a
// line's last break (with any white space there), but at a fold it takes out the LF and one CR
// and keeps the others in the line: "+01\r\r\n 00" read as "+01\r00" (an offset of one minute),
// "TZOFF\r\r\n SETTO:+0100" as a property of another name, a folded rule or date list cut in two.
// Each LF is looked at once, and the CRs before it once.
std::optional<std::string> text_join_cr_folds(std::string_view text) {
  std::optional<std::string> out;
  std::size_t copied = 0;  // text before this is in `out`
  for (std::size_t lf = text.find('\n'); lf != std::string_view::npos; lf = text.find('\n', lf + 1)) {
    if (lf + 1 == text.size() || (text[lf + 1] != ' ' && text[lf + 1] != '\t')) continue;
    std::size_t crs = lf;  // where the CRs before the LF begin
    while (crs > copied && text[crs - 1] == '\r') --crs;
    if (lf - crs < 2) continue;
    if (!out) out.emplace().reserve(text.size());
    out->append(text.substr(copied, crs - copied));
    out->append("\r\n");
    copied = lf + 1;
  }
  if (out) out->append(text.substr(copied));
  return out;
}

}  // namespace

std::optional<std::string> fit_for_parser(std::string_view text) {
  const bool every_cr = text_lines_end_in_bare_crs(text);
  // (In a text whose lines end in a bare CR from its start every CR ends a line.)
  std::optional<std::string> joined = every_cr ? std::nullopt : text_join_cr_folds(text);
  const std::string_view base = joined ? std::string_view(*joined) : text;
  std::optional<std::string> rewritten = text_fit_lines(base, TextBreaks(base, every_cr));
  const std::string_view fit = rewritten ? std::string_view(*rewritten) : base;
  std::optional<std::string> mended = text_mend_bytes(fit, TextBreaks(fit, every_cr));
  if (mended) return mended;
  return rewritten ? std::move(rewritten) : std::move(joined);
}

}  // namespace nimbrel::calendar::ics
