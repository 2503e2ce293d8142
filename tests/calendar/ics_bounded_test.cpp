// No rule or zone of a feed can hold the reader: rules that never or seldom match, counted
// rules from long ago and zones that change every hour map their day beside a normal event
// (libical's iterator searched to the rule's end, or to the 26th century, in one call), and the
// iterator bounded to the day gives exactly what the unbounded one gives; a monthly or yearly
// rule found never to match (libical searched to the year 20000 as it made the iterator) ends as
// libical ends it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <format>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <libical/ical.h>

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

// A UTC offset as TZOFFSETFROM and TZOFFSETTO write it.
std::string offset_text(int minutes) {
  return std::format("{}{:02}{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
}

// What libical used plainly makes of a feed's own zones "Z0", "Z1", …, each named by the meeting
// "m-<n>" at 09:00 on 10 March 2025: the changes icaltimezone_expand_vtimezone lists for all of
// them up to 2267 (as a conversion in 2262 works them out), and each meeting as read_ics_day shows
// it, placed by libical's own conversion.
struct LibicalZones {
  std::uint64_t listed = 0;
  std::vector<std::string> meetings;
};
LibicalZones libical_zones(const std::string& text, int count) {
  icalcomponent* calendar = icalparser_parse_string(text.c_str());
  EXPECT_NE(calendar, nullptr);
  LibicalZones out;
  if (!calendar) return out;
  for (int z = 0; z < count; ++z) {
    icaltimezone* zone = icalcomponent_get_timezone(calendar, std::format("Z{}", z).c_str());
    EXPECT_NE(zone, nullptr) << z;
    if (!zone) continue;
    icalcomponent* vtimezone = icaltimezone_get_component(zone);
    for (icalcomponent* o = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT); o;
         o = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
      icalarray* changes = icalarray_new(1, 256);  // counted only: a byte of each is kept
      icaltimezone_expand_vtimezone(o, 2267, changes);
      out.listed += changes->num_elements;
      icalarray_free(changes);
    }
    const std::chrono::sys_seconds at{
        std::chrono::seconds{icaltime_as_timet_with_zone(icaltime_from_string("20250310T090000"), zone)}};
    out.meetings.push_back(std::format("m-{0} {1:%FT%TZ} {1:%FT%TZ}", z, at));
  }
  icalcomponent_free(calendar);
  return out;
}

// A feed of `count` own zones made at random, "Z0", "Z1", …, each named by the meeting "m-<n>" at
// 09:00 on 10 March 2025 (as libical_zones reads them): each of up to `most_observances`
// observances of a zone, STANDARD and DAYLIGHT in turn, changes between a standard offset (09:00
// there falls on the day in UTC) and an hour more, its TZOFFSETFROM and TZOFFSETTO lines given to
// `observance`, which writes the rest of it.
std::string random_zones_feed(int count, const std::function<int(int, int)>& uniform, int most_observances,
                              const std::function<std::string(bool summer, const std::string& offsets)>& observance) {
  std::string zones, meetings;
  for (int z = 0; z < count; ++z) {
    const int standard = uniform(-12, 8) * 60;
    zones += std::format("BEGIN:VTIMEZONE\r\nTZID:Z{}\r\n", z);
    for (int o = uniform(1, most_observances); o > 0; --o) {
      const bool summer = o % 2 == 0;
      const char* kind = summer ? "DAYLIGHT" : "STANDARD";
      const std::string offsets =
          std::format("TZOFFSETFROM:{}\r\nTZOFFSETTO:{}\r\n", offset_text(summer ? standard : standard + 60),
                      offset_text(summer ? standard + 60 : standard));
      zones += std::format("BEGIN:{0}\r\n{1}END:{0}\r\n", kind, observance(summer, offsets));
    }
    zones += "END:VTIMEZONE\r\n";
    meetings += ics_vevent(std::format("UID:m-{0}\r\nDTSTART;TZID=Z{0}:20250310T090000\r\n", z));
  }
  return ics_feed_text(zones + meetings);
}

// A feed's own zone is refused (its TZID read as local time, with the warning) when its
// observances together can change it more than 52 times a year: a yearly rule counts once, a
// monthly one 12, a weekly one 53 and a daily one 366 times, each times the number of values of
// each of its BY parts, where a BYDAY weekday without an ordinal is every such day of the month
// (up to 5) or, in a yearly rule without BYMONTH, of the year (up to 53). The zone's offsets are
// +02:00 before and after every change, so that a zone read as its own puts the meeting at 10:00
// UTC.
TEST(IcsHostileZones, ZonesOfManyChangesAreRefused) {
  struct Case {
    const char* name;
    std::vector<const char*> rules;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"every hour of the day", {"FREQ=DAILY;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23"}, true},
      {"every minute of some hours",
       {"FREQ=DAILY;BYHOUR=1,13;BYMINUTE=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,"
        "29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59"},
       true},
      {"weekly", {"FREQ=WEEKLY;BYDAY=SU"}, true},
      {"five Sundays a month", {"FREQ=MONTHLY;BYDAY=1SU,2SU,3SU,4SU,-1SU"}, true},
      {"finer than daily", {"FREQ=HOURLY;BYMONTH=3"}, true},
      {"two observances, 48 and 12", {"FREQ=MONTHLY;BYDAY=1SU,2SU,3SU,-1SU", "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12"},
       true},
      {"two observances, 36 and 12", {"FREQ=MONTHLY;BYDAY=1SU,2SU,-1SU", "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12"},
       false},
      {"the usual pair", {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"}, false},
      {"seven candidate days", {"FREQ=YEARLY;BYMONTH=10;BYDAY=SU;BYMONTHDAY=25,26,27,28,29,30,31"}, false},
      {"every Sunday of the year", {"FREQ=YEARLY;BYDAY=SU"}, true},
      {"every day of the year", {"FREQ=YEARLY;BYDAY=MO,TU,WE,TH,FR,SA,SU"}, true},
      {"every Sunday of the month", {"FREQ=MONTHLY;BYDAY=SU"}, true},
      {"every Sunday and Monday of the month", {"FREQ=MONTHLY;BYDAY=SU,MO"}, true},
      {"every Sunday of October", {"FREQ=YEARLY;BYMONTH=10;BYDAY=SU"}, false},
  };
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Own\r\n";
    for (const char* rule : c.rules)
      zone += std::format("BEGIN:STANDARD\r\nDTSTART:20200101T000000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\n"
                          "RRULE:{}\r\nEND:STANDARD\r\n",
                          rule);
    zone += "END:VTIMEZONE\r\n";
    const IcsReading reading = read_ics_day(
        ics_feed_text(zone + ics_vevent("UID:z\r\nDTSTART;TZID=Own:20250310T120000\r\n") + normal_event("2025-03-10")),
        day("2025-03-10"));
    const std::vector<std::string> expected = {
        c.refused ? "z 2025-03-10T12:00:00Z 2025-03-10T12:00:00Z" : "z 2025-03-10T10:00:00Z 2025-03-10T10:00:00Z",
        "normal 2025-03-10T12:00:00Z 2025-03-10T13:00:00Z"};
    EXPECT_EQ(reading.events, expected) << c.name;
    EXPECT_EQ(reading.log.find("unknown ICS TZID Own; treating 20250310T120000 as local time") != std::string::npos,
              c.refused)
        << c.name << ": " << reading.log;
  }
}

// A feed's own zones, each named by one meeting at 09:00 on 10 March 2025 in it, read in a
// machine on UTC. Zones are charged what working them out costs: written with their history (44
// observances, yearly rules each bounded by an UNTIL, as exports of the zone database write
// them) a few changes each, so dozens fit; as desktop clients write them (two unbounded yearly
// rules from 1601) some 1,300 each, and 170 fit; a zone of 300,000 RDATE values is left out (its
// meeting read as local time after the warning) and the normal meeting kept. The expected times
// are 09:00 less each zone's offset on that day, its standard one.
TEST(IcsHostileZones, ZonesAreChargedWhatWorkingThemOutCosts) {
  constexpr int kOffsets[] = {-120, 180, -300, 330, 60, -600, 345, 0};  // minutes east of UTC
  // 22 pairs of observances, two years each from 1916: summer time from the last Sunday of March,
  // its end on the last Sunday of October; the offset after the last of them is the standard one.
  const auto historic = [&](const std::string& tzid, int standard) {
    const std::string winter = offset_text(standard), summer = offset_text(standard + 60);
    std::string zone = std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\n", tzid);
    for (int year = 1916; year < 1960; year += 2)
      zone += std::format(
          "BEGIN:DAYLIGHT\r\nDTSTART:{0}0325T020000\r\nTZOFFSETFROM:{2}\r\nTZOFFSETTO:{3}\r\n"
          "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL={1}0330T010000Z\r\nEND:DAYLIGHT\r\n"
          "BEGIN:STANDARD\r\nDTSTART:{0}1028T030000\r\nTZOFFSETFROM:{3}\r\nTZOFFSETTO:{2}\r\n"
          "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL={1}1031T010000Z\r\nEND:STANDARD\r\n",
          year, year + 1, winter, summer);
    return zone + "END:VTIMEZONE\r\n";
  };
  const auto client = [&](const std::string& tzid, int standard) {
    const std::string winter = offset_text(standard), summer = offset_text(standard + 60);
    return std::format(
        "BEGIN:VTIMEZONE\r\nTZID:{0}\r\nBEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:{2}\r\nTZOFFSETTO:{1}\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
        "TZOFFSETFROM:{1}\r\nTZOFFSETTO:{2}\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
        tzid, winter, summer);
  };
  // One observance of +05:00 with 300,000 RDATE values, an hour apart from 2000, twenty a line.
  std::string rdates = "BEGIN:VTIMEZONE\r\nTZID:Dense\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
                       "TZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\n";
  for (int line = 0; line < 15'000; ++line) {
    rdates += "RDATE:";
    for (int i = 0; i < 20; ++i)
      rdates += std::format("{}{:%Y%m%dT%H%M%S}", i ? "," : "",
                            std::chrono::sys_days{std::chrono::year{2000} / 1 / 1} + std::chrono::hours{line * 20 + i});
    rdates += "\r\n";
  }
  rdates += "END:STANDARD\r\nEND:VTIMEZONE\r\n";

  struct Case {
    std::string name;
    std::string zones;
    std::vector<std::string> tzids;
    std::vector<int> offsets;  // of the zones read as their own; none: read as local time
  };
  std::vector<Case> cases;
  for (const int count : {16, 40, 170}) {
    const bool historic_zones = count != 170;
    Case c{std::format("{} {} zones", count, historic_zones ? "historic" : "client"), "", {}, {}};
    for (int i = 0; i < count; ++i) {
      const std::string tzid = std::format("{} {}", historic_zones ? "Historic" : "Client", i);
      const int standard = kOffsets[i % std::size(kOffsets)];
      c.zones += historic_zones ? historic(tzid, standard) : client(tzid, standard);
      c.tzids.push_back(tzid);
      c.offsets.push_back(standard);
    }
    cases.push_back(std::move(c));
  }
  cases.push_back({"a zone of 300,000 RDATE values", rdates, {"Dense"}, {}});

  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    std::string meetings;
    std::vector<std::string> expected;
    for (std::size_t i = 0; i < c.tzids.size(); ++i) {
      meetings += ics_vevent(std::format("UID:m-{}\r\nDTSTART;TZID={}:20250310T090000\r\n", i, c.tzids[i]));
      const int utc = 9 * 60 - (c.offsets.empty() ? 0 : c.offsets[i]);
      const std::string at = std::format("2025-03-10T{:02}:{:02}:00Z", utc / 60, utc % 60);
      expected.push_back(std::format("m-{} {} {}", i, at, at));
    }
    expected.push_back("normal 2025-03-10T12:00:00Z 2025-03-10T13:00:00Z");
    const IcsReading reading = read_ics_day(ics_feed_text(c.zones + meetings + normal_event("2025-03-10")),
                                            day("2025-03-10"));
    // (In the order of their starts: compared as sets.)
    std::vector<std::string> events = reading.events;
    std::ranges::sort(events);
    std::ranges::sort(expected);
    EXPECT_EQ(events, expected) << c.name;
    const std::string warning = "unknown ICS TZID Dense; treating 20250310T090000 as local time\n";
    EXPECT_EQ(reading.log, c.offsets.empty() ? warning : "") << c.name;
  }
}

// Zones made at random (observances from 1600 to 2030, with a yearly rule bounded by an UNTIL, a
// COUNT or nothing, or without one; lists of RDATE values), each named by a meeting at 09:00, read
// within a small budget and compared with libical used plainly: the changes it lists for each zone
// (icaltimezone_expand_vtimezone to 2267, as a conversion in 2262 works them out) and where its
// own conversion puts each meeting. A zone's charge is those changes and at most four more an
// observance (its DTSTART, a rule's first and last years counted whole): whenever libical's
// changes and that leave room in the budget, every meeting is where libical puts it; whenever
// libical's changes alone pass it, a zone is left out (its meeting read as local time after the
// warning).
TEST(IcsHostileZones, TheChargeBoundsWhatLibicalWorksOut) {
  constexpr std::uint64_t kBudget = 3000;
  std::mt19937 rng(20261216);
  const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const nimbrel::calendar::ics::MapLimits limits{.zone_changes = kBudget};
  ScopedTz tz("UTC");
  std::size_t all_own = 0, left_out = 0;
  for (int round = 0; round < 150; ++round) {
    std::uint64_t slack = 0;
    const int count = uniform(1, 6);
    const std::string text = random_zones_feed(count, uniform, 8, [&](bool summer, const std::string& offsets) {
      const int year = uniform(1600, 2030);
      std::string o = std::format("DTSTART:{}{}T020000\r\n{}", year, summer ? "0325" : "1028", offsets);
      slack += 4;
      if (uniform(0, 4) > 1) {
        o += std::format("RRULE:FREQ=YEARLY;BYMONTH={};BYDAY=-1SU", summer ? 3 : 10);
        if (const int end = uniform(0, 2); end == 0)
          o += std::format(";UNTIL={}0101T000000Z", year + uniform(0, 120));
        else if (end == 1)
          o += std::format(";COUNT={}", uniform(1, 400));
        o += "\r\n";
      }
      for (int line = uniform(0, 2); line > 0; --line) {
        o += "RDATE:";
        for (int v = uniform(1, 40); v > 0; --v)
          o += std::format("{}{}{:02}{:02}T020000", o.back() == ':' ? "" : ",", uniform(1700, 2200), uniform(1, 12),
                           uniform(1, 28));
        o += "\r\n";
      }
      return o;
    });
    const auto [listed, expected] = libical_zones(text, count);

    const IcsReading reading = read_ics_day(text, day("2025-03-10"), limits);
    const auto where = std::format("round {}: libical lists {} changes", round, listed);
    if (listed + slack <= kBudget) {
      ++all_own;
      std::vector<std::string> events = reading.events;
      std::ranges::sort(events);
      EXPECT_EQ(events, expected) << where;
      EXPECT_EQ(reading.log, "") << where;
    } else if (listed > kBudget) {
      ++left_out;
      EXPECT_NE(reading.log.find("unknown ICS TZID Z"), std::string::npos) << where << ": " << reading.log;
    }
  }
  EXPECT_GT(all_own, 30u);
  EXPECT_GT(left_out, 30u);
}

// Zones whose changes libical lists beyond what a rule's own years and parts suggest: every
// weekday of a month without an ordinal, a DTSTART written twice (libical expands from the last),
// many rules of one observance (libical adds its DTSTART before each; 52 at most, as a zone of more
// can change more than 52 times a year). Each is read within a
// budget of one change less than libical lists for it (left out, its meeting read as local time
// after the warning) and within twice that (read as its own, where libical's conversion puts its
// meeting).
TEST(IcsHostileZones, AZoneIsChargedEveryChangeLibicalLists) {
  const auto zone = [](const std::string& observance) {
    return "BEGIN:VTIMEZONE\r\nTZID:Z0\r\nBEGIN:STANDARD\r\n" + observance +
           "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  std::string rules;
  for (int i = 0; i < 40; ++i) rules += "RRULE:FREQ=YEARLY;UNTIL=19000101T000000Z\r\n";
  const std::pair<const char*, std::string> cases[] = {
      {"every Sunday of October", zone("DTSTART:16011028T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=SU\r\n")},
      {"every Sunday of four months",
       zone("DTSTART:16011028T030000\r\nRRULE:FREQ=MONTHLY;BYMONTH=1,4,7,10;BYDAY=SU\r\n")},
      {"DTSTART in 2262, then in 1601",
       zone("DTSTART:22621028T030000\r\nDTSTART:16011028T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n")},
      {"40 rules ended before DTSTART", zone("DTSTART:20001028T030000\r\n" + rules)},
  };
  ScopedTz tz("UTC");
  for (const auto& [name, text] : cases) {
    const std::string feed = ics_feed_text(text + ics_vevent("UID:m-0\r\nDTSTART;TZID=Z0:20250310T090000\r\n"));
    const auto [listed, expected] = libical_zones(feed, 1);
    const IcsReading tight = read_ics_day(feed, day("2025-03-10"), {.zone_changes = listed - 1});
    EXPECT_EQ(tight.events, std::vector<std::string>{"m-0 2025-03-10T09:00:00Z 2025-03-10T09:00:00Z"}) << name;
    EXPECT_EQ(tight.log, "unknown ICS TZID Z0; treating 20250310T090000 as local time\n") << name;
    const IcsReading roomy = read_ics_day(feed, day("2025-03-10"), {.zone_changes = 2 * listed});
    EXPECT_EQ(roomy.events, expected) << name;
    EXPECT_EQ(roomy.log, "") << name;
  }
}

// Zones made at random with what the test above leaves out: observances from the year 1200 to
// 2400, some with a second DTSTART (libical reads the last), several RRULEs each, yearly and
// monthly rules of BYMONTH, BYDAY (every such weekday, or one with an ordinal), BYMONTHDAY and
// BYHOUR lists, ended by an UNTIL (a date or a date-time, before DTSTART or far past 2267), a
// COUNT (0 among them) or nothing, and RDATE lists of periods and of times. Read within a small
// budget against libical used plainly: whenever libical lists more changes than the budget, a
// zone is left out; a zone read as its own puts its meeting where libical's conversion puts it.
TEST(IcsHostileZones, AnyRuleIsChargedAtLeastWhatLibicalWorksOut) {
  constexpr std::uint64_t kBudget = 3000;
  std::mt19937 rng(20261217);
  const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const auto chance = [&](int percent) { return uniform(1, 100) <= percent; };
  const auto list = [&](int most, const std::function<std::string()>& value) {
    std::string out;
    for (int n = uniform(1, most); n > 0; --n) out += (out.empty() ? "" : ",") + value();
    return out;
  };
  constexpr const char* kWeekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  const auto rule = [&](int year) {
    std::string text = chance(70) ? "FREQ=YEARLY" : "FREQ=MONTHLY";
    if (chance(50)) text += ";BYMONTH=" + list(4, [&] { return std::to_string(uniform(1, 12)); });
    if (chance(70))
      text += ";BYDAY=" + list(3, [&] {
                constexpr int kOrdinals[] = {-1, 1, 2, 3, 4};
                return (chance(70) ? std::to_string(kOrdinals[uniform(0, 4)]) : "") + kWeekdays[uniform(0, 6)];
              });
    if (chance(20))
      text += ";BYMONTHDAY=" + list(3, [&] { return std::to_string(chance(20) ? -1 : uniform(1, 28)); });
    if (chance(15)) text += ";BYHOUR=1,3";
    switch (uniform(0, 4)) {
      case 0:
        text += std::format(";UNTIL={:04}0101T000000Z", std::clamp(year + uniform(-50, 300), 1, 9999));
        break;
      case 1:
        text += std::format(";UNTIL={:04}0601", std::clamp(year + uniform(-50, 300), 1, 9999));
        break;
      case 2:
        text += std::format(";COUNT={}", chance(20) ? 0 : uniform(1, chance(50) ? 50 : 100'000));
        break;
      default:
        break;
    }
    return text;
  };
  const nimbrel::calendar::ics::MapLimits limits{.zone_changes = kBudget};
  ScopedTz tz("UTC");
  std::size_t all_own = 0, over = 0;
  for (int round = 0; round < 120; ++round) {
    const int count = uniform(1, 3);
    const std::string text = random_zones_feed(count, uniform, 3, [&](bool summer, const std::string& offsets) {
      const auto year = [&] {
        return chance(15) ? uniform(1200, 1600) : chance(15) ? uniform(2262, 2400) : uniform(1600, 2100);
      };
      const int first = year();
      std::string o = std::format("DTSTART:{:04}{}T020000\r\n", first, summer ? "0325" : "1028");
      if (chance(20)) o += std::format("DTSTART:{:04}0101T020000\r\n", year());
      o += offsets;
      for (int r = uniform(0, 2); r > 0; --r) o += "RRULE:" + rule(first) + "\r\n";
      if (chance(25)) {
        const bool periods = chance(50);
        o += periods ? "RDATE;VALUE=PERIOD:" : "RDATE:";
        o += list(20, [&] {
          const std::string at =
              std::format("{}{:02}{:02}T020000", uniform(1700, 2200), uniform(1, 12), uniform(1, 28));
          return periods ? at + "Z/PT1H" : at;
        });
        o += "\r\n";
      }
      return o;
    });
    const auto [listed, expected] = libical_zones(text, count);

    const IcsReading reading = read_ics_day(text, day("2025-03-10"), limits);
    const auto where = std::format("round {}: libical lists {} changes\n{}", round, listed, text);
    std::vector<std::string> events = reading.events;
    std::ranges::sort(events);
    ASSERT_EQ(events.size(), expected.size()) << where << reading.log;
    bool any_left_out = false;
    for (int z = 0; z < count; ++z) {
      const bool zone_left_out =
          reading.log.find(std::format("unknown ICS TZID Z{};", z)) != std::string::npos;
      any_left_out = any_left_out || zone_left_out;
      if (!zone_left_out) {
        EXPECT_EQ(events[z], expected[z]) << where;
      }
    }
    if (listed > kBudget) {
      ++over;
      EXPECT_TRUE(any_left_out) << where << reading.log;
    }
    if (!any_left_out) ++all_own;
  }
  EXPECT_GT(all_own, 20u);
  EXPECT_GT(over, 15u);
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
