#pragma once
// Feeds that make libical crash or hold a core for seconds to minutes, each with a normal event
// beside the hostile part: "normal", "Planning", 12:00 to 13:00 (floating local time) on the day
// they are made for. The rules are placed relative to that day, as far before it as they must
// be to cost what they cost.
//   - a yearly rule with BYWEEKNO=-53 from a DTSTART in early January (a date-time in UTC, and
//     a date): libical faults as it makes the rule's iterator;
//   - 300,000 components nested in one another (6 MB): freeing the parse overflows the stack;
//   - counted rules finer than daily, or daily, with BY lists of their smaller units that never
//     match, started just inside the reach of the counted look-back (or a century back);
//   - uncounted rules that never match on events that last days to decades;
//   - one event whose RDATE names one of 9,000 VTIMEZONEs of the feed, with 200,000 values.
// `many_own_zones` (3,000 zones and 3,000 events naming them) costs seconds in all: it is the
// bench's.
#include <chrono>
#include <format>
#include <string>
#include <vector>

namespace nimbrel::testing {

// How many hostile_feeds gives.
inline constexpr int kHostileFeeds = 11;

struct HostileFeed {
  std::string name;
  std::string text;
};

namespace hostile_detail {

inline std::string calendar(const std::string& body) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//nimbrel tests//EN\r\n" + body + "END:VCALENDAR\r\n";
}

inline std::string event(const std::string& lines) { return "BEGIN:VEVENT\r\n" + lines + "END:VEVENT\r\n"; }

inline std::string utc(std::chrono::sys_seconds t) { return std::format("{:%Y%m%dT%H%M%SZ}", t); }

inline std::string values(int from, int to) {
  std::string out;
  for (int v = from; v <= to; ++v) out += std::format("{}{}", v == from ? "" : ",", v);
  return out;
}

}  // namespace hostile_detail

// The normal event of a day.
inline std::string normal_event(std::chrono::year_month_day date) {
  const auto day = std::format("{:%Y%m%d}", std::chrono::sys_days{date});
  return hostile_detail::event(
      std::format("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:{}T120000\r\nDTEND:{}T130000\r\n", day, day));
}

inline std::vector<HostileFeed> hostile_feeds(std::chrono::year_month_day date) {
  using namespace std::chrono;
  using namespace hostile_detail;
  const sys_seconds day{sys_days{date}};
  const std::string normal = normal_event(date);
  const auto rule = [&](const std::string& name, const std::string& lines) {
    return HostileFeed{name, calendar(event("UID:hostile\r\nSUMMARY:Hostile\r\n" + lines) + normal)};
  };
  std::vector<HostileFeed> feeds;
  feeds.push_back(rule("BYWEEKNO=-53 from a January date-time",
                       "DTSTART:20240101T031349Z\r\nRRULE:FREQ=YEARLY;BYWEEKNO=-53\r\n"));
  feeds.push_back(
      rule("BYWEEKNO=-53 from a January date", "DTSTART;VALUE=DATE:20200101\r\nRRULE:FREQ=YEARLY;BYWEEKNO=-53\r\n"));

  std::string nest;
  nest.reserve(6'200'000);
  for (int i = 0; i < 300'000; ++i) nest += "BEGIN:X-A\r\n";
  for (int i = 0; i < 300'000; ++i) nest += "END:X-A\r\n";
  feeds.push_back({"300,000 nested components", calendar(nest + normal)});

  const std::string seconds_list = values(0, 59), minutes_list = values(0, 59), hours_list = values(0, 23);
  feeds.push_back(rule("minutely, BYSECOND 0-59, counted 299,999 minutes back",
                       std::format("DTSTART:{}\r\nRRULE:FREQ=MINUTELY;BYSECOND={};BYMONTH=2;BYMONTHDAY=30;COUNT=5\r\n",
                                   utc(day - minutes{299'999}), seconds_list)));
  feeds.push_back(rule("hourly, BYMINUTE and BYSECOND 0-59, counted 299,999 hours back",
                       std::format("DTSTART:{}\r\nRRULE:FREQ=HOURLY;BYMINUTE={};BYSECOND={};BYMONTH=2;BYMONTHDAY=30;"
                                   "COUNT=5\r\n",
                                   utc(day - hours{299'999}), minutes_list, seconds_list)));
  feeds.push_back(rule("daily, BYHOUR and BYMINUTE lists, counted a century back",
                       std::format("DTSTART:{}\r\nRRULE:FREQ=DAILY;BYHOUR={};BYMINUTE={};BYMONTH=2;BYMONTHDAY=30;"
                                   "COUNT=5\r\n",
                                   utc(day - days{36'525}), hours_list, minutes_list)));
  const auto never = [&](const char* freq, const std::string& length) {
    return std::format("DTSTART:{}\r\nRRULE:FREQ={};BYMONTH=2;BYMONTHDAY=30\r\n{}\r\n", utc(day - days{10'000}), freq,
                       length);
  };
  feeds.push_back(rule("secondly, never, lasting 5 days", never("SECONDLY", "DURATION:P5D")));
  feeds.push_back(rule("secondly, never, lasting 30 days", never("SECONDLY", "DURATION:P30D")));
  feeds.push_back(rule("minutely, never, lasting 3,000 days", never("MINUTELY", "DURATION:P3000D")));
  feeds.push_back(rule("minutely, never, ending 26 years on",
                       never("MINUTELY", "DTEND:" + utc(day - days{10'000} + days{26 * 365}))));

  std::string zones;
  for (int z = 0; z < 9'000; ++z)
    zones += std::format("BEGIN:VTIMEZONE\r\nTZID:Own zone {}\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                         "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                         z);
  std::string rdates;
  rdates.reserve(200'000 * 16);
  const auto year = int(date.year());
  for (int v = 0; v < 200'000; ++v)
    rdates += std::format("{}{:04}0101T{:02}0000", v ? "," : "", year - 1 - v % 50, v % 24);
  feeds.push_back({"an RDATE of 200,000 values in one of 9,000 own zones",
                   calendar(zones +
                            event(std::format("UID:hostile\r\nSUMMARY:Hostile\r\n"
                                              "DTSTART;TZID=Own zone 8999:{:04}0101T090000\r\n"
                                              "RDATE;TZID=Own zone 8999:{}\r\n",
                                              year - 60, rdates)) +
                            normal)});
  return feeds;
}

// 3,000 own zones and 3,000 events, each naming one of them, after the normal event.
inline std::string many_own_zones(std::chrono::year_month_day date) {
  using namespace hostile_detail;
  const auto day = std::format("{:%Y%m%d}", std::chrono::sys_days{date});
  std::string body;
  for (int z = 0; z < 3'000; ++z)
    body += std::format("BEGIN:VTIMEZONE\r\nTZID:Own zone {}\r\nBEGIN:STANDARD\r\nDTSTART:19700101T000000\r\n"
                        "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                        z);
  body += normal_event(date);
  for (int e = 0; e < 3'000; ++e)
    body += event(std::format("UID:zoned-{}\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Own zone {}:{}T0{}0000\r\n", e, e, day,
                              e % 10));
  return calendar(body);
}

}  // namespace nimbrel::testing
