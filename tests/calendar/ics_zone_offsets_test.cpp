// The offsets of a feed's own zones: an offset out of a UTC offset's range, by its value or by its
// written digits, makes its zone unreadable (read as a TZID nothing defines), and only the
// observances libical uses widen a recurring event's window.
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
#include "tests/support/ics_feed_text.hpp"
#include "tests/support/ics_own_zones.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace calendar_test;
namespace ics = nimbrel::calendar::ics;

// The zones of the test below: each an observance or two of a zone "Edge" whose offsets are the
// case's, named by a meeting at 12:00 on 10 March 2025.
struct EdgeCase {
  const char* name;
  std::string observances;
  std::optional<int> offset;  // seconds east of UTC at the meeting; none: unreadable
};

std::vector<EdgeCase> edge_cases() {
  const auto standard = [](const std::string& offsets) {
    return "BEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n" + offsets + "END:STANDARD\r\n";
  };
  const auto both = [&](const char* from, const char* to) {
    return standard(std::format("TZOFFSETFROM:{}\r\nTZOFFSETTO:{}\r\n", from, to));
  };
  return {
      {"+2359", both("+2359", "+2359"), 23 * 3600 + 59 * 60},
      {"-2359", both("-2359", "-2359"), -(23 * 3600 + 59 * 60)},
      {"+235959", both("+0100", "+235959"), 86399},
      {"-235959 before", both("-235959", "+0100"), 3600},
      {"+2400", both("+0100", "+2400"), std::nullopt},
      {"-2400 before", both("-2400", "+0100"), std::nullopt},
      {"+240000", both("+240000", "+240000"), std::nullopt},
      {"+9999", both("+0100", "+9999"), std::nullopt},
      {"+2147483647 before", both("+2147483647", "+0100"), std::nullopt},
      {"-2147483648", both("-2147483648", "-2147483648"), std::nullopt},
      {"+0000", both("+0000", "+0000"), 0},
      {"+0099", both("+0100", "+0099"), std::nullopt},
      {"+0099 before", both("+0099", "+0100"), std::nullopt},
      {"+2360", both("+0100", "+2360"), std::nullopt},
      {"+235960", both("+0100", "+235960"), std::nullopt},
      {"+010060", both("+0100", "+010060"), std::nullopt},
      {"+2147483647", both("+0100", "+2147483647"), std::nullopt},
      {"-0000", both("+0100", "-0000"), std::nullopt},
      {"-000000 before", both("-000000", "+0100"), std::nullopt},
      {"+123", both("+0100", "+123"), std::nullopt},
      {"+12345", both("+0100", "+12345"), std::nullopt},
      {"+01:00", both("+0100", "+01:00"), std::nullopt},
      {"0100, no sign", both("+0100", "0100"), std::nullopt},
      {"+0530, blanks around", both("+0530", " +0530 "), 5 * 3600 + 30 * 60},
      // A line of a CR LF feed written once more ends in CR CR LF: libical drops the CRs before
      // the line break (and any white space there), and passes over white space before a value.
      {"+0530, a CR before the line break", both("+0530\r", "+0530\r"), 5 * 3600 + 30 * 60},
      {"-0330, CRs, a blank and a tab before the line break", both("-0330\r \t\r", "-0330\r\r"), -(3 * 3600 + 30 * 60)},
      {"+0530, a CR and a vertical tab before it", both("\r+0530", "\v +0530"), 5 * 3600 + 30 * 60},
      // A fold of such a line is a fold (libical alone kept a CR of it in the value, +01\r00, one
      // minute); a CR of the line's own inside the value is read there.
      {"+0100 folded after CRs", standard("TZOFFSETFROM:+0100\r\r\nTZOFFSETTO:+01\r\r\n 00\r\r\n"), 3600},
      {"+0100 holding a CR", standard("TZOFFSETFROM:+0100\r\nTZOFFSETTO:+01\r00\r\n"), std::nullopt},
      {"+0099 folded, the name in lower case",
       standard("TZOFFSETFROM:+0100\r\ntzoffsetto;X-A=\":\":+00\r\n 99\r\n"), std::nullopt},
      {"+0099 first, +0100 last",
       standard("TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0099\r\nTZOFFSETTO:+0100\r\n"), 3600},
      {"no TZOFFSETFROM", standard("TZOFFSETTO:+0530\r\n"), 5 * 3600 + 30 * 60},
      {"no TZOFFSETFROM, +2400", standard("TZOFFSETTO:+2400\r\n"), std::nullopt},
      {"an X- component's", both("+0100", "+0100") +
                                "BEGIN:X-ODD\r\nDTSTART:20000101T000000\r\nTZOFFSETFROM:+2147483647\r\n"
                                "TZOFFSETTO:+2147483647\r\nEND:X-ODD\r\n",
       3600},
      {"an observance without DTSTART", both("+0100", "+0100") +
                                            "BEGIN:DAYLIGHT\r\nTZOFFSETFROM:+2147483647\r\nTZOFFSETTO:+9999\r\n"
                                            "END:DAYLIGHT\r\n",
       3600},
  };
}

std::string edge_feed(const EdgeCase& c) {
  return ics_feed_text("BEGIN:VTIMEZONE\r\nTZID:Edge\r\n" + c.observances + "END:VTIMEZONE\r\n" +
                       ics_vevent("UID:m\r\nDTSTART;TZID=Edge:20250310T120000\r\n"));
}

// The instant of the case's meeting where its zone is read.
std::chrono::sys_seconds edge_meeting(const EdgeCase& c) {
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + std::chrono::hours{12} -
         std::chrono::seconds{c.offset.value_or(0)};
}

const nimbrel::testing::ZoneFeedFixtures kEdgeOffsetFeeds([] {
  std::vector<nimbrel::testing::ZoneFeedFixture> feeds;
  for (const auto& c : edge_cases())
    feeds.push_back({std::string("offsets: ") + c.name, edge_feed(c),
                     std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(edge_meeting(c))}});
  return feeds;
});

// A zone whose observance libical uses names an offset outside the range of a UTC offset (±HHMM or
// ±HHMMSS, hours at most 23, minutes and seconds at most 59, not -0000) is unreadable, by its value
// or by its written digits (libical reads +0099 as +01:39, +12345 as 123 hours, +01:00 as a minute):
// read as a TZID nothing defines, a meeting at 12:00 on 10 March 2025 in local time (UTC here) after
// the warning. One within the range, at its ends included, reads where libical puts it: 12:00 less
// the offset (the day libical's time falls on is read); so does one with white space around it,
// CRs before its line break among it, or folded with them (a CR LF feed written once more, read as
// libical reads that feed as it was before). An observance without
// TZOFFSETFROM (libical takes TZOFFSETTO for it) reads; an offset in a component libical does not
// use (an X- component, an observance without DTSTART) plays no part.
TEST(IcsOwnZones, AnOffsetOutOfRangeMakesTheZoneUnreadable) {
  ScopedTz tz("UTC");
  for (const auto& c : edge_cases()) {
    const std::string text = edge_feed(c);
    if (!c.offset) {
      const IcsReading reading = read_ics_day(text, day("2025-03-10"));
      EXPECT_EQ(reading.events, std::vector<std::string>{"m 2025-03-10T12:00:00Z 2025-03-10T12:00:00Z"}) << c.name;
      EXPECT_EQ(reading.log, "unknown ICS TZID Edge; treating 20250310T120000 as local time\n") << c.name;
      continue;
    }
    const auto at = edge_meeting(c);
    const std::string expected = std::format("m {0:%FT%TZ} {0:%FT%TZ}", at);
    // libical reads the feed as it was written before its CR LF lines were written once more.
    std::string once = text;
    for (std::size_t crs = once.find("\r\r\n"); crs != std::string::npos; crs = once.find("\r\r\n", crs))
      once.erase(crs, 1);
    EXPECT_EQ(LibicalCalendar(once).meetings(), std::vector<std::string>{expected}) << c.name;
    const IcsReading reading =
        read_ics_day(text, std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(at)});
    EXPECT_EQ(reading.events, std::vector<std::string>{expected}) << c.name;
    EXPECT_EQ(reading.log, "") << c.name;
  }
}

// The feeds of the test below: a zone of +01:00 whose X- component names huge offsets, beside the
// normal meeting, with an hourly series from 1 March 2025 ("hourly"), or with 60 events of two
// times a day ("twice a day").
std::string odd_component_feed(bool hourly) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Odd\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:X-ODD\r\nDTSTART:20000101T000000\r\nTZOFFSETFROM:+2147483647\r\n"
      "TZOFFSETTO:-2147483648\r\nEND:X-ODD\r\nEND:VTIMEZONE\r\n";
  std::string events = hourly ? ics_vevent("UID:h\r\nDTSTART;TZID=Odd:20250301T000000\r\nRRULE:FREQ=HOURLY\r\n") : "";
  for (int i = 0; !hourly && i < 60; ++i)
    events += ics_vevent(
        std::format("UID:d-{}\r\nDTSTART;TZID=Odd:20250101T090000\r\nRRULE:FREQ=DAILY;BYHOUR=9,15\r\n", i));
  return ics_feed_text(zone + events + planning_meeting("2025-03-10"));
}

const nimbrel::testing::ZoneFeedFixtures kOddComponentFeeds([] {
  return std::vector<nimbrel::testing::ZoneFeedFixture>{
      {"an X- component's offsets, hourly", odd_component_feed(true), std::chrono::year{2025} / 3 / 10},
      {"an X- component's offsets, twice a day", odd_component_feed(false), std::chrono::year{2025} / 3 / 10}};
});

// Only the observances libical uses widen a recurring event's window: a huge offset in an X-
// component of the zone leaves an hourly series whole (24 occurrences of the day, where the spread
// of every child's offsets walked 24 years of hours and hit the step cap), and 60 events of two
// times a day beside the normal meeting read (they took the feed's step budget and failed the day).
TEST(IcsOwnZones, OnlyTheObservancesLibicalUsesWidenTheWindow) {
  ScopedTz tz("UTC");
  const IcsReading hourly = read_ics_day(odd_component_feed(true), day("2025-03-10"));
  std::vector<std::string> expected = {"normal 2025-03-10T12:00:00Z 2025-03-10T13:00:00Z"};
  for (int hour = 0; hour < 24; ++hour) {
    const auto at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + std::chrono::hours{hour};
    expected.push_back(std::format("h/{0:%FT%T}+01:00 {1:%FT%TZ} {1:%FT%TZ}", at + std::chrono::hours{1}, at));
  }
  EXPECT_EQ(sorted(hourly.events), sorted(expected)) << hourly.log;
  EXPECT_EQ(hourly.log, "");
  const IcsReading daily = read_ics_day(odd_component_feed(false), day("2025-03-10"));
  EXPECT_EQ(daily.events.size(), 121u) << daily.log;
  EXPECT_TRUE(std::ranges::any_of(daily.events, [](const std::string& e) { return e.starts_with("normal "); }))
      << daily.log;
  EXPECT_EQ(daily.log, "");
}

// 5,000 zones whose observance's TZOFFSETFROM is +2147483647 (libical reads 24 years, and moves a
// UTC UNTIL by it: each zone a thousand changes where its rule's own year holds 48), all named by
// one daily event's EXDATEs, beside the normal meeting, read through the feed reader: each zone is
// unreadable (its values read as local time, the warnings cut to a few), and the day reads within
// the reader's own limits with the normal meeting (the zones took the reader past its processor
// time, and every read of the day failed).
TEST(IcsOwnZones, ManyZonesOfOffsetsOutOfRangeReadWithinTheReadersLimits) {
  std::string zones, excluded;
  for (int i = 0; i < 5000; ++i) {
    zones += std::format("BEGIN:VTIMEZONE\r\nTZID:Far {}\r\nBEGIN:STANDARD\r\nDTSTART:16010101T000000\r\n"
                         "TZOFFSETFROM:+2147483647\r\nTZOFFSETTO:+0100\r\n"
                         "RRULE:FREQ=MONTHLY;BYMONTHDAY=1,8,15,22;UNTIL=16010102T000000Z\r\nEND:STANDARD\r\n"
                         "END:VTIMEZONE\r\n",
                         i);
    excluded += std::format("EXDATE;TZID=Far {}:20250101T090000\r\n", i);
  }
  const std::string text = ics_feed_text(
      zones + ics_vevent("UID:daily\r\nDTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\n" + excluded) +
      planning_meeting("2025-03-10"));
  ScopedTz tz("UTC");
  nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
  ics::FeedReader reader(NIMBREL_ICS_READER, kRoomyWalls);
  auto events = reader.events(std::make_shared<const ics::FeedText>(text), day("2025-03-10"));
  ASSERT_TRUE(events) << events.error().describe();
  std::vector<std::string> ids;
  for (const auto& e : *events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"daily/2025-03-10T09:00:00+00:00", "normal"}));
  EXPECT_NE(log.text().find("unknown ICS TZID Far 0; treating 20250101T090000 as local time"), std::string::npos)
      << log.text().substr(0, 1000);
}

}  // namespace
