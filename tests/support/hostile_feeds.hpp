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
// And feeds that hurt the program around the reader (the answer, the blame, the budgets):
//   - a title and a UID in Latin-1, a NUL byte in a title, a line of 9 MB (an inline attachment);
//   - a zone of the feed's own whose observance rule faults, named by six ordinary events;
//   - a UID of 700 KiB in each of a day's 96 occurrence ids; 720 warnings quoting a 100 KiB TZID;
//     nine titles of 1 MiB in 100 occurrences each; one title of 9 MiB in 100 occurrences;
//   - rules finer than daily with an INTERVAL and BY parts, and an INTERVAL given twice;
//   - thirty events of about a third of a second each, and 40,000 minutely events (`may_fail`:
//     the read may fail whole, but never succeed without the normal event).
// `many_own_zones` (3,000 zones and 3,000 events naming them) costs seconds in all: it is the
// bench's.
#include <chrono>
#include <format>
#include <string>
#include <vector>

namespace nimbrel::testing {

// How many hostile_feeds gives.
inline constexpr int kHostileFeeds = 22;

struct HostileFeed {
  std::string name;
  std::string text;
  bool may_fail = false;  // the read may fail whole (it never succeeds without the normal event)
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

namespace hostile_detail {

// The feeds that hurt the program around the reader, each with the normal event.
inline void around_the_reader(std::chrono::year_month_day date, std::vector<HostileFeed>& feeds) {
  using namespace std::chrono;
  const sys_seconds day{sys_days{date}};
  const std::string ymd = std::format("{:%Y%m%d}", sys_days{date});
  const std::string normal = normal_event(date);
  const auto with_normal = [&](const std::string& name, const std::string& body, bool may_fail = false) {
    feeds.push_back({name, calendar(body + normal), may_fail});
  };
  with_normal("a title and a UID in Latin-1",
              event(std::format("UID:caf\xE9\r\nSUMMARY:Caf\xE9 meeting\r\nDTSTART:{}T090000\r\n", ymd)));
  static constexpr char kNul[] = "UID:nul\r\nSUMMARY:a\0b\r\n";
  with_normal("a NUL byte in a title",
              event(std::string(kNul, sizeof kNul - 1) + std::format("DTSTART:{}T090000\r\n", ymd)));
  with_normal("a line of 9 MB", event(std::format("UID:attached\r\nDTSTART:{}T090000\r\n", ymd) +
                                      "ATTACH;ENCODING=BASE64;VALUE=BINARY:" + std::string(9'000'000, 'A') + "\r\n"));
  std::string zoned =
      "BEGIN:VTIMEZONE\r\nTZID:Faulting\r\nBEGIN:STANDARD\r\nDTSTART:20240101T031349\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYWEEKNO=-53\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  for (int i = 0; i < 6; ++i)
    zoned += event(std::format("UID:zoned-{}\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Faulting:{}T{:02}0000\r\n", i, ymd, 6 + i));
  with_normal("a faulting zone of the feed's own, named by six events", zoned);
  with_normal("a UID of 700 KiB in 96 occurrence ids",
              event("UID:" + std::string(700 * 1024, 'u') +
                    std::format("\r\nDTSTART:{}T000000\r\nRRULE:FREQ=MINUTELY;INTERVAL=15\r\n", ymd)));
  std::string exdates;
  for (int d = 1; d <= 720; ++d) exdates += std::format("{}{:%Y%m%d}T090000", d > 1 ? "," : "", sys_days{date} + days{d});
  with_normal("720 warnings quoting a 100 KiB TZID",
              event(std::format("UID:excluded\r\nDTSTART:{}T090000\r\nRRULE:FREQ=DAILY\r\nEXDATE;TZID={}:{}\r\n", ymd,
                                std::string(100 * 1024, 'z'), exdates)));
  std::string titles;
  for (int i = 0; i < 9; ++i)
    titles += event(std::format("UID:titled-{}\r\nSUMMARY:{}\r\nDTSTART:{}T000000\r\nRRULE:FREQ=MINUTELY\r\n", i,
                                std::string(1024 * 1024, char('a' + i)), ymd));
  with_normal("nine titles of 1 MiB in 100 occurrences each", titles);
  with_normal("a title of 9 MiB in 100 occurrences",
              event(std::format("UID:titled\r\nSUMMARY:{}\r\nDTSTART:{}T000000\r\nRRULE:FREQ=MINUTELY\r\n",
                                std::string(9 * 1024 * 1024, 't'), ymd)));
  with_normal("rules finer than daily with an INTERVAL and BY parts, an INTERVAL given twice",
              event(std::format("UID:fine-1\r\nDTSTART:{}\r\nRRULE:FREQ=MINUTELY;INTERVAL=7;BYHOUR=4,14\r\n",
                                utc(day - days{3000} + minutes{495}))) +
                  event(std::format("UID:fine-2\r\nDTSTART:{}\r\nRRULE:FREQ=MINUTELY;BYMINUTE=45,40;INTERVAL=20\r\n",
                                    utc(day - days{4000}))) +
                  event(std::format("UID:twice\r\nDTSTART:{}\r\nRRULE:FREQ=DAILY;INTERVAL=1;INTERVAL=65537\r\n",
                                    utc(day - days{10}))));
  std::string slow;
  for (int i = 0; i < 30; ++i)
    slow += event(std::format("UID:slow-{}\r\nDTSTART:{}\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30;COUNT=5\r\n", i,
                              utc(day - minutes{299'000})));
  with_normal("thirty events of a third of a second each", slow, true);
  std::string minutely;
  minutely.reserve(40'000 * 80);
  for (int i = 0; i < 40'000; ++i)
    minutely += event(std::format("UID:m{}\r\nDTSTART:{}T000000\r\nRRULE:FREQ=MINUTELY\r\n", i, ymd));
  with_normal("40,000 minutely events", minutely, true);
}

}  // namespace hostile_detail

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
  around_the_reader(date, feeds);
  return feeds;
}

// Feeds whose days would each take the program many megabytes were every occurrence kept, each
// with the normal event: a Latin-1 title of 300 KiB (900 KiB made UTF-8) in 100 occurrences;
// 150 events whose UIDs of 6 KB go into each of 96 occurrence ids; 70 events of 10 KB titles in
// 100 occurrences. Their rules run every day from `date` on.
inline std::vector<HostileFeed> large_answer_feeds(std::chrono::year_month_day date) {
  using namespace hostile_detail;
  const std::string ymd = std::format("{:%Y%m%d}", std::chrono::sys_days{date});
  const std::string normal = normal_event(date);
  std::vector<HostileFeed> feeds;
  feeds.push_back({"a Latin-1 title of 300 KiB in 100 occurrences",
                   calendar(event(std::format("UID:latin\r\nSUMMARY:{}\r\nDTSTART:{}T000000\r\nRRULE:FREQ=MINUTELY\r\n",
                                              std::string(300 * 1024, '\xE9'), ymd)) +
                            normal)});
  std::string ids;
  for (int i = 0; i < 150; ++i)
    ids += event(std::format("UID:{}-{}\r\nSUMMARY:Long ids\r\nDTSTART:{}T000000\r\nRRULE:FREQ=MINUTELY;INTERVAL=15\r\n",
                             i, std::string(6000, 'i'), ymd));
  feeds.push_back({"150 events of 6 KB UIDs in 96 occurrence ids", calendar(ids + normal)});
  std::string titles;
  for (int i = 0; i < 70; ++i)
    titles += event(std::format("UID:titled-{}\r\nSUMMARY:{}\r\nDTSTART:{}T000000\r\nRRULE:FREQ=MINUTELY\r\n", i,
                                std::string(10 * 1024, char('a' + i % 26)), ymd));
  feeds.push_back({"70 events of 10 KB titles in 100 occurrences", calendar(titles + normal)});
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
