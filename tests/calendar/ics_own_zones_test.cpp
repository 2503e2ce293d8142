// A feed's own zones (its VTIMEZONEs) as libical finds and reads them, libical used plainly as the
// oracle: a TZID names the zone libical's own lookup finds for its text, whatever characters it
// holds; copies of one zone under one TZID cost one; zones whose rules together could change them
// often, but whose changes libical lists are few (histories of bounded periods, real zones written
// change by change, rules narrowed by COUNT, BYWEEKNO, BYSETPOS), are read as their own. What a zone
// is charged, its offsets, and a seeded property over generated zones: ics_zone_*_test.cpp.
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

// Feeds of Amsterdam's zone as a desktop mail client writes it under a TZID that holds what RFC
// 5545 escapes (the VTIMEZONE's TZID line's value as written, the event's TZID parameter), and a
// meeting at 09:00 on 10 March 2025 naming it.
std::vector<std::pair<const char*, std::string>> escaped_tzid_feeds() {
  struct Case {
    const char* name;
    const char* written;    // the VTIMEZONE's TZID line's value
    const char* parameter;  // the event's TZID parameter
  };
  const Case cases[] = {
      {"commas, the parameter quoted", "(UTC+01:00) Amsterdam\\, Berlin\\, Bern\\, Rome\\, Stockholm\\, Vienna",
       "\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna\""},
      {"commas, the parameter unquoted", "(UTC+01:00) Amsterdam\\, Berlin\\, Bern\\, Rome\\, Stockholm\\, Vienna",
       "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna"},
      {"commas written plain", "(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna",
       "\"(UTC+01:00) Amsterdam, Berlin, Bern, Rome, Stockholm, Vienna\""},
      {"a semicolon", "Amsterdam\\; Berlin", "\"Amsterdam; Berlin\""},
      {"a backslash, the parameter unquoted", "Amsterdam\\\\Berlin", "Amsterdam\\Berlin"},
      {"a backslash, the parameter quoted", "Amsterdam\\\\Berlin", "\"Amsterdam\\Berlin\""},
      {"all three", "A\\, B\\; C\\\\D", "\"A, B; C\\D\""},
  };
  std::vector<std::pair<const char*, std::string>> feeds;
  for (const auto& c : cases)
    feeds.emplace_back(c.name, ics_feed_text(client_zone(c.written, 60, 120) +
                                             ics_vevent(std::format("UID:m\r\nDTSTART;TZID={}:20250310T090000\r\n",
                                                                    c.parameter))));
  return feeds;
}

const nimbrel::testing::ZoneFeedFixtures kEscapedTzidFeeds([] {
  return nimbrel::testing::zone_fixtures("escaped TZID: ", escaped_tzid_feeds(), std::chrono::year{2025} / 3 / 10);
});

// A TZID names the zone libical finds for its text: the VTIMEZONE's TZID unescaped (a comma, a
// semicolon or a backslash escaped as RFC 5545 writes them, or a comma written plain, which libical
// reads the same), matched with the event's TZID parameter, quoted or not, whatever it holds.
// Amsterdam's zone as a desktop mail client writes it, a meeting at 09:00 on 10 March 2025 (winter
// time, +01:00): 08:00 UTC, where libical alone puts it, with no warning.
TEST(IcsOwnZones, ATzidNamesTheZoneLibicalFindsForItsText) {
  ScopedTz tz("UTC");
  for (const auto& [name, text] : escaped_tzid_feeds()) {
    const IcsReading reading = read_ics_day(text, day("2025-03-10"));
    EXPECT_EQ(reading.events, LibicalCalendar(text).meetings()) << name;
    EXPECT_EQ(reading.events, std::vector<std::string>{"m 2025-03-10T08:00:00Z 2025-03-10T08:00:00Z"}) << name;
    EXPECT_EQ(reading.log, "") << name;
  }
}

// The feeds of the test below: copies of one zone under one TZID, and the budget each is read in.
struct CopiesCase {
  std::string name;
  std::string text;
  std::uint64_t budget = ics::kMostOwnZoneChanges;
};

std::vector<CopiesCase> copies_cases() {
  const auto from_year_one = [](int copy) {
    return std::format(
        "BEGIN:VTIMEZONE\r\nTZID:Old\r\nX-COPY:{}\r\nBEGIN:STANDARD\r\nDTSTART:00011028T030000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:00010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
        "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
        copy);
  };
  std::vector<CopiesCase> cases;
  for (const auto& [copies, old] : {std::pair{400, false}, std::pair{60, true}}) {
    std::string body;
    for (int i = 0; i < copies; ++i)
      body += (old ? from_year_one(i) : client_zone("India", 330, 330)) +
              ics_vevent(std::format("UID:m-{}\r\nDTSTART;TZID={}:20250310T090000\r\n", i, old ? "Old" : "India"));
    cases.push_back({std::format("{} copies{}", copies, old ? " from the year 1" : ""), ics_feed_text(body)});
  }
  // 2,500 changes, an hour apart, at +03:00; and a client's zone at +05:30.
  std::string dense = "BEGIN:VTIMEZONE\r\nTZID:Twice\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
                      "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n";
  for (int i = 0; i < 2500; ++i)
    dense += std::format("RDATE:{:%Y%m%dT%H%M%S}\r\n",
                         std::chrono::sys_days{std::chrono::year{2000} / 1 / 1} + std::chrono::hours{i + 1});
  dense += "END:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string client = client_zone("Twice", 330, 330);
  const std::string meeting = ics_vevent("UID:m\r\nDTSTART;TZID=Twice:20250310T090000\r\n");
  cases.push_back({"two zones under one TZID, the dense one first", ics_feed_text(dense + client + meeting), 3000});
  cases.push_back({"two zones under one TZID, the dense one last", ics_feed_text(client + dense + meeting), 3000});
  return cases;
}

const nimbrel::testing::ZoneFeedFixtures kZoneCopiesFeeds([] {
  std::vector<nimbrel::testing::ZoneFeedFixture> feeds;
  for (auto& c : copies_cases())
    feeds.push_back({"copies: " + c.name, std::move(c.text), std::chrono::year{2025} / 3 / 10});
  return feeds;
});

// Copies of one zone under one TZID cost one: libical works out the copy its lookup gives, and
// that copy alone is charged (and gives the offsets' spread and the place a read notes). A feed
// written as joined one-event files, each with its copy of a zone as a desktop client writes it
// (+05:30 all year, two yearly rules from 1601: some 1,340 changes each), each meeting at 09:00
// naming it, and copies of a zone whose rules start in the year 1 (some 4,500 each): every meeting
// at 03:30 UTC, where libical puts it. Two different zones under one TZID: the meeting where libical
// puts it, whichever it finds (the budget holds either, not both).
TEST(IcsOwnZones, CopiesOfOneZoneCostOne) {
  ScopedTz tz("UTC");
  for (const auto& c : copies_cases()) {
    const IcsReading reading = read_ics_day(c.text, day("2025-03-10"), {.zone_changes = c.budget});
    const std::vector<std::string> libical = sorted(LibicalCalendar(c.text).meetings());
    EXPECT_EQ(sorted(reading.events), libical) << c.name;
    EXPECT_EQ(reading.log, "") << c.name << ": " << reading.log.substr(0, 300);
    if (!c.name.starts_with("two")) {
      EXPECT_TRUE(std::ranges::all_of(libical, [](const std::string& e) { return e.ends_with("T03:30:00Z"); }))
          << c.name;
    }
  }
}

// A zone of a real place written change by change from the zone database (std::chrono's): each
// change from 1900 to 2026 an observance whose yearly rule ends at that change (UNTIL, in UTC),
// STANDARD or DAYLIGHT as the database says, its offsets those before and after it.
std::string zone_change_by_change(const std::string& tzid, const std::string& place) {
  using namespace std::chrono;
  const auto seconds_text = [](seconds s) {
    const auto a = abs(s).count();
    return std::format("{}{:02}{:02}{:02}", s < seconds{0} ? '-' : '+', a / 3600, a / 60 % 60, a % 60);
  };
  const time_zone* zone = locate_zone(place);
  std::string out = std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\n", tzid);
  sys_info info = zone->get_info(sys_days{year{1900} / 1 / 1});
  while (info.end < sys_days{year{2027} / 1 / 1}) {
    const sys_info next = zone->get_info(info.end);
    const char* kind = next.save != minutes{0} ? "DAYLIGHT" : "STANDARD";
    out += std::format("BEGIN:{0}\r\nDTSTART:{1:%Y%m%dT%H%M%S}\r\nTZOFFSETFROM:{2}\r\nTZOFFSETTO:{3}\r\n"
                       "RRULE:FREQ=YEARLY;UNTIL={4:%Y%m%dT%H%M%S}Z\r\nEND:{0}\r\n",
                       kind, info.end + info.offset, seconds_text(info.offset), seconds_text(next.offset), info.end);
    info = next;
  }
  return out + "END:VTIMEZONE\r\n";
}

// The feeds of the test below: a zone's changes, and the meetings naming it (the body of a feed).
struct FewChangesCase {
  std::string name;
  std::string body;
};

std::vector<FewChangesCase> few_changes_cases() {
  const auto history = [](const std::string& tzid, int pairs) {
    std::string zone = std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\n", tzid);
    for (int i = 0; i < pairs; ++i) {
      const int year = 1900 + 2 * i;
      zone += std::format(
          "BEGIN:DAYLIGHT\r\nDTSTART:{0}0325T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
          "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;UNTIL={1}0330T010000Z\r\nEND:DAYLIGHT\r\n"
          "BEGIN:STANDARD\r\nDTSTART:{0}1028T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
          "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL={1}1031T010000Z\r\nEND:STANDARD\r\n",
          year, year + 1);
    }
    zone += std::format(
        "BEGIN:DAYLIGHT\r\nDTSTART:{0}0325T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n"
        "BEGIN:STANDARD\r\nDTSTART:{0}1028T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n",
        1900 + 2 * pairs);
    return zone + "END:VTIMEZONE\r\n";
  };
  // Since 2020, +04:00; the rule's changes keep it so.
  const auto since = [](const std::string& tzid, const std::string& rule) {
    return std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\nBEGIN:STANDARD\r\nDTSTART:20200102T020000\r\n"
                       "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0400\r\nEND:STANDARD\r\nBEGIN:STANDARD\r\n"
                       "DTSTART:20200106T020000\r\nTZOFFSETFROM:+0400\r\nTZOFFSETTO:+0400\r\nRRULE:{}\r\n"
                       "END:STANDARD\r\nEND:VTIMEZONE\r\n",
                       tzid, rule);
  };
  const auto meeting = [](const std::string& uid, const std::string& tzid) {
    return ics_vevent(std::format("UID:{}\r\nDTSTART;TZID={}:20250310T090000\r\n", uid, tzid));
  };
  std::vector<FewChangesCase> cases = {
      {"27 bounded yearly pairs", history("History", 27) + meeting("m", "History")},
      {"60 bounded yearly pairs", history("History", 60) + meeting("m", "History")},
      {"Atlantic/Azores change by change", zone_change_by_change("Azores", "Atlantic/Azores") + meeting("m", "Azores")},
  };
  for (const char* rule : {"FREQ=MONTHLY;BYDAY=TH;COUNT=2", "FREQ=YEARLY;BYWEEKNO=10;BYDAY=SU",
                           "FREQ=MONTHLY;INTERVAL=12;BYDAY=SU;BYSETPOS=-1",
                           "FREQ=YEARLY;BYYEARDAY=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16;BYDAY=MO,TU;BYSETPOS=1"})
    cases.push_back({rule, since("Since", rule) + meeting("m", "Since")});
  std::string weeks;
  for (int i = 0; i < 20; ++i)
    weeks += std::format("BEGIN:VTIMEZONE\r\nTZID:Weeks {0}\r\nBEGIN:STANDARD\r\nDTSTART:00010105T020000\r\n"
                         "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\n"
                         "RRULE:FREQ=YEARLY;BYWEEKNO=1,2,3,4,5,6,7;BYDAY=1MO\r\n"
                         "END:STANDARD\r\nEND:VTIMEZONE\r\n",
                         i) +
             meeting(std::format("m-{}", i), std::format("Weeks {}", i));
  cases.push_back({"20 zones of a week-numbered rule from the year 1", weeks + client_zone("Client", 60, 120) +
                                                                           meeting("client", "Client")});

  return cases;
}

const nimbrel::testing::ZoneFeedFixtures kFewChangesFeeds([] {
  std::vector<nimbrel::testing::ZoneFeedFixture> feeds;
  for (const auto& c : few_changes_cases())
    feeds.push_back({"few changes: " + c.name, ics_feed_text(c.body), std::chrono::year{2025} / 3 / 10});
  return feeds;
});

// Zones whose rules together could change them more than 52 times a year, but whose changes a year
// are few as libical lists them: read as their own, each meeting (09:00 on 10 March 2025) where
// libical puts it, with no warning. Histories of bounded yearly pairs (27 and 60 pairs, two years
// each from 1900, then the usual pair); Atlantic/Azores written change by change (where the zone
// database puts the meeting too); rules narrowed by a small COUNT, BYWEEKNO, BYSETPOS; and twenty
// zones of one week-numbered rule from the year 1 (one change a year, not one a week) beside a
// client's zone.
TEST(IcsOwnZones, ZonesAreReadAsLibicalListsTheirChanges) {
  const std::vector<FewChangesCase> cases = few_changes_cases();
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    const std::string text = ics_feed_text(c.body);
    const IcsReading reading = read_ics_day(text, day("2025-03-10"));
    EXPECT_EQ(sorted(reading.events), sorted(LibicalCalendar(text).meetings())) << c.name;
    EXPECT_EQ(reading.log, "") << c.name << ": " << reading.log.substr(0, 300);
  }
  // The zone database puts the Azores meeting at 10:00 UTC (-01:00), as libical does.
  EXPECT_EQ(LibicalCalendar(ics_feed_text(cases[2].body)).meetings(),
            std::vector<std::string>{"m 2025-03-10T10:00:00Z 2025-03-10T10:00:00Z"});
}

}  // namespace
