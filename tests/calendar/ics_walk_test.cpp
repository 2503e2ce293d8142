// Occurrences as RFC 5545 gives them, whatever shortcuts keep a reading fast: cases written by
// hand, and rules made at random from a seed, each compared with libical walking the rule from
// its DTSTART (the test's own small walk, libical used plainly, no start moved; a rule finer than
// daily with an INTERVAL above 1 and BY parts, whose steps libical misplaces, walked at INTERVAL 1
// and kept to DTSTART's steps).
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <random>
#include <set>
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
namespace chr = std::chrono;

// ---- Written by hand ---------------------------------------------------------------------------

struct FineRuleCase {
  const char* name;
  const char* lines;
  const char* date;
  std::vector<std::string> starts;  // each start, UTC
};

std::vector<FineRuleCase> fine_rule_cases() {
  std::vector<std::string> every_hour_at_5_43;
  for (int h = 0; h < 24; ++h) every_hour_at_5_43.push_back(std::format("2025-03-09T{:02}:05:43Z", h));
  std::vector<std::string> every_hour_at_40;
  for (int h = 0; h < 24; ++h) every_hour_at_40.push_back(std::format("2026-04-24T{:02}:40:00Z", h));
  std::vector<std::string> ninth_hour_minutes;
  for (int m = 0; m < 60; ++m) ninth_hour_minutes.push_back(std::format("2025-03-09T09:{:02}:43Z", m));
  return {
      {"minutely at minute 5, floating", "DTSTART:20250308T214243\r\nRRULE:FREQ=MINUTELY;BYMINUTE=5\r\n",
       "2025-03-09", every_hour_at_5_43},
      {"hourly at 08, no length", "DTSTART:20250101T223824Z\r\nRRULE:FREQ=HOURLY;BYHOUR=8\r\n", "2025-03-09",
       {"2025-03-09T08:38:24Z"}},
      {"hourly at 08 and 17, from two months back", "DTSTART:20250101T223824Z\r\nRRULE:FREQ=HOURLY;BYHOUR=17,8\r\n",
       "2025-03-09", {"2025-03-09T08:38:24Z", "2025-03-09T17:38:24Z"}},
      {"minutely in hour 9", "DTSTART:20250301T214243Z\r\nRRULE:FREQ=MINUTELY;BYHOUR=9\r\n", "2025-03-09",
       ninth_hour_minutes},
      {"hourly at minute 30, second 10 and 20, hours 6 and 7",
       "DTSTART:20250201T010203Z\r\nRRULE:FREQ=HOURLY;BYHOUR=6,7;BYMINUTE=30;BYSECOND=20,10\r\n", "2025-03-09",
       {"2025-03-09T06:30:10Z", "2025-03-09T06:30:20Z", "2025-03-09T07:30:10Z", "2025-03-09T07:30:20Z"}},
      {"hourly on the 9th at 05, seconds 1 and 2",
       "DTSTART:20241110T122334Z\r\nRRULE:FREQ=HOURLY;BYMONTHDAY=9;BYHOUR=5;BYSECOND=2,1\r\n", "2025-03-09",
       {"2025-03-09T05:23:01Z", "2025-03-09T05:23:02Z"}},
      // RFC 5545 3.3.10: the steps are INTERVAL units from DTSTART; the BY parts only choose among
      // them (libical restarted the steps at each hour BYHOUR names, and walked a BYMINUTE list of a
      // minutely rule every minute it names, whatever the INTERVAL).
      {"every 7 minutes in hours 4 and 14", "DTSTART:20150409T081500\r\nRRULE:FREQ=MINUTELY;INTERVAL=7;BYHOUR=4,14\r\n",
       "2025-01-28",
       {"2025-01-28T04:06:00Z", "2025-01-28T04:13:00Z", "2025-01-28T04:20:00Z", "2025-01-28T04:27:00Z",
        "2025-01-28T04:34:00Z", "2025-01-28T04:41:00Z", "2025-01-28T04:48:00Z", "2025-01-28T04:55:00Z",
        "2025-01-28T14:01:00Z", "2025-01-28T14:08:00Z", "2025-01-28T14:15:00Z", "2025-01-28T14:22:00Z",
        "2025-01-28T14:29:00Z", "2025-01-28T14:36:00Z", "2025-01-28T14:43:00Z", "2025-01-28T14:50:00Z",
        "2025-01-28T14:57:00Z"}},
      {"every 5 hours at 1, 6 and 16, a day no step falls on them",
       "DTSTART:20150319T124500\r\nRRULE:FREQ=HOURLY;INTERVAL=5;BYHOUR=6,16,6,1\r\n", "2025-10-12", {}},
      {"every 5 hours at 1, 6 and 16, a day the steps fall on them",
       "DTSTART:20150319T124500\r\nRRULE:FREQ=HOURLY;INTERVAL=5;BYHOUR=6,16,6,1\r\n", "2025-10-16",
       {"2025-10-16T01:45:00Z", "2025-10-16T06:45:00Z", "2025-10-16T16:45:00Z"}},
      {"every 10 minutes from :45 at minute 41: never",
       "DTSTART:20150223T234500\r\nRRULE:FREQ=MINUTELY;INTERVAL=10;BYMINUTE=41\r\n", "2026-09-14", {}},
      {"every 20 minutes from :00 at minutes 45 and 40", "DTSTART:20150424T220000\r\nRRULE:FREQ=MINUTELY;BYMINUTE=45,40;INTERVAL=20\r\n",
       "2026-04-24", every_hour_at_40},
  };
}

std::string walk_feed(const std::string& lines) { return ics_feed_text(ics_vevent("UID:h\r\n" + lines)); }

// (The feeds of this file, a sample of the random ones among them.)
const nimbrel::testing::FeedFixtures kWalkFeeds([] {
  std::vector<nimbrel::testing::FeedFixture> feeds;
  for (const auto& c : fine_rule_cases()) feeds.push_back({std::string("fine rule: ") + c.name, walk_feed(c.lines)});
  nimbrel::testing::RandomRules rules(20251215), sparse(20250311);
  for (int i = 0; i < 60; ++i) {
    feeds.push_back(
        {std::format("random rule {}", i), walk_feed(rules.next(nimbrel::testing::RuleCost::Unbounded).lines)});
    feeds.push_back({std::format("sparse random rule {}", i), walk_feed(sparse.next_sparse().lines)});
  }
  return feeds;
});

// Rules whose day the reader once started at the day itself (libical's set_start), with the
// occurrences RFC 5545 3.3.10 gives: a minutely rule keeps DTSTART's second, an hourly one its
// minute and second, on every hour BYHOUR allows.
TEST(IcsWalkByHand, OccurrencesOfRulesFinerThanDaily) {
  ScopedTz tz("UTC");
  for (const auto& c : fine_rule_cases()) {
    const IcsReading reading = read_ics_day(walk_feed(c.lines), day(c.date));
    std::vector<std::string> starts;
    for (const auto& e : reading.events) starts.push_back(e.substr(e.find(' ') + 1, 20));
    EXPECT_EQ(starts, c.starts) << c.name << "\n" << reading.log;
    EXPECT_EQ(reading.log, "") << c.name;
  }
}

// Rules finer than daily with an INTERVAL above 1 and BY parts, with what RFC 5545 gives worked
// out here by plain arithmetic: a counted one ends at its COUNT (its walk stops there: eleven of
// them from 200 days back take less than 1 % of a day's step budget), a cap keeps what was found
// before it, and a counted rule the pre-check lets through is read to the day.
TEST(IcsWalkByHand, CountedFineRulesEndAtTheirCount) {
  using chr::minutes, chr::seconds;
  // Every `step` from `first`, `n` times, as UTC starts.
  const auto every = [](chr::sys_seconds first, seconds step, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::format("{:%FT%TZ}", first + i * step));
    return out;
  };
  const chr::sys_days day_of_reading = chr::sys_days{chr::year{2025} / 3 / 10};
  // The first of the steps from `start` at or after `at`.
  const auto first_step = [](chr::sys_seconds start, seconds step, chr::sys_seconds at) {
    return start + step * (((at - start) + step - seconds{1}) / step);
  };
  // From 2024-08-15 00:00, every 7 minutes: the day's first step is the 42,583rd, at 00:01.
  const chr::sys_seconds first_seven = first_step(chr::sys_days{chr::year{2024} / 8 / 15}, minutes{7}, day_of_reading);
  std::string eleven;
  for (int i = 0; i < 11; ++i)
    eleven += ics_vevent(std::format("UID:quarter-{}\r\nDTSTART:20240822T{:02}0000Z\r\n"
                                     "RRULE:FREQ=MINUTELY;INTERVAL=15;BYHOUR=9,10,11,12,13,14,15,16;COUNT=20\r\n",
                                     i, 9 + i % 8));
  struct Case {
    const char* name;
    std::string body;
    ics::MapLimits limits;
    std::vector<std::string> starts;
    const char* log;
  };
  const std::vector<Case> cases = {
      {"eleven counted every 15 minutes from 200 days back, within 1 % of the steps", eleven, {.steps = 10'000}, {},
       ""},
      {"the same rule starting on the day: its twenty times",
       ics_vevent("UID:today\r\nDTSTART:20250310T090000Z\r\n"
                  "RRULE:FREQ=MINUTELY;INTERVAL=15;BYHOUR=9,10,11,12,13,14,15,16;COUNT=20\r\n"),
       {.steps = 10'000}, every(day_of_reading + chr::hours{9}, minutes{15}, 20), ""},
      {"every 2 seconds from 20:00 the day before, counted 50,000: the day's first 100",
       ics_vevent("UID:two\r\nDTSTART:20250309T200000Z\r\n"
                  "RRULE:FREQ=SECONDLY;INTERVAL=2;COUNT=50000;BYDAY=MO,TU,WE,TH,FR,SA,SU\r\n"),
       {}, every(day_of_reading, seconds{2}, 100), "ICS event two: occurrence expansion hit the 100 cap\n"},
      {"every 7 minutes from 207 days back, counted 100,000: the day's first 100",
       ics_vevent("UID:seven\r\nDTSTART:20240815T000000Z\r\nRRULE:FREQ=MINUTELY;INTERVAL=7;BYSECOND=0;COUNT=100000\r\n"),
       {}, every(first_seven, minutes{7}, 100), "ICS event seven: occurrence expansion hit the 100 cap\n"},
      {"every 13 seconds in hour 4 from 2015: the day's first 100",
       ics_vevent("UID:thirteen\r\nDTSTART:20150101T000000Z\r\nRRULE:FREQ=SECONDLY;INTERVAL=13;BYHOUR=4\r\n"),
       {}, every(first_step(chr::sys_days{chr::year{2015} / 1 / 1}, seconds{13}, day_of_reading + chr::hours{4}),
                 seconds{13}, 100),
       "ICS event thirteen: occurrence expansion hit the 100 cap\n"},
  };
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    const IcsReading reading = read_ics_day(ics_feed_text(c.body), chr::year_month_day{day_of_reading}, c.limits);
    std::vector<std::string> starts;
    for (const auto& e : reading.events) starts.push_back(e.substr(e.find(' ') + 1, 20));
    EXPECT_EQ(starts, c.starts) << c.name << "\n" << reading.log;
    EXPECT_EQ(reading.log, c.log) << c.name;
  }
}

// ---- Against libical walking from DTSTART ------------------------------------------------------

// An event made at random, read as the test reads it: DTSTART's kind, zone and wall time, its
// length, its rule.
struct WalkEvent {
  enum class Kind { Utc, Zoned, Floating, Date } kind = Kind::Utc;
  const chr::time_zone* zone = nullptr;  // the zone its wall times are read in
  chr::local_seconds wall{};
  std::string duration;  // as written, empty when none
  std::string rule;
};

chr::local_seconds walk_wall(std::string_view v) {
  const auto n = [&](std::size_t at, std::size_t len) { return std::stoi(std::string(v.substr(at, len))); };
  chr::local_seconds wall{chr::local_days{chr::year{n(0, 4)} / n(4, 2) / n(6, 2)}};
  if (v.size() >= 15) wall += chr::hours{n(9, 2)} + chr::minutes{n(11, 2)} + chr::seconds{n(13, 2)};
  return wall;
}

WalkEvent walk_parse(const std::string& lines, const char* local) {
  WalkEvent e;
  std::size_t at = 0;
  while (at < lines.size()) {
    const std::size_t end = lines.find("\r\n", at);
    const std::string line = lines.substr(at, end - at);
    at = end + 2;
    const std::string value = line.substr(line.find(':') + 1);
    if (line.starts_with("RRULE:")) {
      e.rule = value;
    } else if (line.starts_with("DURATION:")) {
      e.duration = value;
    } else if (line.starts_with("DTSTART")) {
      e.wall = walk_wall(value);
      if (line.starts_with("DTSTART;VALUE=DATE:")) {
        e.kind = WalkEvent::Kind::Date;
        e.zone = chr::locate_zone(local);
      } else if (line.starts_with("DTSTART;TZID=")) {
        e.kind = WalkEvent::Kind::Zoned;
        e.zone = chr::locate_zone(line.substr(13, line.find(':') - 13));
      } else if (value.ends_with('Z')) {
        e.kind = WalkEvent::Kind::Utc;
        e.zone = chr::locate_zone("UTC");
      } else {
        e.kind = WalkEvent::Kind::Floating;
        e.zone = chr::locate_zone(local);
      }
    }
  }
  return e;
}

// The instant a zone's clocks show a wall time (RFC 5545 3.3.5): the earlier of two, and in a
// skipped hour read with the offset before the change.
chr::sys_seconds walk_instant(const chr::time_zone* zone, chr::local_seconds wall) {
  const chr::local_info info = zone->get_info(wall);
  return chr::sys_seconds{wall.time_since_epoch() - info.first.offset};
}

// The instant an instance starts at, from the wall time libical gives (a date's first instant
// for a date).
chr::sys_seconds walk_start(const WalkEvent& e, chr::local_seconds wall) {
  if (e.kind == WalkEvent::Kind::Date) wall = chr::floor<chr::days>(wall);
  return walk_instant(e.zone, wall);
}

// Its end: days of the wall clock (a date's default P1D too), then exact hours, minutes and
// seconds (RFC 5545 3.3.6). The random events' lengths are PT0S, PT30M, PT25H and P2D.
chr::sys_seconds walk_end(const WalkEvent& e, chr::sys_seconds start) {
  std::string d = e.duration;
  if (d.empty()) d = e.kind == WalkEvent::Kind::Date ? "P1D" : "PT0S";
  if (d.ends_with('D')) {
    const int days = std::stoi(d.substr(1));
    const chr::local_seconds wall = e.zone->to_local(start);
    return walk_start(e, wall + chr::days{days});
  }
  const int n = std::stoi(d.substr(2));
  return start + (d.ends_with('H') ? chr::seconds{chr::hours{n}} : d.ends_with('M') ? chr::seconds{chr::minutes{n}}
                                                                                     : chr::seconds{n});
}

icaltimetype walk_ical(chr::local_seconds wall, bool is_date) {
  const auto days = chr::floor<chr::days>(wall);
  const chr::year_month_day ymd{days};
  const chr::hh_mm_ss hms{wall - days};
  icaltimetype t = icaltime_null_time();
  t.year = int(ymd.year());
  t.month = int(unsigned(ymd.month()));
  t.day = int(unsigned(ymd.day()));
  t.hour = int(hms.hours().count());
  t.minute = int(hms.minutes().count());
  t.second = int(hms.seconds().count());
  t.is_date = is_date;
  return t;
}

chr::local_seconds walk_from_ical(const icaltimetype& t) {
  return chr::local_days{chr::year{t.year} / t.month / t.day} + chr::hours{t.hour} + chr::minutes{t.minute} +
         chr::seconds{t.second};
}

// What libical gives for an event, walked from DTSTART: every instance's start, DTSTART among
// them (RFC 5545 3.8.5.3), up to `until_at` and some days past it (two for a rule finer than
// daily, ten for another: more than the times of one period that libical may give out of order).
// A rule that has no UNTIL gets one there, which only ends the walk (a rule that seldom matches
// would have libical search on for weeks). An UNTIL in UTC names an instant (RFC 5545 3.3.10):
// libical, which walks wall times, is handed one a day later and the instances after that instant
// are dropped here. Empty `bad` when the rule is read.
struct WalkTruth {
  std::set<chr::sys_seconds> starts;
  std::string bad;
};

WalkTruth walk_libical(const WalkEvent& e, chr::sys_seconds until_at) {
  WalkTruth truth;
  const bool is_date = e.kind == WalkEvent::Kind::Date;
  truth.starts.insert(walk_start(e, e.wall));
  std::string rule = e.rule;
  std::optional<chr::sys_seconds> until;
  if (const auto at = rule.find("UNTIL="); at != std::string::npos) {
    const auto end = std::min(rule.find(';', at), rule.size());
    const std::string value = rule.substr(at + 6, end - at - 6);
    if (value.ends_with('Z')) {
      until = chr::sys_seconds{walk_wall(value).time_since_epoch()};
      const auto loose = e.zone->to_local(*until) + chr::days{1};
      rule.replace(at + 6, end - at - 6, std::format("{:%Y%m%dT%H%M%S}", loose));
    }
  }
  icalerror_clear_errno();
  icalrecurrencetype r = icalrecurrencetype_from_string(rule.c_str());
  if (r.freq == ICAL_NO_RECURRENCE) {
    truth.bad = "parse RRULE";
    return truth;
  }
  const chr::days past{r.freq < ICAL_DAILY_RECURRENCE ? 2 : 10};
  const chr::sys_seconds stop = until_at + past;
  if (icaltime_is_null_time(r.until)) r.until = walk_ical(e.zone->to_local(stop), is_date);
  // RFC 5545 3.3.10 steps a rule INTERVAL units of its FREQ from DTSTART, and its BY parts only
  // choose among the steps (a BYSECOND or BYMINUTE finer than the FREQ expands a step into its
  // seconds or minutes). libical restarts the steps of a rule finer than daily at each larger unit
  // a BY part names, and walks a BY list of the FREQ's own unit whatever the INTERVAL; at INTERVAL
  // 1 there is nothing to restart. Such a rule with an INTERVAL above 1 and a BY part is walked
  // here at INTERVAL 1 without its COUNT: the times whose unit lies a whole number of INTERVALs
  // from DTSTART's are kept, and the first COUNT of them in time, DTSTART the first (3.8.5.3).
  const auto has = [](const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; };
  std::int64_t unit = 0, interval = r.interval;
  int count = 0;
  if (!is_date && r.freq < ICAL_DAILY_RECURRENCE && r.interval > 1 &&
      (has(r.by_second) || has(r.by_minute) || has(r.by_hour) || has(r.by_day) || has(r.by_month_day) ||
       has(r.by_year_day) || has(r.by_week_no) || has(r.by_month) || has(r.by_set_pos))) {
    unit = r.freq == ICAL_SECONDLY_RECURRENCE ? 1 : r.freq == ICAL_MINUTELY_RECURRENCE ? 60 : 3600;
    count = r.count;
    r.interval = 1;
    r.count = 0;
  }
  const auto units_of = [&](chr::local_seconds wall) {
    const std::int64_t secs = wall.time_since_epoch().count();
    return (secs >= 0 ? secs : secs - unit + 1) / unit;
  };
  icalrecur_iterator* it = icalrecur_iterator_new(r, walk_ical(e.wall, is_date));
  if (!it) {
    truth.bad = "validate RRULE against DTSTART";
    return truth;
  }
  std::size_t steps = 0;
  for (icaltimetype t = icalrecur_iterator_next(it); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it)) {
    const chr::local_seconds wall = walk_from_ical(t);
    const chr::sys_seconds at = walk_start(e, wall);
    if (at > stop) break;
    if (++steps > 3'000'000) {
      truth.bad = "the test's walk was too long";  // a rule the test should not have made
      break;
    }
    if (unit && (units_of(wall) - units_of(e.wall)) % interval != 0) continue;
    if (!until || at <= *until) truth.starts.insert(at);
  }
  icalrecur_iterator_free(it);
  if (count > 0 && truth.starts.size() > static_cast<std::size_t>(count))
    truth.starts.erase(std::next(truth.starts.begin(), count), truth.starts.end());
  return truth;
}

// Shapes where libical's own walk departs from RFC 5545, left out whatever they give: BYSETPOS
// in a minutely rule, a yearly BYWEEKNO with WKST, and a date series finer than daily, which RFC
// 5545 gives no meaning (3.3.10: no BYHOUR, BYMINUTE or BYSECOND with a date; libical gives the
// date once a second, minute or hour, and the reader counts each toward its cap). libical ignores
// BYSETPOS in every rule finer than daily, SECONDLY, MINUTELY and HOURLY alike, and the reader
// reads them as libical does (a limit of the reader): only the minutely ones are left out here.
bool walk_departs_from_rfc(const WalkEvent& e) {
  const auto has = [&](const char* part) { return e.rule.find(part) != std::string::npos; };
  const bool finer_than_daily = has("FREQ=SECONDLY") || has("FREQ=MINUTELY") || has("FREQ=HOURLY");
  return (has("FREQ=MINUTELY") && has("BYSETPOS")) || (has("FREQ=YEARLY") && has("BYWEEKNO") && has("WKST")) ||
         (e.kind == WalkEvent::Kind::Date && finer_than_daily);
}

// What the comparisons saw.
struct WalkTally {
  std::size_t compared = 0, with_events = 0, refused = 0;
};

// Reads an event (its DTSTART, DURATION and RRULE lines) for its day in the zone `local`, as it is
// read and with every rule through libical's iterator, and compares both with libical's walk
// from DTSTART: the same starts and ends, and no warning but the cap's, which only a day of more
// than 100 instances may give (the reading then keeps some of them). Shapes where libical
// departs from RFC 5545 are left out.
void walk_compare(const std::string& lines, chr::year_month_day date, const char* local, WalkTally& tally) {
  const WalkEvent e = walk_parse(lines, local);
  if (walk_departs_from_rfc(e)) return;
  ScopedTz tz(local);
  const chr::sys_seconds day_start = walk_instant(chr::locate_zone(local), chr::local_days{date});
  const chr::sys_seconds day_end = walk_instant(chr::locate_zone(local), chr::local_days{date} + chr::days{1});
  const WalkTruth truth = walk_libical(e, day_end);

  std::vector<std::string> expected;
  std::size_t near = 0;  // instances from three days before the day to its end
  for (const chr::sys_seconds start : truth.starts) {
    if (start >= day_start - chr::days{3} && start <= day_end) ++near;
    const chr::sys_seconds end = walk_end(e, start);
    const bool on = end <= start ? start >= day_start && start < day_end : start < day_end && end > day_start;
    if (on) expected.push_back(std::format("{:%FT%TZ} {:%FT%TZ}", start, end));
  }
  const std::string text = ics_feed_text(ics_vevent("UID:r\r\n" + lines));
  const auto where = std::format("{} in {} on {:%F}", lines, local, chr::sys_days{date});
  ++tally.compared;
  if (!expected.empty()) ++tally.with_events;
  if (!truth.bad.empty()) ++tally.refused;
  for (const bool arithmetic : {true, false}) {
    const IcsReading reading = read_ics_day(text, date, {.wall_arithmetic = arithmetic});
    std::vector<std::string> got;
    for (const auto& line : reading.events) {
      // "id start end" with times in the machine's zone: compared as UTC.
      const auto first = line.find(' '), second = line.find(' ', first + 1);
      const auto start = parse_rfc3339(line.substr(first + 1, second - first - 1));
      const auto end = parse_rfc3339(line.substr(second + 1));
      got.push_back(std::format("{:%FT%TZ} {:%FT%TZ}", chr::floor<chr::seconds>(start->utc),
                                chr::floor<chr::seconds>(end->utc)));
    }
    const std::string how = arithmetic ? "" : " (libical for every rule)";
    if (!truth.bad.empty()) {
      EXPECT_EQ(got, expected) << where << how;
      EXPECT_EQ(reading.log, "ICS event r: bad recurrence rule: " + truth.bad + "\n") << where << how;
    } else if (near <= ics::kOccurrenceCap) {
      EXPECT_EQ(got, expected) << where << how;
      EXPECT_EQ(reading.log, "") << where << how;
    } else {
      for (const auto& g : got) EXPECT_NE(std::ranges::find(expected, g), expected.end()) << g << ": " << where << how;
      if (got.size() < expected.size()) {
        EXPECT_EQ(reading.log, "ICS event r: occurrence expansion hit the 100 cap\n") << where << how;
      }
    }
  }
}

// Random rules of every FREQ with random BY parts (tests/support/random_rules.hpp), cheap enough
// to walk from DTSTART; two seeds, each a test (each takes minutes under the sanitizer).
void walk_random_rules(std::uint32_t seed) {
  nimbrel::testing::RandomRules rules(seed);
  WalkTally tally;
  for (int i = 0; i < 300; ++i) {
    const auto made = rules.next(nimbrel::testing::RuleCost::Unbounded);
    walk_compare(made.lines, made.date, i % 2 ? "Europe/Berlin" : "America/New_York", tally);
  }
  EXPECT_GT(tally.compared, 260u);
  EXPECT_GT(tally.with_events, tally.compared / 4);
  EXPECT_LT(tally.refused, tally.compared / 10);
}

TEST(IcsWalkAgainstLibical, RandomRulesGiveWhatLibicalGivesFromDtstart) { walk_random_rules(20251215); }
TEST(IcsWalkAgainstLibical, MoreRandomRulesGiveWhatLibicalGivesFromDtstart) { walk_random_rules(20251217); }

// Rules finer than daily with lists of a day's parts (BYHOUR, BYMINUTE, BYSECOND, in any order,
// repeats included) beside lists of the date's (BYMONTHDAY from either end, BYDAY, BYMONTH), an
// INTERVAL or none, from a DTSTART before the day (a day for a secondly rule, up to three years for
// a daily one) or just after its start; every 16th rule a daily or weekly one of the same parts.
void walk_lists_of_a_days_parts(std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const auto list = [&](int low, int high, int most) {
    std::string out;
    for (int n = uniform(1, most); n > 0; --n) out += std::format("{}{}", out.empty() ? "" : ",", uniform(low, high));
    return out;
  };
  static constexpr const char* kFreqs[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY"};
  static constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
  static constexpr const char* kStarts[] = {"DTSTART:{:%Y%m%dT%H%M%S}Z", "DTSTART;TZID=Europe/Berlin:{:%Y%m%dT%H%M%S}",
                                            "DTSTART;TZID=America/New_York:{:%Y%m%dT%H%M%S}",
                                            "DTSTART:{:%Y%m%dT%H%M%S}"};
  WalkTally tally;
  for (int i = 0; i < 150; ++i) {
    // Secondly rules seldom: libical takes longest over them.
    const int freq = i % 16 == 15 ? uniform(3, 4) : uniform(0, 5) == 0 ? 0 : uniform(1, 2);
    const chr::sys_days date = chr::sys_days{chr::year{2025} / 1 / 1} + chr::days{uniform(0, 364)};
    std::string rule = std::format("FREQ={}", kFreqs[freq]);
    if (uniform(0, 2) == 0) rule += std::format(";INTERVAL={}", uniform(2, freq == 0 ? 13 : 7));
    // The parts of a day: of the rule's own unit seldom (libical walks those as a list of its own).
    if (freq != 0 || uniform(0, 3) == 0) rule += ";BYSECOND=" + list(0, 59, 3);
    if (freq != 1 ? uniform(0, 1) == 0 : uniform(0, 3) == 0) rule += ";BYMINUTE=" + list(0, 59, 3);
    if (freq != 2 ? uniform(0, 1) == 0 : uniform(0, 3) == 0) rule += ";BYHOUR=" + list(0, 23, 3);
    // The date's parts: the day's own values often enough to match.
    const chr::year_month_day ymd{date};
    if (uniform(0, 1) == 0) {
      std::string days = std::to_string(unsigned(ymd.day()));
      for (int n = uniform(0, 2); n > 0; --n) days += std::format(",{}", uniform(0, 1) ? uniform(1, 31) : -uniform(1, 31));
      rule += ";BYMONTHDAY=" + days;
    }
    if (uniform(0, 3) == 0) rule += std::format(";BYDAY={},{}", kDays[uniform(0, 6)], kDays[chr::weekday{date}.iso_encoding() - 1]);
    if (uniform(0, 4) == 0) rule += std::format(";BYMONTH={},{}", unsigned(ymd.month()), uniform(1, 12));
    if (uniform(0, 4) == 0) rule += std::format(";COUNT={}", uniform(1, 3000));
    // Up to a day of seconds, a month of minutes, three months of hours, three years of days.
    static constexpr int kBefore[] = {1, 30, 90, 3 * 365, 3 * 365};
    const std::int64_t before = std::int64_t{uniform(-3600, kBefore[freq] * 86'400)};
    const chr::sys_seconds start = chr::sys_seconds{date} - chr::seconds{before} + chr::seconds{uniform(0, 86'399)};
    std::string lines = std::vformat(kStarts[uniform(0, 3)], std::make_format_args(start)) + "\r\n";
    if (uniform(0, 2) == 0) lines += "DURATION:PT30M\r\n";
    lines += "RRULE:" + rule + "\r\n";
    walk_compare(lines, ymd, i % 2 ? "Europe/Berlin" : "America/New_York", tally);
  }
  EXPECT_GT(tally.compared, 145u);
  EXPECT_GT(tally.with_events, tally.compared / 4);
}

TEST(IcsWalkAgainstLibical, ListsOfADaysPartsGiveWhatLibicalGivesFromDtstart) {
  walk_lists_of_a_days_parts(20251216);
}
TEST(IcsWalkAgainstLibical, MoreListsOfADaysPartsGiveWhatLibicalGivesFromDtstart) {
  walk_lists_of_a_days_parts(20251218);
}

}  // namespace
