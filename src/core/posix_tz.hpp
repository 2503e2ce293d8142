#pragma once
// POSIX time-zone rules, as TZ may hold them instead of a zone name: "CET-1CEST,M3.5.0,M10.5.0/3",
// "UTC0", "<+0530>-5:30". They are read and applied exactly as the GNU C library does (its
// leniencies and quirks included), so that the program's day keys and offsets agree with libc,
// the log's time stamps and the rest of the desktop.
#include <chrono>
#include <optional>
#include <string_view>

namespace nimbrel::posix_tz {

// One of the two yearly changes of a rule, or the standard or daylight part it leads into.
struct Part {
  std::chrono::seconds offset{0};  // east of UTC (the text counts west)
  // When the change happens: day `d` of the year counted from 1 without 29 February (J1), from
  // 0 with it (J0), or weekday `d` (Sunday 0) of week `n` (5: the last) of month `m` (M); then
  // `secs` into that day, in the offset in effect before the change.
  enum class Type { J0, J1, M } type = Type::J0;
  unsigned m = 0, n = 0, d = 0;
  long secs = 0;
};

struct Rule {
  Part standard;  // the change into daylight saving time is kept here, as the C library does
  Part daylight;  // and the change back here
};

// The rule a TZ text gives; none when the C library would fall back to UTC (no standard name
// and offset at its start). A text naming daylight saving time without the dates of the
// changes takes the US ones (M3.2.0, M11.1.0), the C library's own default when the zoneinfo
// folder holds no "posixrules" file (with one, libc moves that file's change instants by the
// offsets given, to hours of its own; that is not copied).
std::optional<Rule> parse(std::string_view text);

// The stretch of time around an instant in which the rule keeps one offset: `begin` <= t < `end`.
struct Period {
  std::chrono::sys_seconds begin, end;
  std::chrono::seconds offset;
};
Period period_at(const Rule& rule, std::chrono::sys_seconds t);

}  // namespace nimbrel::posix_tz
