#pragma once
// Feed texts for the iCalendar tests, and a feed's day as the tests compare it: each event's id,
// start and end as text, and what was logged.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/ics.hpp"
#include "calendar/ics_reader_process.hpp"
#include "core/local_time.hpp"
#include "tests/support/temp_env.hpp"

namespace calendar_test {

// The feed reader's wall-clock limits for tests whose subject they are not: far above what any
// read of theirs needs on a machine busy with other builds (the processor-time limits, the
// kernel's, still end a reader that spins).
inline constexpr nimbrel::calendar::ics::ReaderWalls kRoomyWalls{.event = std::chrono::hours(1),
                                                                  .request = std::chrono::hours(1)};

// A calendar holding `body` (its components, each line ending in CRLF).
inline std::string ics_feed_text(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// A VEVENT of `lines` (each ending in CRLF).
inline std::string ics_vevent(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

// A text of CR LF line ends written with `ends` instead (CR CR LF for a CR LF feed written once
// more, LF, a bare CR).
inline std::string with_line_ends(const std::string& text, std::string_view ends) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0;;) {
    const std::size_t crlf = text.find("\r\n", at);
    out.append(text, at, crlf == std::string::npos ? std::string::npos : crlf - at);
    if (crlf == std::string::npos) return out;
    out += ends;
    at = crlf + 2;
  }
}

inline std::string shown_ends(std::string_view ends) {
  return ends == "\r\n" ? "CR LF" : ends == "\r\r\n" ? "CR CR LF" : ends == "\n" ? "LF" : "CR";
}

struct IcsReading {
  std::vector<std::string> events;  // "id start end", RFC 3339
  std::string log;                  // the warnings, or the error of a failed read
};

// The day of `text` read in this process (nimbrel::calendar::ics::map_events).
inline IcsReading read_ics_day(const std::string& text, std::chrono::year_month_day date,
                               const nimbrel::calendar::ics::MapLimits& limits = {}) {
  nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
  auto events = nimbrel::calendar::ics::map_events(text, date, limits);
  IcsReading reading;
  if (!events) {
    reading.log = events.error().describe();
    return reading;
  }
  for (const auto& e : *events)
    reading.events.push_back(e.id + " " + nimbrel::format_rfc3339(e.start) + " " + nimbrel::format_rfc3339(e.end));
  reading.log = log.text();
  return reading;
}

}  // namespace calendar_test
