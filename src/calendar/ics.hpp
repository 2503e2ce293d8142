#pragma once
// iCalendar feeds: the events of one local day read from a feed's text, recurring events
// expanded into the occurrences that touch the day (libical stays inside ics.cpp).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::ics {

// At most this many occurrences of one event are looked at for one day.
inline constexpr std::size_t kOccurrenceCap = 100;
// At most this many steps of one rule are taken for one day (a rule that never reaches the day,
// or a secondly rule from long ago, ends here).
inline constexpr std::size_t kIterationCap = 100000;

// The work reading one feed for one day may cost. When either runs out, the events not yet
// mapped are left out (one warning says how many) and the day is returned.
struct MapLimits {
  // Steps of the rule iterators over the whole feed: the same feed gives the same events on
  // every fetch.
  std::size_t steps = 1'000'000;
  // The calling thread's processor time, parsing included: only a backstop for work inside a
  // single libical call (one step of a rule that never matches may search years ahead). A
  // 10 MiB feed of plain events takes about 1 s (bench/ics_bench).
  std::chrono::milliseconds cpu{10'000};
};

// Undoes iCalendar text escaping: "\n" and "\N" become a line feed, a backslash before any other
// character is dropped, a backslash at the very end stays.
std::string unescape(std::string_view text);
// The address of a "mailto:" value (any letter case), else the value unchanged.
std::string cal_address(std::string_view value);
// The feed's X-WR-CALNAME, unescaped; none when the text does not parse or has none.
std::optional<std::string> calendar_name(std::string_view text);

// The events of `date` in the feed, sorted by start (stable: masters and their occurrences in
// feed order, then moved occurrences). Fails with "not an iCalendar document" or "parse
// iCalendar feed"; a single event that cannot be read is logged and left out.
Result<std::vector<CalendarEvent>> map_events(std::string_view text, Date date, const MapLimits& limits = {});

// What connecting a feed proves of its text: that it reads for `date` (failing as map_events
// does; the events are not kept), and its calendar name (calendar_name).
Result<std::optional<std::string>> check_feed(std::string_view text, Date date);

}  // namespace nimbrel::calendar::ics
