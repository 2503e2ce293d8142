// A feed's own zones at the edges of how they are found, charged and refused, libical used plainly
// as the oracle: TZIDs that differ only in how they are written (escaped or not, a case, a byte of
// UTF-8), a zone written after the events that name it, copies of one zone of which one is broken,
// rules of every part libical knows charged at least the changes libical lists for them, rules
// libical walks astray, and UTC offsets written outside the form ±HHMM or ±HHMMSS that libical
// reads as some other number.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <format>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <ranges>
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

// A feed parsed by libical alone: each meeting as libical places it, in order, a TZID it finds no
// zone for read as UTC.
std::vector<std::string> libical_meetings(const std::string& text) {
  return sorted(LibicalCalendar(text).meetings(true));
}

// A zone as desktop clients write it: two unbounded yearly rules from 1601, `standard` and
// `summer` being TZOFFSETTO's text of each.
std::string desktop_zone(const std::string& tzid_line, const char* standard, const char* summer) {
  return std::format(
      "BEGIN:VTIMEZONE\r\n{0}\r\nBEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:{2}\r\nTZOFFSETTO:{1}\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
      "TZOFFSETFROM:{1}\r\nTZOFFSETTO:{2}\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
      tzid_line, standard, summer);
}

// The feeds of the test below, each a case's zones and its meetings "m-<n>" (09:00 on 10 March
// 2025), each naming its TZID parameter, the zones first or last.
std::vector<std::pair<std::string, std::string>> neighbour_tzid_feeds() {
  struct Case {
    const char* name;
    std::string zones;
    std::vector<const char*> parameters;  // each a meeting's TZID parameter, "m-<n>"
  };
  const std::vector<Case> cases = {
      {"one TZID escaped, the other written plain, different offsets",
       desktop_zone("TZID:A\\,B", "+0100", "+0200") + desktop_zone("TZID:A,B", "+0300", "+0400"),
       {"\"A,B\"", "A,B"}},
      {"a backslash before a comma", desktop_zone("TZID:A\\\\\\,B", "+0100", "+0200"), {"\"A\\,B\""}},
      {"a backslash at the end", desktop_zone("TZID:Zone\\\\", "+0500", "+0600"), {"\"Zone\\\"", "Zone\\"}},
      {"another case", desktop_zone("TZID:amsterdam time", "+0100", "+0200"), {"Amsterdam Time", "amsterdam time"}},
      {"UTF-8", desktop_zone("TZID:Z\xC3\xBCrich \xE2\x98\x83", "+0100", "+0200"), {"Z\xC3\xBCrich \xE2\x98\x83"}},
      {"a colon, quoted", desktop_zone("TZID:(UTC+05:30) Chennai\\, Kolkata", "+0530", "+0530"),
       {"\"(UTC+05:30) Chennai, Kolkata\""}},
      {"a trailing blank", desktop_zone("TZID:Blank ", "+0100", "+0200"), {"Blank", "\"Blank \""}},
      {"an escaped n", desktop_zone("TZID:Line\\nBreak", "+0100", "+0200"), {"\"Line\nBreak\"", "\"Line\\nBreak\""}},
  };
  std::vector<std::pair<std::string, std::string>> feeds;
  for (const bool zones_last : {false, true}) {
    for (const auto& c : cases) {
      std::string meetings;
      for (std::size_t i = 0; i < c.parameters.size(); ++i)
        meetings += ics_vevent(std::format("UID:m-{}\r\nDTSTART;TZID={}:20250310T090000\r\n", i, c.parameters[i]));
      feeds.emplace_back(std::format("{}{}", c.name, zones_last ? ", zones last" : ""),
                         ics_feed_text(zones_last ? meetings + c.zones : c.zones + meetings));
    }
  }
  return feeds;
}

const nimbrel::testing::ZoneFeedFixtures kNeighbourTzidFeeds([] {
  return nimbrel::testing::zone_fixtures("TZID neighbours: ", neighbour_tzid_feeds(), std::chrono::year{2025} / 3 / 10);
});

// TZIDs next to the ones with commas, semicolons and backslashes: written so that only their
// escaping tells them apart, in another case than the event's parameter, with UTF-8, quoted with
// a colon inside, and zones written after the events naming them. Each meeting (09:00 on 10 March
// 2025, winter time) is where libical alone puts it; a TZID libical finds no zone for reads as local
// time (UTC here) with the warning.
TEST(IcsZoneNeighbours, ATzidIsFoundAsLibicalFindsIt) {
  ScopedTz tz("UTC");
  for (const auto& [name, text] : neighbour_tzid_feeds()) {
    const IcsReading reading = read_ics_day(text, std::chrono::year{2025} / 3 / 10);
    EXPECT_EQ(sorted(reading.events), libical_meetings(text)) << name << ": " << reading.log;
  }
}

// The feeds of the test below: five copies of a zone under one TZID, one of them (at `place`)
// broken; and 300 copies, each of its own offset. Each copy is named by a meeting "m-<n>" at 09:00
// on 10 March 2025.
struct BrokenCopy {
  std::string name;
  int place;
  std::string text;
};

std::vector<BrokenCopy> broken_copies() {
  const std::string good = desktop_zone("TZID:Copy", "+0100", "+0200");
  const std::vector<std::pair<const char*, std::string>> broken = {
      {"+2400", desktop_zone("TZID:Copy", "+2400", "+0200")},
      {"no observance", "BEGIN:VTIMEZONE\r\nTZID:Copy\r\nEND:VTIMEZONE\r\n"},
      {"no DTSTART", "BEGIN:VTIMEZONE\r\nTZID:Copy\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0300\r\n"
                     "TZOFFSETTO:+0300\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n"},
      {"every minute", "BEGIN:VTIMEZONE\r\nTZID:Copy\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
                       "RRULE:FREQ=MINUTELY\r\nTZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\nEND:STANDARD\r\n"
                       "END:VTIMEZONE\r\n"},
  };
  std::vector<BrokenCopy> out;
  for (const auto& [name, copy] : broken) {
    for (int place = 0; place < 5; ++place) {
      std::string body;
      for (int i = 0; i < 5; ++i)
        body += (i == place ? copy : good) +
                ics_vevent(std::format("UID:m-{}\r\nDTSTART;TZID=Copy:20250310T090000\r\n", i));
      out.push_back({name, place, ics_feed_text(body)});
    }
  }
  return out;
}

std::string differing_copies() {
  std::string body;
  for (int i = 0; i < 300; ++i) {
    const int minutes = (i % 48 - 24) * 30;
    const std::string offset = std::format("{}{:02}{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60,
                                           std::abs(minutes) % 60);
    body += desktop_zone("TZID:Copy", offset.c_str(), offset.c_str()) +
            ics_vevent(std::format("UID:m-{}\r\nDTSTART;TZID=Copy:20250310T090000\r\n", i));
  }
  return ics_feed_text(body);
}

const nimbrel::testing::ZoneFeedFixtures kBrokenCopyFeeds([] {
  std::vector<nimbrel::testing::ZoneFeedFixture> feeds;
  for (auto& c : broken_copies())
    feeds.push_back({std::format("a broken copy: {} at {}", c.name, c.place), std::move(c.text),
                     std::chrono::year{2025} / 3 / 10});
  feeds.push_back({"300 copies of their own offsets", differing_copies(), std::chrono::year{2025} / 3 / 10});
  return feeds;
});

// Copies of one zone under one TZID where a copy is broken (an offset outside the range, no
// observance at all, an observance without DTSTART) or differs from the others: the zone libical's
// lookup gives is the one read, its meeting where libical puts it, or, when that copy is the
// broken one libical cannot be trusted with, read as local time after the warning. Hundreds of
// copies that differ in their offsets read as libical reads them too.
TEST(IcsZoneNeighbours, CopiesWithABrokenOneReadAsLibicalsLookupGivesThem) {
  ScopedTz tz("UTC");
  for (const auto& [name, place, text] : broken_copies()) {
    const LibicalCalendar libical(text);
    const IcsReading reading = read_ics_day(text, std::chrono::year{2025} / 3 / 10);
    const auto where = std::format("{} at {}: {}", name, place, reading.log.substr(0, 300));
    icaltimezone* found = icalcomponent_get_timezone(libical.calendar, "Copy");
    ASSERT_NE(found, nullptr);
    const bool broken_found = icaltimezone_get_component(found) ==
                              [&] {
                                icalcomponent* z = icalcomponent_get_first_component(libical.calendar,
                                                                                     ICAL_VTIMEZONE_COMPONENT);
                                for (int i = 0; i < place; ++i)
                                  z = icalcomponent_get_next_component(libical.calendar, ICAL_VTIMEZONE_COMPONENT);
                                return z;
                              }();
    if (!broken_found || name == "no observance" || name == "no DTSTART") {
      EXPECT_EQ(sorted(reading.events), sorted(libical.meetings(true))) << where;
    } else {
      for (const auto& e : reading.events) EXPECT_TRUE(e.ends_with(" 2025-03-10T09:00:00Z")) << where;
      EXPECT_EQ(reading.events.size(), 5u) << where;
      EXPECT_NE(reading.log.find("unknown ICS TZID Copy"), std::string::npos) << where;
    }
  }
  const std::string text = differing_copies();
  const IcsReading reading = read_ics_day(text, std::chrono::year{2025} / 3 / 10);
  EXPECT_EQ(sorted(reading.events), libical_meetings(text)) << reading.log.substr(0, 300);
  EXPECT_EQ(reading.log, "");
}

// The feeds of the test below: an offset as written, as TZOFFSETFROM or TZOFFSETTO, on a line
// written one of four ways, of the only observance of "Written" (a change in 2000), named by a
// meeting at 12:00 on 10 March 2025; the seconds east of UTC the meeting is read in (none:
// unreadable).
struct WrittenOffset {
  std::string where;
  std::string text;
  std::optional<int> at_meeting;
};

std::vector<WrittenOffset> written_offsets() {
  struct Case {
    const char* written;
    std::optional<int> seconds;  // east of UTC; none: unreadable
  };
  const Case cases[] = {
      {"+0060", std::nullopt},   {"+0099", std::nullopt},   {"+005960", std::nullopt}, {"+01:00", std::nullopt},
      {"0100", std::nullopt},    {"+01", std::nullopt},     {"+012", std::nullopt},    {"+12345", std::nullopt},
      {"+0001000", std::nullopt}, {"+0100x", std::nullopt}, {"+2400", std::nullopt},   {"-2360", std::nullopt},
      {"+0000", 0},              {"-0000", std::nullopt},              {"+000000", 0},            {"+2359", 86340},
      {"-235959", -86399},       {"+0545", 20700},          {"-0330", -12600},         {"+013015", 5415},
      {"+05\r\n 45", 20700},     {"+01:\r\n 00", std::nullopt},
  };
  // The line as written: its name in another case, folded, with a parameter whose quoted value
  // holds a colon.
  constexpr const char* kLines[] = {"{0}:{1}", "{2}:{1}", "{3}\r\n {4}:{1}", "{0};X-NOTE=\"a:b\":{1}"};
  std::vector<WrittenOffset> out;
  for (const auto& c : cases) {
    for (const auto [as_from, line] : std::views::cartesian_product(std::array{false, true}, kLines)) {
      const auto written = [&](const std::string& name, const char* value) {
        std::string lower = name;
        std::ranges::transform(lower, lower.begin(), [](char ch) { return char(std::tolower(ch)); });
        const std::string head = name.substr(0, 5), rest = name.substr(5);
        return std::vformat(line, std::make_format_args(name, value, lower, head, rest)) + "\r\n";
      };
      const std::string offsets = as_from ? written("TZOFFSETFROM", c.written) + "TZOFFSETTO:+0000\r\n"
                                          : "TZOFFSETFROM:+0000\r\n" + written("TZOFFSETTO", c.written);
      // As TZOFFSETFROM, the offset before the zone's only change (in 2000): not the meeting's.
      const std::optional<int> at_meeting = as_from ? (c.seconds ? std::optional<int>(0) : std::nullopt) : c.seconds;
      out.push_back({std::format("{}{}, written {}", c.written, as_from ? " as TZOFFSETFROM" : "", line),
                     ics_feed_text("BEGIN:VTIMEZONE\r\nTZID:Written\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n" +
                                   offsets + "END:STANDARD\r\nEND:VTIMEZONE\r\n" +
                                   ics_vevent("UID:m\r\nDTSTART;TZID=Written:20250310T120000\r\n")),
                     at_meeting});
    }
  }
  return out;
}

// Where the meeting of such a feed is read.
std::chrono::sys_seconds written_meeting(const WrittenOffset& w) {
  return std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + std::chrono::hours{12} -
         std::chrono::seconds{w.at_meeting.value_or(0)};
}

const nimbrel::testing::ZoneFeedFixtures kWrittenOffsetFeeds([] {
  std::vector<nimbrel::testing::ZoneFeedFixture> feeds;
  for (auto& w : written_offsets())
    feeds.push_back({"written offset: " + w.where, std::move(w.text),
                     std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(written_meeting(w))}});
  return feeds;
});

// UTC offsets written outside RFC 5545's form (a sign, then HHMM or HHMMSS, hours at most 23,
// minutes and seconds at most 59; not -0000) make their zone unreadable, whatever number libical
// reads for them: "+0060" (read as +01:00), "+01:00" (read as one minute), "0100" without a sign,
// two, three, five or seven digits, "-0000". Such a zone's meeting (12:00 on 10 March 2025) reads
// as local time (UTC here) after the warning; offsets written in the form, at the ends of the
// range, read where libical puts them.
TEST(IcsZoneNeighbours, AnOffsetWrittenOutsideItsFormIsRefused) {
  ScopedTz tz("UTC");
  for (const auto& w : written_offsets()) {
    if (!w.at_meeting) {
      const IcsReading reading = read_ics_day(w.text, std::chrono::year{2025} / 3 / 10);
      EXPECT_EQ(reading.events, std::vector<std::string>{"m 2025-03-10T12:00:00Z 2025-03-10T12:00:00Z"}) << w.where;
      EXPECT_EQ(reading.log, "unknown ICS TZID Written; treating 20250310T120000 as local time\n") << w.where;
      continue;
    }
    const auto at = written_meeting(w);
    const std::string expected = std::format("m {0:%FT%TZ} {0:%FT%TZ}", at);
    EXPECT_EQ(libical_meetings(w.text), std::vector<std::string>{expected}) << w.where;
    const IcsReading reading = read_ics_day(w.text, std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(at)});
    EXPECT_EQ(reading.events, std::vector<std::string>{expected}) << w.where;
    EXPECT_EQ(reading.log, "") << w.where;
  }
}

// A rule of BYWEEKNO without BYDAY that libical walks astray (its times stop rising: the same
// time again, then a minute later, a year back) goes another way each time libical walks it, in
// one process: BYWEEKNO=-36,45 from April 2017 listed 20,000 changes on one walk and over a
// million on another, BYWEEKNO=5,-5 some 21,000 give or take a hundred; it reads memory it never
// wrote, and may crash. No count made before working it out bounds what working it out lists:
// such a zone is left out (or, where libical crashed on it, the reader blamed it), its meeting
// (09:00 on 10 March 2025) read as local time after the warning. Rules of the same shape that
// libical walks in rising times read as their own: +01:00 before and after every change, 08:00
// UTC. Read through the reader program, which a crash in libical does not take down.
TEST(IcsZoneNeighbours, AWeekNumberRuleLibicalWalksAstrayIsLeftOut) {
  struct Case {
    const char* rule;
    const char* dtstart;
    bool astray;
  };
  const Case cases[] = {
      {"FREQ=YEARLY;BYWEEKNO=-36,45", "20170424T020000", true},
      {"FREQ=YEARLY;BYWEEKNO=5,-5", "20170424T020000", true},
      {"FREQ=YEARLY;BYWEEKNO=5,-5", "19000101T000000", false},
      {"FREQ=YEARLY;BYWEEKNO=-36,45", "19000101T000000", false},
      {"FREQ=YEARLY;BYWEEKNO=20,10", "20170424T020000", false},
  };
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    const std::string text = ics_feed_text(
        std::format("BEGIN:VTIMEZONE\r\nTZID:Weeks\r\nBEGIN:STANDARD\r\nDTSTART:{}\r\nTZOFFSETFROM:+0100\r\n"
                    "TZOFFSETTO:+0100\r\nRRULE:{}\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n",
                    c.dtstart, c.rule) +
        ics_vevent("UID:m\r\nDTSTART;TZID=Weeks:20250310T090000\r\n"));
    nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
    nimbrel::calendar::ics::FeedReader reader(NIMBREL_ICS_READER, kRoomyWalls);
    auto events = reader.events(std::make_shared<const nimbrel::calendar::ics::FeedText>(text),
                                std::chrono::year{2025} / 3 / 10);
    const auto where = std::format("{} from {}: {}", c.rule, c.dtstart, log.text());
    ASSERT_TRUE(events) << where << events.error().describe();
    std::vector<std::string> read;
    for (const auto& e : *events) read.push_back(e.id + " " + nimbrel::format_rfc3339(e.start));
    EXPECT_EQ(read, std::vector<std::string>{c.astray ? "m 2025-03-10T09:00:00Z" : "m 2025-03-10T08:00:00Z"}) << where;
    EXPECT_EQ(log.text().find("unknown ICS TZID Weeks; treating 20250310T090000 as local time") != std::string::npos,
              c.astray)
        << where;
  }
}

// Zones of one observance whose rule is made at random from every part libical knows (DAILY,
// WEEKLY, MONTHLY and YEARLY; INTERVAL; BYMONTH, BYWEEKNO (with BYDAY), BYYEARDAY and BYMONTHDAY,
// negative values among them; BYDAY with and without ordinals; BYSETPOS; BYHOUR, BYMINUTE and BYSECOND;
// WKST; UNTIL as a date or a UTC time, COUNT, both or neither), from a DTSTART that is a date or a
// date-time, with RDATE lines of many values or of periods beside it. Read within a budget of one
// change less than libical lists for it, the zone is left out (its meeting read as local time
// after the warning): its charge is at least what libical lists. Read within the whole budget, a
// zone read as its own puts its meeting where libical's conversion puts it.
TEST(IcsZoneNeighbours, EveryRulePartIsChargedAtLeastWhatLibicalLists) {
  std::mt19937 rng(20261216);
  const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const auto chance = [&](int percent) { return uniform(1, 100) <= percent; };
  const auto list = [&](int most, const std::function<std::string()>& value) {
    std::string out;
    for (int n = uniform(1, most); n > 0; --n) out += (out.empty() ? "" : ",") + value();
    return out;
  };
  const auto signed_value = [&](int most) {
    const int v = uniform(1, most);
    return std::to_string(chance(30) ? -v : v);
  };
  constexpr const char* kWeekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  constexpr const char* kFreqs[] = {"DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  const auto rule = [&](int year, int freq) {
    std::string text = std::format("FREQ={}", kFreqs[freq]);
    if (chance(30)) text += std::format(";INTERVAL={}", uniform(1, 5));
    if (chance(40)) text += ";BYMONTH=" + list(4, [&] { return std::to_string(uniform(1, 12)); });
    // (With BYDAY always: libical walks some week numbers without it astray, reading memory it
    // never wrote; the test above reads those through the reader program.)
    const bool weeks = freq == 3 && chance(35);
    if (weeks) text += ";BYWEEKNO=" + list(5, [&] { return signed_value(53); });
    if (freq == 3 && chance(25)) text += ";BYYEARDAY=" + list(5, [&] { return signed_value(366); });
    if (freq != 1 && chance(30)) text += ";BYMONTHDAY=" + list(4, [&] { return signed_value(31); });
    if (weeks || chance(60))
      text += ";BYDAY=" + list(4, [&] {
                const bool ordinal = freq >= 2 && chance(50);
                return (ordinal ? signed_value(freq == 3 ? 53 : 5) : "") + kWeekdays[uniform(0, 6)];
              });
    if (chance(30)) text += ";BYSETPOS=" + list(3, [&] { return signed_value(10); });
    if (chance(15)) text += ";BYHOUR=" + list(3, [&] { return std::to_string(uniform(0, 23)); });
    if (chance(10)) text += ";BYMINUTE=" + list(3, [&] { return std::to_string(uniform(0, 59)); });
    if (chance(10)) text += ";BYSECOND=" + list(2, [&] { return std::to_string(uniform(0, 59)); });
    if (chance(20)) text += std::format(";WKST={}", kWeekdays[uniform(0, 6)]);
    const int span = freq <= 1 ? 60 : 300;
    if (freq <= 1 || chance(50))  // (daily and weekly rules to 2267 are far past the budget)
      text += chance(50) ? std::format(";UNTIL={:04}{:02}{:02}", year + uniform(0, span), uniform(1, 12), uniform(1, 28))
                         : std::format(";UNTIL={:04}1231T235959Z", year + uniform(0, span));
    if (chance(30)) text += std::format(";COUNT={}", uniform(1, chance(50) ? 10 : 5000));
    return text;
  };
  constexpr std::uint64_t kBudget = 100'000;
  ScopedTz tz("UTC");
  std::size_t tight_rounds = 0, read_rounds = 0;
  for (int round = 0; round < 200; ++round) {
    // (Daily and weekly rules from centuries ago list more than the budget: from 1990 here.)
    const int freq = uniform(0, 3);
    const int year = freq >= 2 && chance(25) ? uniform(1601, 1900) : uniform(1990, 2030);
    std::string observance = std::format("BEGIN:STANDARD\r\nTZOFFSETFROM:{}\r\nTZOFFSETTO:+0100\r\n",
                                         chance(30) ? "+0959" : "+0100");
    observance += chance(20) ? std::format("DTSTART;VALUE=DATE:{:04}0106\r\n", year)
                             : std::format("DTSTART:{:04}{:02}{:02}T020000\r\n", year, uniform(1, 12), uniform(1, 28));
    observance += "RRULE:" + rule(year, freq) + "\r\n";
    if (chance(20)) {
      const bool periods = chance(50);
      observance += (periods ? "RDATE;VALUE=PERIOD:" : "RDATE:") + list(30, [&] {
        const std::string at = std::format("{}{:02}{:02}T020000", uniform(1700, 2200), uniform(1, 12), uniform(1, 28));
        return periods ? at + "Z/PT1H" : at;
      }) + "\r\n";
    }
    observance += "END:STANDARD\r\n";
    const std::string text = ics_feed_text("BEGIN:VTIMEZONE\r\nTZID:Z0\r\n" + observance + "END:VTIMEZONE\r\n" +
                                           ics_vevent("UID:m\r\nDTSTART;TZID=Z0:20250310T090000\r\n"));
    const LibicalCalendar libical(text);
    const std::uint64_t listed = libical.listed("Z0");
    const auto where = std::format("round {}: libical lists {}\n{}", round, listed, observance);
    if (listed > 1 && listed <= kBudget) {
      ++tight_rounds;
      const IcsReading tight = read_ics_day(text, std::chrono::year{2025} / 3 / 10, {.zone_changes = listed - 1});
      EXPECT_EQ(tight.log, "unknown ICS TZID Z0; treating 20250310T090000 as local time\n") << where;
    }
    // The meeting is read on the day libical puts it (before a zone's first change, its
    // TZOFFSETFROM holds).
    const std::vector<std::string> meetings = sorted(libical.meetings(true));
    ASSERT_EQ(meetings.size(), 1u) << where;
    const int on = std::stoi(meetings[0].substr(10, 2));
    const IcsReading reading =
        read_ics_day(text, std::chrono::year{2025} / 3 / on, {.zone_changes = kBudget});
    if (reading.log.empty()) {
      ++read_rounds;
      EXPECT_EQ(sorted(reading.events), meetings) << where;
    } else {
      EXPECT_GT(listed, 0u) << where << reading.log;
    }
  }
  EXPECT_GT(tight_rounds, 100u);
  EXPECT_GT(read_rounds, 70u);
}

}  // namespace
