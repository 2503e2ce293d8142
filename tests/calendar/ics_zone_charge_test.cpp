// What a feed's own zone is charged before libical works it out, against libical used plainly:
// at least every change libical lists, whatever its rules (histories of bounded periods, BYWEEKNO,
// BYSETPOS, COUNT, an UNTIL moved by the observance's offset), within the budget a day read has,
// and the same on every read of one parse.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <format>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <libical/ical.h>

#include "calendar/ics.hpp"
#include "calendar/ics_feed_reader.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/feed_fixtures.hpp"
#include "tests/support/heavy_read_reader.hpp"
#include "tests/support/ics_feed_text.hpp"
#include "tests/support/ics_own_zones.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace calendar_test;
namespace ics = nimbrel::calendar::ics;

// The zones of the test below: an observance from 2020 of +02:00 for each rule, and whether such a
// zone is refused.
struct ManyChangesCase {
  const char* name;
  std::vector<const char*> rules;
  bool refused;
};

std::vector<ManyChangesCase> many_changes_cases() {
  return {
      {"every hour of the day", {"FREQ=DAILY;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23"}, true},
      {"every minute of some hours",
       {"FREQ=DAILY;BYHOUR=1,13;BYMINUTE=0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20,21,22,23,24,25,26,27,28,"
        "29,30,31,32,33,34,35,36,37,38,39,40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59"},
       true},
      {"weekly", {"FREQ=WEEKLY;BYDAY=SU"}, false},
      {"five Sundays a month", {"FREQ=MONTHLY;BYDAY=1SU,2SU,3SU,4SU,-1SU"}, false},
      {"finer than daily", {"FREQ=HOURLY;BYMONTH=3"}, true},
      {"finer than daily, three times", {"FREQ=MINUTELY;COUNT=3"}, true},
      {"two observances, 48 and 12", {"FREQ=MONTHLY;BYDAY=1SU,2SU,3SU,-1SU", "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12"},
       false},
      {"two observances, 36 and 12", {"FREQ=MONTHLY;BYDAY=1SU,2SU,-1SU", "FREQ=YEARLY;BYMONTH=1,2,3,4,5,6,7,8,9,10,11,12"},
       false},
      {"the usual pair", {"FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU", "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"}, false},
      {"seven candidate days", {"FREQ=YEARLY;BYMONTH=10;BYDAY=SU;BYMONTHDAY=25,26,27,28,29,30,31"}, false},
      {"every Sunday of the year", {"FREQ=YEARLY;BYDAY=SU"}, false},
      {"every day of the year", {"FREQ=YEARLY;BYDAY=MO,TU,WE,TH,FR,SA,SU"}, false},
      {"every day", {"FREQ=DAILY"}, false},
      {"every Sunday of the month", {"FREQ=MONTHLY;BYDAY=SU"}, false},
      {"every Sunday and Monday of the month", {"FREQ=MONTHLY;BYDAY=SU,MO"}, false},
      {"every Sunday of October", {"FREQ=YEARLY;BYMONTH=10;BYDAY=SU"}, false},
  };
}

// A feed of such a zone "Own" named by a meeting at 12:00 on 10 March 2025, beside the normal one.
std::string many_changes_feed(const ManyChangesCase& c) {
  std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Own\r\n";
  for (const char* rule : c.rules)
    zone += std::format("BEGIN:STANDARD\r\nDTSTART:20200101T000000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\n"
                        "RRULE:{}\r\nEND:STANDARD\r\n",
                        rule);
  zone += "END:VTIMEZONE\r\n";
  return ics_feed_text(zone + ics_vevent("UID:z\r\nDTSTART;TZID=Own:20250310T120000\r\n") +
                       planning_meeting("2025-03-10"));
}

const nimbrel::testing::ZoneFeedFixtures kManyChangesFeeds([] {
  std::vector<nimbrel::testing::ZoneFeedFixture> feeds;
  for (const auto& c : many_changes_cases())
    feeds.push_back({std::string("many changes: ") + c.name, many_changes_feed(c), std::chrono::year{2025} / 3 / 10});
  return feeds;
});

// A feed's own zone whose observances change it often is read as its own within the budget: its
// charge counts each rule's full rate, a yearly rule once a year, a monthly one 12 times, a weekly
// one 53 and a daily one 366 times, each times the number of values of each of its BY parts, where
// a BYDAY weekday without an ordinal is every such day of the month (up to 5) or, in a yearly rule
// without BYMONTH, of the year (up to 53). A rule finer than daily is refused, whatever it gives,
// and a zone of every hour or every minute of some hours of each day from 2020 takes the budget
// past its end: each read as a TZID nothing defines (local time, with the warning). The zone's
// offsets are +02:00 before and after every change, so that a zone read as its own puts the meeting
// at 10:00 UTC.
TEST(IcsHostileZones, ZonesOfManyChangesAreReadWithinTheBudget) {
  ScopedTz tz("UTC");
  for (const auto& c : many_changes_cases()) {
    const IcsReading reading = read_ics_day(many_changes_feed(c), day("2025-03-10"));
    const std::vector<std::string> expected = {
        c.refused ? "z 2025-03-10T12:00:00Z 2025-03-10T12:00:00Z" : "z 2025-03-10T10:00:00Z 2025-03-10T10:00:00Z",
        "normal 2025-03-10T12:00:00Z 2025-03-10T13:00:00Z"};
    EXPECT_EQ(reading.events, expected) << c.name;
    EXPECT_EQ(reading.log.find("unknown ICS TZID Own; treating 20250310T120000 as local time") != std::string::npos,
              c.refused)
        << c.name << ": " << reading.log;
  }
}

// The zones of the test below, named by the meetings "m-<n>" at 09:00 on 10 March 2025 (charged_feed),
// with the offsets of those read as their own (none: each read as local time).
struct ChargedCase {
  std::string name;
  std::string zones;
  std::vector<std::string> tzids;
  std::vector<int> offsets;  // minutes east of UTC
};

std::vector<ChargedCase> charged_cases() {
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

  std::vector<ChargedCase> cases;
  for (const int count : {16, 40, 170}) {
    const bool historic_zones = count != 170;
    ChargedCase c{std::format("{} {} zones", count, historic_zones ? "historic" : "client"), "", {}, {}};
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
  return cases;
}

// The case's feed, and each meeting where it is read.
std::pair<std::string, std::vector<std::string>> charged_feed(const ChargedCase& c) {
  std::string meetings;
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < c.tzids.size(); ++i) {
    meetings += ics_vevent(std::format("UID:m-{}\r\nDTSTART;TZID={}:20250310T090000\r\n", i, c.tzids[i]));
    const int utc = 9 * 60 - (c.offsets.empty() ? 0 : c.offsets[i]);
    const std::string at = std::format("2025-03-10T{:02}:{:02}:00Z", utc / 60, utc % 60);
    expected.push_back(std::format("m-{} {} {}", i, at, at));
  }
  expected.push_back("normal 2025-03-10T12:00:00Z 2025-03-10T13:00:00Z");
  return {ics_feed_text(c.zones + meetings + planning_meeting("2025-03-10")), expected};
}

const nimbrel::testing::ZoneFeedFixtures kChargedFeeds([] {
  std::vector<nimbrel::testing::ZoneFeedFixture> feeds;
  for (const auto& c : charged_cases())
    feeds.push_back({"charged: " + c.name, charged_feed(c).first, std::chrono::year{2025} / 3 / 10});
  return feeds;
});

// A feed's own zones, each named by one meeting at 09:00 on 10 March 2025 in it, read in a
// machine on UTC. Zones are charged what working them out costs: written with their history (44
// observances, yearly rules each bounded by an UNTIL, as exports of the zone database write
// them) a few changes each, so dozens fit; as desktop clients write them (two unbounded yearly
// rules from 1601) some 1,300 each, and 170 fit; a zone of 300,000 RDATE values is left out (its
// meeting read as local time after the warning) and the normal meeting kept. The expected times
// are 09:00 less each zone's offset on that day, its standard one.
TEST(IcsHostileZones, ZonesAreChargedWhatWorkingThemOutCosts) {
  ScopedTz tz("UTC");
  for (const auto& c : charged_cases()) {
    auto [text, expected] = charged_feed(c);
    const IcsReading reading = read_ics_day(text, day("2025-03-10"));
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

// The feeds of the test below: a zone "Z0" of one observance (offsets +0300 before, +0200 after
// unless the case says), named by the meeting "m-0" at 09:00 on 10 March 2025.
std::vector<std::pair<const char*, std::string>> every_change_feeds() {
  const auto zone = [](const std::string& observance, const char* from = "+0300") {
    return "BEGIN:VTIMEZONE\r\nTZID:Z0\r\nBEGIN:STANDARD\r\n" + observance + "TZOFFSETFROM:" + from +
           "\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  };
  std::string rules;
  for (int i = 0; i < 40; ++i) rules += "RRULE:FREQ=YEARLY;UNTIL=19000101T000000Z\r\n";
  const std::pair<const char*, std::string> zones[] = {
      {"every Sunday of October", zone("DTSTART:16011028T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=SU\r\n")},
      {"every Sunday of four months",
       zone("DTSTART:16011028T030000\r\nRRULE:FREQ=MONTHLY;BYMONTH=1,4,7,10;BYDAY=SU\r\n")},
      {"DTSTART in 2262, then in 1601",
       zone("DTSTART:22621028T030000\r\nDTSTART:16011028T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n")},
      {"40 rules ended before DTSTART", zone("DTSTART:20001028T030000\r\n" + rules)},
      {"a UTC UNTIL moved into the next year",
       zone("DTSTART:19990101T000000\r\n"
            "RRULE:FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=1;BYHOUR=0,1,2,3,4,5,6,7,8,9;UNTIL=19991231T235959Z\r\n",
            "+0959")},
      {"a UTC UNTIL moved into the next year, every day",
       zone("DTSTART:19991101T050000\r\nRRULE:FREQ=DAILY;UNTIL=19991231T235959Z\r\n", "+0959")},
  };
  std::vector<std::pair<const char*, std::string>> feeds;
  for (const auto& [name, text] : zones)
    feeds.emplace_back(name, ics_feed_text(text + ics_vevent("UID:m-0\r\nDTSTART;TZID=Z0:20250310T090000\r\n")));
  return feeds;
}

const nimbrel::testing::ZoneFeedFixtures kEveryChangeFeeds([] {
  return nimbrel::testing::zone_fixtures("every change: ", every_change_feeds(), std::chrono::year{2025} / 3 / 10);
});

// Zones whose changes libical lists beyond what a rule's own years and parts suggest: every
// weekday of a month without an ordinal, a DTSTART written twice (libical expands from the last),
// many rules of one observance (libical adds its DTSTART before each), a UTC UNTIL at a year's last
// second that libical moves into the next year by the observance's TZOFFSETFROM (+09:59) before it
// ends the rule. Each is read within a budget of one change less than libical lists for it (left
// out, its meeting read as local time after the warning) and within twice that (read as its own,
// where libical's conversion puts its meeting).
TEST(IcsHostileZones, AZoneIsChargedEveryChangeLibicalLists) {
  ScopedTz tz("UTC");
  for (const auto& [name, feed] : every_change_feeds()) {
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

// The feed of the test below: two zones whose rules never give a day, each named by a meeting on
// 1 January 2020, and a zone desktop clients write (+05:00 all year) naming a daily meeting.
std::string never_a_day_feed() {
  const auto never = [](const char* tzid) {
    return std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\nBEGIN:STANDARD\r\nDTSTART:16010130T000000\r\n"
                       "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
                       "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11\r\n"
                       "END:STANDARD\r\nEND:VTIMEZONE\r\n",
                       tzid);
  };
  return ics_feed_text(
      never("Never A") + never("Never B") + client_zone("Client", 300, 300) +
      ics_vevent("UID:a\r\nDTSTART;TZID=Never A:20200101T090000\r\n") +
      ics_vevent("UID:b\r\nDTSTART;TZID=Never B:20200101T090000\r\n") +
      ics_vevent("UID:daily\r\nDTSTART;TZID=Client:20250301T090000\r\nRRULE:FREQ=DAILY\r\n"));
}

const nimbrel::testing::ZoneFeedFixtures kNeverADayFeeds([] {
  return std::vector<nimbrel::testing::ZoneFeedFixture>{
      {"rules that never give a day", never_a_day_feed(), std::chrono::year{2025} / 3 / 10}};
});

// A zone's charge does not depend on earlier reads of the same parse. Two zones whose rules never
// give a day (libical would search for one to the year 20000: working a zone out rewrites such a
// rule as one of DTSTART alone), then a zone desktop clients write (+05:00 all year) naming a
// daily meeting, within a budget of 16,500 changes: room for the three as libical lists their
// changes (some 1,340), and for the first two as if each time their rules name changed the zone
// (8,005 each), not for all three. One parse read for 10 March, 11 March and 10 March again gives
// the meeting at 04:00 UTC each time, where libical puts it, with its id in the zone (the first
// read charged the two zones every time their rules name, left the third out and read the meeting
// in local time; the later reads charged the rewritten rules, and read it in its zone).
TEST(IcsOwnZones, AZonesChargeIsTheSameOnEveryRead) {
  const std::string text = never_a_day_feed();
  const LibicalCalendar libical(text);
  ASSERT_LE(libical.listed("Never A") + libical.listed("Never B") + libical.listed("Client"), 16'500u);
  const ics::MapLimits limits{.zone_changes = 16'500};
  ScopedTz tz("UTC");
  auto feed = ics::ParsedFeed::parse(text);
  ASSERT_TRUE(feed) << feed.error().describe();
  for (const char* date : {"2025-03-10", "2025-03-11", "2025-03-10"}) {
    nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
    auto events = feed->events(day(date), limits);
    ASSERT_TRUE(events) << events.error().describe();
    std::vector<std::string> read;
    for (const auto& e : *events) read.push_back(e.id + " " + nimbrel::format_rfc3339(e.start));
    EXPECT_EQ(read, std::vector<std::string>{std::format("daily/{}T09:00:00+05:00 {}T04:00:00Z", date, date)}) << date;
    EXPECT_EQ(log.text(), "") << date;
  }
  const icaltimetype meeting = icaltime_from_string("20250310T090000");
  EXPECT_EQ(icaltime_as_timet_with_zone(meeting, libical.zone("Client")),
            std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + std::chrono::hours{4}}
                .time_since_epoch()
                .count());
}

// A zone of one week-numbered rule without BYDAY from the year 1 (+02:00 all along; libical lists
// a change a year, some 2,300, walked one by one as libical walks them), under `tzid`.
std::string weeks_from_year_one(const std::string& tzid) {
  return std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\nBEGIN:STANDARD\r\nDTSTART:00010105T020000\r\n"
                     "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYWEEKNO=20\r\nEND:STANDARD\r\n"
                     "END:VTIMEZONE\r\n",
                     tzid);
}

// A feed's meetings on 10 March 2025 read within `tight` limits, as a parse of its own and as one
// parse read with them, with the whole budget and with them again: each read within them gives
// `cut` (sorted) with `warnings`, and each read within the whole budget `own` (sorted) without any.
void expect_tight_reads(const std::string& text, const ics::MapLimits& tight, const std::vector<std::string>& cut,
                        const std::string& warnings, const std::vector<std::string>& own) {
  const IcsReading fresh = read_ics_day(text, day("2025-03-10"), tight);
  EXPECT_EQ(sorted(fresh.events), cut);
  EXPECT_EQ(fresh.log, warnings);
  EXPECT_EQ(sorted(read_ics_day(text, day("2025-03-10")).events), own);

  auto feed = ics::ParsedFeed::parse(text);
  ASSERT_TRUE(feed) << feed.error().describe();
  for (const bool whole : {false, true, false}) {
    nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
    auto events = feed->events(day("2025-03-10"), whole ? ics::MapLimits{} : tight);
    ASSERT_TRUE(events) << events.error().describe();
    std::vector<std::string> read;
    for (const auto& e : *events)
      read.push_back(e.id + " " + nimbrel::format_rfc3339(e.start) + " " + nimbrel::format_rfc3339(e.end));
    EXPECT_EQ(sorted(read), whole ? own : cut) << whole;
    EXPECT_EQ(log.text(), whole ? "" : warnings) << whole;
  }
}

// The walk of a week-numbered zone's rule costs the walks' budget as it goes, and stops where it has
// cost what is left: three such zones, a fourth whose rule begins in 2020 (a change a year) and a
// zone of one observance (+05:00, a change), each named by a meeting at 09:00 on 10 March 2025 in
// that order, read within a budget that holds the first two and 500 changes more. The first two
// read as their own (07:00 UTC, where libical puts them); the third's walk takes the 500 steps left
// and stops, so that zone and the fourth, whose walk finds the steps spent, are read as TZIDs nothing
// defines (local time, with the warnings); the last, which is not walked, is read as its own. (The
// third's walk went on to the rule's end before the budget was looked at, and cost nothing: the
// fourth was walked and read. Then a walk that stopped took every change left, the last zone's too.)
// One parse read with that budget, with the whole one (where all five read as their own) and with
// that budget again reads each time as a parse of its own does.
TEST(IcsOwnZones, AZonesWalkStopsAtTheBudgetLeft) {
  const std::string zones = weeks_from_year_one("W0") + weeks_from_year_one("W1") + weeks_from_year_one("W2") +
                            "BEGIN:VTIMEZONE\r\nTZID:W3\r\nBEGIN:STANDARD\r\nDTSTART:20200106T020000\r\n"
                            "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYWEEKNO=20\r\nEND:STANDARD\r\n"
                            "END:VTIMEZONE\r\n"
                            "BEGIN:VTIMEZONE\r\nTZID:Fixed\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
                            "TZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  std::string meetings;
  for (const char* tzid : {"W0", "W1", "W2", "W3", "Fixed"})
    meetings += ics_vevent(std::format("UID:{0}\r\nDTSTART;TZID={0}:20250310T090000\r\n", tzid));
  const std::string text = ics_feed_text(zones + meetings);
  const LibicalCalendar libical(text);
  ASSERT_LT(libical.listed("W3"), 500u);
  const ics::MapLimits tight{.zone_changes = libical.listed("W0") + libical.listed("W1") + 500};
  const std::vector<std::string> own = sorted(libical.meetings());
  ASSERT_EQ(own, (std::vector<std::string>{"Fixed 2025-03-10T04:00:00Z 2025-03-10T04:00:00Z",
                                           "W0 2025-03-10T07:00:00Z 2025-03-10T07:00:00Z",
                                           "W1 2025-03-10T07:00:00Z 2025-03-10T07:00:00Z",
                                           "W2 2025-03-10T07:00:00Z 2025-03-10T07:00:00Z",
                                           "W3 2025-03-10T07:00:00Z 2025-03-10T07:00:00Z"}));
  const std::vector<std::string> cut = {"Fixed 2025-03-10T04:00:00Z 2025-03-10T04:00:00Z",
                                        "W0 2025-03-10T07:00:00Z 2025-03-10T07:00:00Z",
                                        "W1 2025-03-10T07:00:00Z 2025-03-10T07:00:00Z",
                                        "W2 2025-03-10T09:00:00Z 2025-03-10T09:00:00Z",
                                        "W3 2025-03-10T09:00:00Z 2025-03-10T09:00:00Z"};
  const std::string warnings =
      "unknown ICS TZID W2; treating 20250310T090000 as local time\n"
      "unknown ICS TZID W3; treating 20250310T090000 as local time\n";
  ScopedTz tz("UTC");
  expect_tight_reads(text, tight, cut, warnings, own);
}

// A walk that needs more than its room is its own zone's loss: the walks after it find no room, but
// a zone whose rules are not walked is charged its changes alone and reads where they fit, named
// before the walked zone or after it (a walk the room ended took every change left, and each zone
// named after it read as a TZID nothing defines: a meeting of a one-change zone, or of a zone
// desktop clients write, moved to local time, where the build before and libical read it in its
// zone). A walked zone reads within exactly the changes libical lists for it (the step that finds
// the rule's end gives none; it was left out). Each case is read as a parse of its own, and as one
// parse read with its budget, with the whole one and with its budget again. Zones: "Weeks" and
// "More weeks" (one week-numbered rule from the year 1, walked), "Fixed" (+05:00, one change) and
// "Client" (+01:00 and +02:00 from 1601); the budgets are counted from what libical lists.
TEST(IcsOwnZones, AWalkPastItsRoomLeavesTheOtherZonesTheirChanges) {
  const std::string zones = weeks_from_year_one("Weeks") + weeks_from_year_one("More weeks") +
                            "BEGIN:VTIMEZONE\r\nTZID:Fixed\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
                            "TZOFFSETFROM:+0500\r\nTZOFFSETTO:+0500\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n" +
                            client_zone("Client", 60, 120);
  const LibicalCalendar zones_alone(ics_feed_text(zones));
  const std::uint64_t weeks = zones_alone.listed("Weeks"), fixed = zones_alone.listed("Fixed");
  ASSERT_EQ(fixed, 1u);
  ASSERT_GT(weeks, 3 * zones_alone.listed("Client") / 2);
  struct Case {
    const char* name;
    std::vector<const char*> named;  // the zones the meetings name, in the feed's order
    std::uint64_t budget;
    std::vector<const char*> own;  // those read as their own
  };
  const Case cases[] = {
      {"a walk past the budget, then a zone of one change", {"Weeks", "Fixed"}, weeks - 1, {"Fixed"}},
      {"a zone of one change, then a walk past what is left", {"Fixed", "Weeks"}, weeks, {"Fixed"}},
      {"a walk past the budget, then a client's zone", {"Weeks", "Client"}, weeks - 1, {"Client"}},
      {"a walk, a walk past what is left, a zone of one change",
       {"Weeks", "More weeks", "Fixed"},
       weeks + weeks / 2,
       {"Weeks", "Fixed"}},
      {"a walk within exactly its changes, then a zone past the budget", {"Weeks", "Fixed"}, weeks, {"Weeks"}},
      {"a walk and a zone within exactly their changes", {"Weeks", "Fixed"}, weeks + fixed, {"Weeks", "Fixed"}},
  };
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string meetings;
    for (const char* tzid : c.named) meetings += ics_vevent(std::format("UID:{0}\r\nDTSTART;TZID={0}:20250310T090000\r\n", tzid));
    const std::string text = ics_feed_text(zones + meetings);
    const LibicalCalendar libical(text);
    std::vector<std::string> expected;
    std::string warnings;
    for (std::size_t i = 0; i < c.named.size(); ++i) {
      if (std::ranges::find(c.own, std::string_view(c.named[i])) != c.own.end()) {
        expected.push_back(libical.meetings()[i]);
        continue;
      }
      expected.push_back(std::format("{} 2025-03-10T09:00:00Z 2025-03-10T09:00:00Z", c.named[i]));
      warnings += std::format("unknown ICS TZID {}; treating 20250310T090000 as local time\n", c.named[i]);
    }
    expect_tight_reads(text, {.zone_changes = c.budget}, sorted(expected), warnings, sorted(libical.meetings()));
  }
}

// 1,000 zones of a week-numbered rule from the year 1, each named by a meeting, beside the normal
// one, read through the feed reader: the day reads within the reader's own limits, the zones that
// fit the budget read as their own (the first meeting at 07:00 UTC) and the others as TZIDs
// nothing defines (the last at 09:00, local time, with the warnings), the normal meeting kept. (Each zone's rule was
// walked to its end, some 2,300 steps of libical's iterator at tens of microseconds each, before
// the budget was looked at: the reader ran out of processor time, and the failure was remembered.)
TEST(IcsOwnZones, ManyWeekNumberedZonesReadWithinTheReadersLimits) {
  std::string zones, meetings;
  for (int i = 0; i < 1000; ++i) {
    zones += weeks_from_year_one(std::format("Weeks {}", i));
    meetings += ics_vevent(std::format("UID:m-{0}\r\nDTSTART;TZID=Weeks {0}:20250310T090000\r\n", i));
  }
  const std::string text = ics_feed_text(zones + meetings + planning_meeting("2025-03-10"));
  ScopedTz tz("UTC");
  nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
  // (Under the sanitizers the read takes most of the request's processor time, 7 to 8.5 s of 10 on a
  // loaded machine, libical's allocations going through theirs.)
  const HeavyReadReader heavy;
  ics::FeedReader reader(heavy.program, kRoomyWalls);
  auto events = reader.events(std::make_shared<const ics::FeedText>(text), day("2025-03-10"));
  ASSERT_TRUE(events) << events.error().describe();
  std::map<std::string, std::string> starts;
  for (const auto& e : *events) starts[e.id] = nimbrel::format_rfc3339(e.start);
  EXPECT_EQ(starts.size(), 1001u);
  EXPECT_EQ(starts["m-0"], "2025-03-10T07:00:00Z");
  EXPECT_EQ(starts["m-999"], "2025-03-10T09:00:00Z");
  EXPECT_EQ(starts["normal"], "2025-03-10T12:00:00Z");
  EXPECT_NE(log.text().find("unknown ICS TZID Weeks "), std::string::npos) << log.text().substr(0, 1000);
}

}  // namespace
