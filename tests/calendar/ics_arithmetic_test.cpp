// Rules of FREQ (SECONDLY to WEEKLY), INTERVAL and COUNT or UNTIL alone are expanded by
// arithmetic on wall time; every other rule by libical's iterator. Both must give the same
// events, warnings included: each case is read once each way (MapLimits::wall_arithmetic) and
// the two answers compared, in zones east and west of UTC, on both clock-change days of
// Europe/Berlin and America/New_York, before DTSTART and after a series' last instance.
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <string>
#include <vector>

#include "calendar/ics.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/feed_fixtures.hpp"

namespace {

using namespace calendar_test;

std::string arithmetic_feed(const std::string& lines) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\nBEGIN:VEVENT\r\nUID:e\r\n" + lines +
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

struct Answer {
  std::vector<std::string> events;
  std::string log;
};

Answer read_day(const std::string& text, const char* date, bool arithmetic) {
  nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
  auto events = ics::map_events(text, day(date), ics::MapLimits{.wall_arithmetic = arithmetic});
  Answer answer;
  if (!events) {
    answer.log = events.error().describe();
    return answer;
  }
  for (const auto& e : *events)
    answer.events.push_back(e.id + " " + format_rfc3339(e.start) + " " + format_rfc3339(e.end) +
                            (e.all_day ? " all-day" : ""));
  answer.log = log.text();
  return answer;
}

// A rule and how many days before each window its DTSTART lies (close enough for libical's
// iterator, which steps from DTSTART for a finer than daily INTERVAL, to stay under its cap).
struct RuleCase {
  std::string rule;
  int days_before;
};

// Reads every combination both ways and compares; returns how many of the days had events,
// so that a table whose days are all empty is noticed. Each start is a format whose {} is
// DTSTART's date; each rule is read with DTSTART its days before the window, on the window's
// day, and the day after it.
std::size_t compare_all(const char* tz, const std::vector<std::string>& starts, const std::vector<RuleCase>& rules,
                        const std::vector<const char*>& dates) {
  ScopedTz zone(tz);
  std::size_t with_events = 0;
  for (const auto& start : starts)
    for (const auto& rule : rules)
      for (const char* date : dates)
        for (const int before : {rule.days_before, 0, -1}) {
          const auto first = std::chrono::sys_days{day(date)} - std::chrono::days{before};
          const std::string date_text = std::format("{:%Y%m%d}", first);
          const std::string dtstart = std::vformat(start, std::make_format_args(date_text));
          const std::string text = arithmetic_feed(dtstart + "RRULE:" + rule.rule + "\r\n");
          const Answer arithmetic = read_day(text, date, true);
          const Answer iterator = read_day(text, date, false);
          const auto where = std::format("{}, {}{}, {}", tz, dtstart, rule.rule, date);
          EXPECT_EQ(arithmetic.events, iterator.events) << where;
          EXPECT_EQ(arithmetic.log, iterator.log) << where;
          if (!iterator.events.empty()) ++with_events;
        }
  return with_events;
}

// Both clock-change days of both zones.
const std::vector<const char*> kDates = {"2025-03-09", "2025-03-30", "2025-10-26", "2025-11-02"};

// Counted rules, and bounded ones (each UNTIL falls on one of the days), some of which end
// before the window.
const std::vector<RuleCase> kTimedRules = {
    {"FREQ=SECONDLY;INTERVAL=7;COUNT=30000000", 1},
    {"FREQ=SECONDLY;INTERVAL=7;COUNT=5000", 1},
    {"FREQ=SECONDLY;INTERVAL=59;UNTIL=20251026T020000Z", 2},
    {"FREQ=MINUTELY;INTERVAL=5", 40},
    {"FREQ=MINUTELY;INTERVAL=13;COUNT=1000000", 50},
    {"FREQ=MINUTELY;INTERVAL=45;UNTIL=20251102T063000Z", 50},
    {"FREQ=MINUTELY;COUNT=100000", 300},
    {"FREQ=HOURLY", 400},
    {"FREQ=HOURLY;INTERVAL=5;COUNT=2000", 300},
    {"FREQ=HOURLY;INTERVAL=5;COUNT=20", 30},
    {"FREQ=HOURLY;INTERVAL=7;UNTIL=20250330T013000Z", 60},
    {"FREQ=HOURLY;INTERVAL=3;UNTIL=20251026T023000", 60},
    {"FREQ=DAILY", 400},
    {"FREQ=DAILY;COUNT=5", 30},
    {"FREQ=DAILY;INTERVAL=3;COUNT=200", 300},
    {"FREQ=DAILY;INTERVAL=2;UNTIL=20251102T070000Z", 300},
    {"FREQ=DAILY;UNTIL=20250330T023000", 300},
    {"FREQ=WEEKLY", 400},
    {"FREQ=WEEKLY;INTERVAL=2;COUNT=30", 300},
    {"FREQ=WEEKLY;INTERVAL=3;UNTIL=20251026T010000Z", 300},
    {"INTERVAL=4;FREQ=DAILY", 300},
};

// DTSTARTs at 02:30 wall time (in the skipped hour of both zones' spring days and the repeated
// hour of their autumn days), in UTC, in zones east and west of UTC, and floating.
const std::vector<std::string> kTimedStarts = {
    "DTSTART:{}T023017Z\r\nDURATION:PT90M\r\n",
    "DTSTART;TZID=Europe/Berlin:{}T023000\r\nDURATION:PT30M\r\n",
    "DTSTART;TZID=America/New_York:{}T023000\r\nDURATION:PT25H\r\n",
    "DTSTART;TZID=Asia/Kolkata:{}T233000\r\n",
    "DTSTART:{}T023000\r\nDURATION:PT10M\r\n",
};

// Each timed start with each rule, DTSTART on 1 March 2025.
const nimbrel::testing::FeedFixtures kArithmeticFeeds([] {
  std::vector<nimbrel::testing::FeedFixture> feeds;
  const std::string date = "20250301";
  for (const auto& start : kTimedStarts)
    for (const auto& rule : kTimedRules) {
      const std::string dtstart = std::vformat(start, std::make_format_args(date));
      feeds.push_back({dtstart + rule.rule, arithmetic_feed(dtstart + "RRULE:" + rule.rule + "\r\n")});
    }
  return feeds;
});

TEST(IcsWallArithmetic, TimedStartsEast) {
  EXPECT_GT(compare_all("Europe/Berlin", kTimedStarts, kTimedRules, kDates), 200u);
}

TEST(IcsWallArithmetic, TimedStartsWest) {
  EXPECT_GT(compare_all("America/New_York", kTimedStarts, kTimedRules, kDates), 200u);
}

TEST(IcsWallArithmetic, DateStarts) {
  const std::vector<std::string> starts = {
      "DTSTART;VALUE=DATE:{}\r\n",
      "DTSTART;VALUE=DATE:{}\r\nDURATION:P2D\r\n",
      "DTSTART;VALUE=DATE:{}\r\nDURATION:PT36H\r\n",
  };
  const std::vector<RuleCase> rules = {
      {"FREQ=DAILY", 400},
      {"FREQ=DAILY;COUNT=5", 30},
      {"FREQ=DAILY;INTERVAL=4;COUNT=100", 300},
      {"FREQ=DAILY;UNTIL=20251026", 300},
      {"FREQ=DAILY;INTERVAL=2;UNTIL=20251102T040000Z", 300},
      {"FREQ=WEEKLY", 400},
      {"FREQ=WEEKLY;INTERVAL=2;UNTIL=20251103", 300},
      {"FREQ=WEEKLY;INTERVAL=3;COUNT=40", 300},
      {"FREQ=HOURLY", 30},  // a date series finer than daily is libical's either way
  };
  for (const char* tz : {"Europe/Berlin", "America/New_York"})
    EXPECT_GT(compare_all(tz, starts, rules, kDates), 40u) << tz;
}

// The instances near the end of the range the program represents (2262-04-09).
TEST(IcsWallArithmetic, EndOfTheRange) {
  const std::vector<std::string> starts = {"DTSTART:{}T200000Z\r\n", "DTSTART;TZID=America/New_York:{}T120000\r\n"};
  const std::vector<RuleCase> rules = {{"FREQ=MINUTELY;INTERVAL=11", 20},
                                       {"FREQ=HOURLY;INTERVAL=2;COUNT=9000000", 90},
                                       {"FREQ=DAILY", 90},
                                       {"FREQ=WEEKLY;COUNT=1000", 90}};
  EXPECT_GT(compare_all("UTC", starts, rules, {"2262-04-08", "2262-04-09"}), 4u);
}

// RFC 5545 3.3.10: a rule's instances are DTSTART plus whole multiples of its INTERVAL on
// every day read (libical's iterator, started at the day, counted the INTERVAL from there), and
// a secondly rule read from the middle of a day keeps every instance of the day.
TEST(IcsIntervalAlignment, FinerThanDaily) {
  struct Case {
    const char* lines;
    std::size_t count;
    const char* first;
    const char* last;
  };
  const Case cases[] = {
      {"DTSTART:20250301T090200Z\r\nRRULE:FREQ=MINUTELY;INTERVAL=5;COUNT=100000\r\n", 100, "2025-03-10T00:02:00Z",
       "2025-03-10T08:17:00Z"},
      {"DTSTART:20250301T090200Z\r\nRRULE:FREQ=MINUTELY;INTERVAL=5;BYHOUR=9\r\n", 12, "2025-03-10T09:02:00Z",
       "2025-03-10T09:57:00Z"},
      {"DTSTART:20250301T023000Z\r\nRRULE:FREQ=HOURLY;INTERVAL=5;BYMINUTE=30\r\n", 5, "2025-03-10T01:30:00Z",
       "2025-03-10T21:30:00Z"},
      {"DTSTART:20250309T230000Z\r\nRRULE:FREQ=SECONDLY;BYMINUTE=0,30;BYSECOND=0\r\n", 48, "2025-03-10T00:00:00Z",
       "2025-03-10T23:30:00Z"},
  };
  ScopedTz tz("UTC");
  for (const auto& c : cases)
    for (const bool arithmetic : {true, false}) {
      const Answer answer = read_day(arithmetic_feed(c.lines), "2025-03-10", arithmetic);
      ASSERT_EQ(answer.events.size(), c.count) << c.lines << answer.log;
      EXPECT_NE(answer.events.front().find(std::string(" ") + c.first + " "), std::string::npos)
          << c.lines << answer.events.front();
      EXPECT_NE(answer.events.back().find(std::string(" ") + c.last + " "), std::string::npos)
          << c.lines << answer.events.back();
    }
}

}  // namespace
