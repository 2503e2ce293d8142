// No rule of a feed can hold the reader: rules that never or seldom match and counted rules from
// long ago map their day beside a normal event (libical's iterator searched to the rule's end, or
// to the 26th century, in one call), and the iterator bounded to the day gives exactly what the
// unbounded one gives; a monthly or yearly rule found never to match (libical searched to the
// year 20000 as it made the iterator) ends as libical ends it. A feed's own zones:
// ics_own_zones_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <format>
#include <string>
#include <vector>

#include "calendar/ics.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/feed_fixtures.hpp"
#include "tests/support/ics_feed_text.hpp"
#include "tests/support/random_rules.hpp"

namespace {

using namespace calendar_test;

// A meeting on the day, which every reading of the day must keep.
std::string normal_event(const char* date) {
  std::string compact(date);
  std::erase(compact, '-');
  return ics_vevent(std::format("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:{}T120000Z\r\nDTEND:{}T130000Z\r\n",
                                   compact, compact));
}

struct HostileRuleCase {
  const char* name;
  std::string lines;
  const char* date;
  std::size_t count;
  const char* first = "";
  const char* last = "";
  const char* warning = "";
};

std::vector<HostileRuleCase> hostile_rule_cases() {
  return {
      {"minutely, a day that never comes", "DTSTART:19700101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=30\r\n",
       "2025-03-10", 0},
      {"minutely, 29 February on a Monday",
       "DTSTART:19700101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO\r\n", "2016-02-29", 100,
       "2016-02-29T00:00:00Z", "2016-02-29T01:39:00Z", "ICS event h: occurrence expansion hit the 100 cap"},
      {"minutely, a Monday that is not 29 February",
       "DTSTART:19700101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO\r\n", "2025-03-10", 0},
      {"hourly, a day that never comes", "DTSTART:19700101T000000Z\r\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30\r\n",
       "2025-03-10", 0},
      {"every 7 seconds on 29 February that is a Monday, stepping from 1970",
       "DTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY;INTERVAL=7;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO\r\n",
       "2016-02-29", 100, "2016-02-29T00:00:04Z", "2016-02-29T00:11:37Z",
       "ICS event h: occurrence expansion hit the 100 cap"},
      {"secondly, a day that never comes", "DTSTART:19700101T000000Z\r\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\n",
       "2025-03-10", 0},
      {"every 5 hours from a date, a day that never comes",
       "DTSTART;VALUE=DATE:19700101\r\nRRULE:FREQ=HOURLY;INTERVAL=5;BYMONTH=4;BYMONTHDAY=31\r\n", "2025-03-10", 0},
      {"secondly from a date, a day that never comes",
       "DTSTART;VALUE=DATE:19700101\r\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30\r\n", "2025-03-10", 0},
      {"daily, 29 February on a Monday",
       "DTSTART:19700101T090000Z\r\nRRULE:FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO\r\n", "2044-02-29", 1,
       "2044-02-29T09:00:00Z", "2044-02-29T09:00:00Z"},
      // Counted from 1970 in minutes: more than 300,000 before the day, so it cannot be read.
      {"counted minutely from long ago",
       "DTSTART:19700101T000000Z\r\nRRULE:FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO;COUNT=5\r\n", "2016-02-29", 0,
       "", "", "ICS event h: bad recurrence rule: counted from too long before the day"},
      // Within a million minutes the count runs from DTSTART (a Saturday) and ends on the day.
      {"counted minutely, ending on the day", "DTSTART:20250308T000000Z\r\nRRULE:FREQ=MINUTELY;BYDAY=MO;COUNT=50\r\n",
       "2025-03-10", 50, "2025-03-10T00:00:00Z", "2025-03-10T00:49:00Z"},
      {"counted hourly from 1995, a day that never comes",
       "DTSTART:19950101T000000Z\r\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30;COUNT=3\r\n", "2025-03-10", 0},
      {"counted hourly from 1970", "DTSTART:19700101T000000Z\r\nRRULE:FREQ=HOURLY;BYMONTH=2;BYMONTHDAY=30;COUNT=3\r\n",
       "2025-03-10", 0, "", "", "ICS event h: bad recurrence rule: counted from too long before the day"},
  };
}

std::string hostile_rule_feed(const HostileRuleCase& c) {
  return ics_feed_text(ics_vevent("UID:h\r\n" + c.lines) + normal_event(c.date));
}

// Each rule is read for its day beside a normal event: the day holds the normal event and the
// rule's occurrences (how many, the first and the last), and the log the warning named.
TEST(IcsHostileRules, MapTheirDayBesideANormalEvent) {
  ScopedTz tz("UTC");
  for (const auto& c : hostile_rule_cases()) {
    const IcsReading reading = read_ics_day(hostile_rule_feed(c), day(c.date));
    std::vector<std::string> rule;
    bool normal = false;
    for (const auto& e : reading.events) {
      if (e.starts_with("normal ")) normal = true;
      if (e.starts_with("h/")) rule.push_back(e.substr(e.find(' ') + 1, e.find(' ', e.find(' ') + 1) - e.find(' ') - 1));
    }
    EXPECT_TRUE(normal) << c.name << "\n" << reading.log;
    ASSERT_EQ(rule.size(), c.count) << c.name << "\n" << reading.log;
    if (c.count) {
      EXPECT_EQ(rule.front(), c.first) << c.name;
      EXPECT_EQ(rule.back(), c.last) << c.name;
    }
    if (*c.warning)
      EXPECT_NE(reading.log.find(c.warning), std::string::npos) << c.name << ": " << reading.log;
    else
      EXPECT_EQ(reading.log, "") << c.name;
  }
}

// Monthly and yearly rules that never give a day, and near-misses that give one once in years,
// each read for its day beside a normal event. Before its iterator gives anything, libical looks
// for the first period (month or year) that holds a day, up to the year 20000: up to a second and
// a half for a rule that never matches, which then cannot be read ("validate RRULE against
// DTSTART"), or, when only DTSTART's own month outside BYMONTH holds days, gives nothing.
struct NeverCase {
  const char* name;
  const char* dtstart;
  const char* rule;
  const char* date;
  std::size_t count;
  const char* first = "";
  const char* warning = "";
};
const char* const kRefused = "ICS event h: bad recurrence rule: validate RRULE against DTSTART";
const std::vector<NeverCase> kNeverCases = {
    {"the second Wednesday on the 6th, the 30th last or the last day", "20240509T090000Z",
     "FREQ=MONTHLY;BYMONTHDAY=-30,6,-1;BYDAY=2WE", "2025-03-10", 0, "", kRefused},
    {"the seventh of one day a month", "20200131T090000Z", "FREQ=MONTHLY;BYMONTHDAY=-1;BYSETPOS=7", "2025-03-10", 0,
     "", kRefused},
    {"the sixth Monday of a month", "20240101T090000Z", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=-6", "2025-03-10", 0, "",
     kRefused},
    // A negative BYSETPOS counts back from the values that gave the days: three here, for two
    // days.
    {"the last of the 1st, the 1st and the 2nd", "20240101T090000Z", "FREQ=MONTHLY;BYMONTHDAY=1,1,2;BYSETPOS=-1",
     "2025-03-10", 0, "", kRefused},
    // BYSETPOS counts days, whatever the hours of each.
    {"the second of one day's two hours", "20240101T090000Z", "FREQ=MONTHLY;BYMONTHDAY=1;BYHOUR=9,10;BYSETPOS=2",
     "2025-03-10", 0, "", kRefused},
    {"30 February, yearly", "20240101T090000Z", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "2025-03-10", 0, "",
     kRefused},
    // Every fourth year from a year after a leap year is never a leap year.
    {"29 February every 48 months from 2021", "20210201T090000Z", "FREQ=MONTHLY;INTERVAL=48;BYMONTHDAY=29",
     "2025-03-10", 0, "", kRefused},
    {"the 366th day every fourth year from 2021", "20210101T090000Z", "FREQ=YEARLY;INTERVAL=4;BYYEARDAY=366",
     "2025-03-10", 0, "", kRefused},
    // DTSTART's own month has the day, but BYMONTH leaves it out: nothing, and no warning.
    {"30 February, monthly from January", "20240130T090000Z", "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=30", "2025-03-10", 0},
    {"March every 12 months from January", "20240110T090000Z", "FREQ=MONTHLY;INTERVAL=12;BYMONTH=3", "2025-03-10", 0},
    // Near-misses: they match, seldom.
    {"Monday 29 February, yearly", "20200101T090000Z", "FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", "2044-02-29",
     1, "2044-02-29T09:00:00Z"},
    {"Monday 29 February, monthly", "20200101T090000Z", "FREQ=MONTHLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", "2044-02-29",
     1, "2044-02-29T09:00:00Z"},
    {"Monday 29 February every third year", "20210110T090000Z",
     "FREQ=YEARLY;INTERVAL=3;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", "2072-02-29", 1, "2072-02-29T09:00:00Z"},
    {"29 February every 48 months from 2020", "20200229T090000Z", "FREQ=MONTHLY;INTERVAL=48;BYMONTHDAY=29",
     "2024-02-29", 1, "2024-02-29T09:00:00Z"},
    {"the fifth Monday of a month", "20240101T090000Z", "FREQ=MONTHLY;BYDAY=MO;BYSETPOS=5", "2025-03-31", 1,
     "2025-03-31T09:00:00Z"},
    {"the 366th day", "20210101T090000Z", "FREQ=YEARLY;BYYEARDAY=366", "2024-12-31", 1, "2024-12-31T09:00:00Z"},
    {"the first of one day's two hours", "20240101T090000Z", "FREQ=MONTHLY;BYMONTHDAY=10;BYHOUR=9,10;BYSETPOS=1",
     "2025-03-10", 2, "2025-03-10T09:00:00Z"},
    {"the third last of the 9th, the 9th and the 10th", "20240101T090000Z",
     "FREQ=MONTHLY;BYMONTHDAY=9,9,10;BYSETPOS=-3", "2025-03-09", 1, "2025-03-09T09:00:00Z"},
};

std::string never_event(const NeverCase& c, const std::string& uid) {
  return ics_vevent(std::format("UID:{}\r\nDTSTART:{}\r\nRRULE:{}\r\n", uid, c.dtstart, c.rule));
}

const nimbrel::testing::FeedFixtures kBoundedFeeds([] {
  std::vector<nimbrel::testing::FeedFixture> feeds;
  for (const auto& c : hostile_rule_cases())
    feeds.push_back({std::string("hostile rule: ") + c.name, hostile_rule_feed(c)});
  for (const auto& c : kNeverCases)
    feeds.push_back(
        {std::string("never matching: ") + c.name, ics_feed_text(never_event(c, "h") + normal_event(c.date))});
  return feeds;
});

// Each is read with the check and without it (libical alone): both give what libical gives.
TEST(IcsNeverMatching, RulesMapTheirDayBesideANormalEvent) {
  ScopedTz tz("UTC");
  for (const auto& c : kNeverCases)
    for (const bool check : {true, false}) {
      const auto name = std::format("{} ({})", c.name, check ? "checked" : "libical alone");
      const IcsReading reading = read_ics_day(ics_feed_text(never_event(c, "h") + normal_event(c.date)), day(c.date),
                                           {.cycle_check = check});
      std::vector<std::string> starts;
      bool normal = false;
      for (const auto& e : reading.events) {
        if (e.starts_with("normal ")) normal = true;
        if (e.starts_with("h/")) starts.push_back(e.substr(e.find(' ') + 1, 20));
      }
      EXPECT_TRUE(normal) << name << "\n" << reading.log;
      ASSERT_EQ(starts.size(), c.count) << name << "\n" << reading.log;
      if (c.count) {
        EXPECT_EQ(starts.front(), c.first) << name;
      }
      EXPECT_EQ(reading.log, *c.warning ? std::string(c.warning) + "\n" : "") << name;
    }
}

// Many such rules in one feed: each cost libical up to a second and a half, and the reading's
// processor time ran out before the meeting after them was read.
TEST(IcsNeverMatching, ManyInOneFeedLeaveTheMeetingIn) {
  ScopedTz tz("UTC");
  std::string body;
  std::size_t rules = 0;
  for (int copy = 0; copy < 5; ++copy)
    for (const auto& c : kNeverCases)
      if (c.count == 0) body += never_event(c, std::format("never-{}", rules++));
  const IcsReading reading = read_ics_day(ics_feed_text(body + normal_event("2025-03-10")), day("2025-03-10"));
  EXPECT_EQ(reading.events, std::vector<std::string>{"normal 2025-03-10T12:00:00Z 2025-03-10T13:00:00Z"});
}

// Monthly and yearly rules around their day, whose BY parts name few days, read with the check
// and without it (libical's iterator deciding alone): the same events and the same warnings. A
// rule wrongly found never matching loses its occurrences here, or gains or loses the warning.
// One that never matches costs libical up to a second and a half: a small sample.
TEST(IcsNeverMatching, SkipsOnlyWhatLibicalNeverExpands) {
  nimbrel::testing::RandomRules rules(20250311);
  const int count = 150;
  int refused = 0, with_events = 0;
  for (int i = 0; i < count; ++i) {
    const auto made = rules.next_sparse();
    ScopedTz tz(i % 2 ? "Europe/Berlin" : "America/New_York");
    const std::string text = ics_feed_text(ics_vevent("UID:r\r\n" + made.lines));
    const IcsReading checked = read_ics_day(text, made.date);
    const IcsReading unchecked = read_ics_day(text, made.date, {.cycle_check = false});
    const auto where = std::format("{} on {:%F}", made.lines, std::chrono::sys_days{made.date});
    EXPECT_EQ(checked.events, unchecked.events) << where;
    EXPECT_EQ(checked.log, unchecked.log) << where;
    if (unchecked.log.find("validate RRULE against DTSTART") != std::string::npos) ++refused;
    if (!unchecked.events.empty()) ++with_events;
  }
  EXPECT_GT(refused, count / 10);
  EXPECT_GT(with_events, count / 10);
}

// Random rules of every FREQ with random BY parts, each cheap enough to run unbounded, read
// for their day both ways (every rule through libical's iterator): the same events and the
// same warnings. A wrong start or end of the bounded walk loses or adds occurrences here.
TEST(IcsBoundedIterator, GivesWhatTheUnboundedIteratorGives) {
  nimbrel::testing::RandomRules rules(20250310);
  std::size_t compared = 0, skipped = 0, with_events = 0;
  for (int i = 0; i < 1000; ++i) {
    const auto made = rules.next(nimbrel::testing::RuleCost::Unbounded);
    ScopedTz tz(i % 2 ? "Europe/Berlin" : "America/New_York");
    const std::string text = ics_feed_text(ics_vevent("UID:r\r\n" + made.lines));
    const IcsReading bounded = read_ics_day(text, made.date, {.wall_arithmetic = false});
    const IcsReading unbounded = read_ics_day(text, made.date, {.wall_arithmetic = false, .bounded_iterator = false});
    // Unbounded, a rule stepping from DTSTART may run out of steps before the day.
    if (unbounded.log.find("step cap") != std::string::npos) {
      ++skipped;
      continue;
    }
    ++compared;
    if (!unbounded.events.empty()) ++with_events;
    const auto where = std::format("{} on {:%F}", made.lines, std::chrono::sys_days{made.date});
    EXPECT_EQ(bounded.events, unbounded.events) << where;
    EXPECT_EQ(bounded.log, unbounded.log) << where;
  }
  EXPECT_LT(skipped, compared / 10);
  EXPECT_GT(with_events, compared / 4);
}

}  // namespace
