// A feed's own zones (its VTIMEZONEs) as libical reads them, libical used plainly as the oracle:
// a TZID names the zone libical's own lookup finds for its text, whatever characters it holds;
// copies of one zone under one TZID cost one; zones are charged at least the changes libical lists
// as it works them out, whatever their rules (histories of bounded periods, BYWEEKNO, BYSETPOS,
// COUNT, an UNTIL moved by the observance's offset), so that a zone read as its own is one libical
// works out within the budget; a zone libical cannot be trusted with (an offset outside the range
// of a UTC offset, a rule finer than daily) is refused, and one past the budget left out, each read
// as a TZID nothing defines; only the observances libical uses widen an event's window; and what a
// zone costs is the same on every read of one parse.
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
#include "tests/support/ics_feed_text.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace calendar_test;
namespace ics = nimbrel::calendar::ics;

// The meeting on the day beside each zone, which every reading of the day must keep.
std::string planning_meeting(const char* date) {
  std::string compact(date);
  std::erase(compact, '-');
  return ics_vevent(std::format("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:{}T120000Z\r\nDTEND:{}T130000Z\r\n",
                                compact, compact));
}

// A UTC offset as TZOFFSETFROM and TZOFFSETTO write it.
std::string offset_text(int minutes) {
  return std::format("{}{:02}{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
}

// A zone as desktop clients write it: two unbounded yearly rules from 1601 (summer time from the
// last Sunday of March to the last Sunday of October), `summer` minutes east of UTC then and
// `standard` otherwise.
std::string client_zone(const std::string& tzid, int standard, int summer) {
  return std::format(
      "BEGIN:VTIMEZONE\r\nTZID:{0}\r\nBEGIN:STANDARD\r\nDTSTART:16011028T030000\r\n"
      "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:{2}\r\nTZOFFSETTO:{1}\r\nEND:STANDARD\r\n"
      "BEGIN:DAYLIGHT\r\nDTSTART:16010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
      "TZOFFSETFROM:{1}\r\nTZOFFSETTO:{2}\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
      tzid, offset_text(standard), offset_text(summer));
}

// libical used plainly on a feed's text.
struct LibicalCalendar {
  explicit LibicalCalendar(const std::string& text) : calendar(icalparser_parse_string(text.c_str())) {
    EXPECT_NE(calendar, nullptr);
  }
  ~LibicalCalendar() {
    if (calendar) icalcomponent_free(calendar);
  }
  LibicalCalendar(const LibicalCalendar&) = delete;
  LibicalCalendar& operator=(const LibicalCalendar&) = delete;

  // The zone libical's lookup gives for a TZID's text; none when it finds none.
  icaltimezone* zone(const std::string& tzid) const {
    return calendar ? icalcomponent_get_timezone(calendar, tzid.c_str()) : nullptr;
  }
  // The changes libical lists for that zone as it works it out (icaltimezone_expand_vtimezone
  // over each of its components, up to 2267, as a conversion in 2262 works them out).
  std::uint64_t listed(const std::string& tzid) const {
    icaltimezone* z = zone(tzid);
    if (!z) return 0;
    icalcomponent* vtimezone = icaltimezone_get_component(z);
    std::uint64_t n = 0;
    for (icalcomponent* o = icalcomponent_get_first_component(vtimezone, ICAL_ANY_COMPONENT); o;
         o = icalcomponent_get_next_component(vtimezone, ICAL_ANY_COMPONENT)) {
      icalarray* changes = icalarray_new(1, 256);  // counted only: a byte of each is kept
      icaltimezone_expand_vtimezone(o, 2267, changes);
      n += changes->num_elements;
      icalarray_free(changes);
    }
    return n;
  }
  // Each VEVENT's DTSTART as libical's own conversion places it in the zone its TZID parameter
  // names, as read_ics_day shows an event without DTEND: "uid start start".
  std::vector<std::string> meetings() const {
    std::vector<std::string> out;
    if (!calendar) return out;
    for (icalcomponent* e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
      icalproperty* start = icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY);
      icalparameter* tzid = start ? icalproperty_get_first_parameter(start, ICAL_TZID_PARAMETER) : nullptr;
      if (!tzid) continue;
      icaltimezone* z = zone(icalparameter_get_tzid(tzid));
      EXPECT_NE(z, nullptr) << icalparameter_get_tzid(tzid);
      if (!z) continue;
      const std::chrono::sys_seconds at{
          std::chrono::seconds{icaltime_as_timet_with_zone(icalproperty_get_dtstart(start), z)}};
      out.push_back(std::format("{0} {1:%FT%TZ} {1:%FT%TZ}", icalcomponent_get_uid(e), at));
    }
    return out;
  }

  icalcomponent* calendar;
};

// The events of a reading in the order of their text, for comparing as sets.
std::vector<std::string> sorted(std::vector<std::string> events) {
  std::ranges::sort(events);
  return events;
}

// What libical used plainly makes of a feed's own zones "Z0", "Z1", …, each named by the meeting
// "m-<n>" at 09:00 on 10 March 2025: the changes it lists for all of them, and each meeting as
// read_ics_day shows it, placed by libical's own conversion.
struct LibicalZones {
  std::uint64_t listed = 0;
  std::vector<std::string> meetings;
};
LibicalZones libical_zones(const std::string& text, int count) {
  const LibicalCalendar libical(text);
  LibicalZones out;
  for (int z = 0; z < count; ++z) out.listed += libical.listed(std::format("Z{}", z));
  out.meetings = sorted(libical.meetings());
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
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Own\r\n";
    for (const char* rule : c.rules)
      zone += std::format("BEGIN:STANDARD\r\nDTSTART:20200101T000000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0200\r\n"
                          "RRULE:{}\r\nEND:STANDARD\r\n",
                          rule);
    zone += "END:VTIMEZONE\r\n";
    const IcsReading reading =
        read_ics_day(ics_feed_text(zone + ics_vevent("UID:z\r\nDTSTART;TZID=Own:20250310T120000\r\n") +
                                   planning_meeting("2025-03-10")),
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
    const IcsReading reading = read_ics_day(ics_feed_text(c.zones + meetings + planning_meeting("2025-03-10")),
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
// many rules of one observance (libical adds its DTSTART before each), a UTC UNTIL at a year's last
// second that libical moves into the next year by the observance's TZOFFSETFROM (+09:59) before it
// ends the rule. Each is read within a budget of one change less than libical lists for it (left
// out, its meeting read as local time after the warning) and within twice that (read as its own,
// where libical's conversion puts its meeting).
TEST(IcsHostileZones, AZoneIsChargedEveryChangeLibicalLists) {
  const auto zone = [](const std::string& observance, const char* from = "+0300") {
    return "BEGIN:VTIMEZONE\r\nTZID:Z0\r\nBEGIN:STANDARD\r\n" + observance + "TZOFFSETFROM:" + from +
           "\r\nTZOFFSETTO:+0200\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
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
      {"a UTC UNTIL moved into the next year",
       zone("DTSTART:19990101T000000\r\n"
            "RRULE:FREQ=YEARLY;BYMONTH=1;BYMONTHDAY=1;BYHOUR=0,1,2,3,4,5,6,7,8,9;UNTIL=19991231T235959Z\r\n",
            "+0959")},
      {"a UTC UNTIL moved into the next year, every day",
       zone("DTSTART:19991101T050000\r\nRRULE:FREQ=DAILY;UNTIL=19991231T235959Z\r\n", "+0959")},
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

// A TZID names the zone libical finds for its text: the VTIMEZONE's TZID unescaped (a comma, a
// semicolon or a backslash escaped as RFC 5545 writes them, or a comma written plain, which libical
// reads the same), matched with the event's TZID parameter, quoted or not, whatever it holds.
// Amsterdam's zone as a desktop mail client writes it, a meeting at 09:00 on 10 March 2025 (winter
// time, +01:00): 08:00 UTC, where libical alone puts it, with no warning.
TEST(IcsOwnZones, ATzidNamesTheZoneLibicalFindsForItsText) {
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
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    const std::string text =
        ics_feed_text(client_zone(c.written, 60, 120) +
                      ics_vevent(std::format("UID:m\r\nDTSTART;TZID={}:20250310T090000\r\n", c.parameter)));
    const IcsReading reading = read_ics_day(text, day("2025-03-10"));
    EXPECT_EQ(reading.events, LibicalCalendar(text).meetings()) << c.name;
    EXPECT_EQ(reading.events, std::vector<std::string>{"m 2025-03-10T08:00:00Z 2025-03-10T08:00:00Z"}) << c.name;
    EXPECT_EQ(reading.log, "") << c.name;
  }
}

// Copies of one zone under one TZID cost one: libical works out the copy its lookup gives, and
// that copy alone is charged (and gives the offsets' spread and the place a read notes). A feed
// written as joined one-event files, each with its copy of a zone as a desktop client writes it
// (+05:30 all year, two yearly rules from 1601: some 1,340 changes each), each meeting at 09:00
// naming it, and copies of a zone whose rules start in the year 1 (some 4,500 each): every meeting
// at 03:30 UTC, where libical puts it. Two different zones under one TZID: the meeting where libical
// puts it, whichever it finds (the budget holds either, not both).
TEST(IcsOwnZones, CopiesOfOneZoneCostOne) {
  const auto from_year_one = [](int copy) {
    return std::format(
        "BEGIN:VTIMEZONE\r\nTZID:Old\r\nX-COPY:{}\r\nBEGIN:STANDARD\r\nDTSTART:00011028T030000\r\n"
        "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\r\nTZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:00010325T020000\r\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\r\n"
        "TZOFFSETFROM:+0530\r\nTZOFFSETTO:+0530\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n",
        copy);
  };
  struct Case {
    std::string name;
    std::string text;
    std::uint64_t budget = ics::kMostOwnZoneChanges;
  };
  std::vector<Case> cases;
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

  ScopedTz tz("UTC");
  for (const auto& c : cases) {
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

// Zones whose rules together could change them more than 52 times a year, but whose changes a year
// are few as libical lists them: read as their own, each meeting (09:00 on 10 March 2025) where
// libical puts it, with no warning. Histories of bounded yearly pairs (27 and 60 pairs, two years
// each from 1900, then the usual pair); Atlantic/Azores written change by change (where the zone
// database puts the meeting too); rules narrowed by a small COUNT, BYWEEKNO, BYSETPOS; and twenty
// zones of one week-numbered rule from the year 1 (one change a year, not one a week) beside a
// client's zone.
TEST(IcsOwnZones, ZonesAreReadAsLibicalListsTheirChanges) {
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
  struct Case {
    std::string name;
    std::string body;
  };
  std::vector<Case> cases = {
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

// A zone whose observance libical uses names an offset outside the range of a UTC offset (±HHMM or
// ±HHMMSS, hours at most 23, minutes and seconds at most 59, not -0000) is unreadable, by its value
// or by its written digits (libical reads +0099 as +01:39, +12345 as 123 hours, +01:00 as a minute):
// read as a TZID nothing defines, a meeting at 12:00 on 10 March 2025 in local time (UTC here) after
// the warning. One within the range, at its ends included, reads where libical puts it: 12:00 less
// the offset (the day libical's time falls on is read). An observance without TZOFFSETFROM (libical
// takes TZOFFSETTO for it) reads; an offset in a component libical does not use (an X- component, an
// observance without DTSTART) plays no part.
TEST(IcsOwnZones, AnOffsetOutOfRangeMakesTheZoneUnreadable) {
  struct Case {
    const char* name;
    std::string observances;
    std::optional<int> offset;  // seconds east of UTC at the meeting; none: unreadable
  };
  const auto standard = [](const std::string& offsets) {
    return "BEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n" + offsets + "END:STANDARD\r\n";
  };
  const auto both = [&](const char* from, const char* to) {
    return standard(std::format("TZOFFSETFROM:{}\r\nTZOFFSETTO:{}\r\n", from, to));
  };
  const std::vector<Case> cases = {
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
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    const std::string text = ics_feed_text("BEGIN:VTIMEZONE\r\nTZID:Edge\r\n" + c.observances + "END:VTIMEZONE\r\n" +
                                           ics_vevent("UID:m\r\nDTSTART;TZID=Edge:20250310T120000\r\n"));
    if (!c.offset) {
      const IcsReading reading = read_ics_day(text, day("2025-03-10"));
      EXPECT_EQ(reading.events, std::vector<std::string>{"m 2025-03-10T12:00:00Z 2025-03-10T12:00:00Z"}) << c.name;
      EXPECT_EQ(reading.log, "unknown ICS TZID Edge; treating 20250310T120000 as local time\n") << c.name;
      continue;
    }
    const auto at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + std::chrono::hours{12} -
                    std::chrono::seconds{*c.offset};
    const std::string expected = std::format("m {0:%FT%TZ} {0:%FT%TZ}", at);
    EXPECT_EQ(LibicalCalendar(text).meetings(), std::vector<std::string>{expected}) << c.name;
    const IcsReading reading =
        read_ics_day(text, std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(at)});
    EXPECT_EQ(reading.events, std::vector<std::string>{expected}) << c.name;
    EXPECT_EQ(reading.log, "") << c.name;
  }
}

// Only the observances libical uses widen a recurring event's window: a huge offset in an X-
// component of the zone leaves an hourly series whole (24 occurrences of the day, where the spread
// of every child's offsets walked 24 years of hours and hit the step cap), and 60 events of two
// times a day beside the normal meeting read (they took the feed's step budget and failed the day).
TEST(IcsOwnZones, OnlyTheObservancesLibicalUsesWidenTheWindow) {
  const std::string zone =
      "BEGIN:VTIMEZONE\r\nTZID:Odd\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\nTZOFFSETFROM:+0100\r\n"
      "TZOFFSETTO:+0100\r\nEND:STANDARD\r\nBEGIN:X-ODD\r\nDTSTART:20000101T000000\r\nTZOFFSETFROM:+2147483647\r\n"
      "TZOFFSETTO:-2147483648\r\nEND:X-ODD\r\nEND:VTIMEZONE\r\n";
  std::string twice_a_day;
  for (int i = 0; i < 60; ++i)
    twice_a_day += ics_vevent(
        std::format("UID:d-{}\r\nDTSTART;TZID=Odd:20250101T090000\r\nRRULE:FREQ=DAILY;BYHOUR=9,15\r\n", i));
  ScopedTz tz("UTC");
  const IcsReading hourly = read_ics_day(
      ics_feed_text(zone + ics_vevent("UID:h\r\nDTSTART;TZID=Odd:20250301T000000\r\nRRULE:FREQ=HOURLY\r\n") +
                    planning_meeting("2025-03-10")),
      day("2025-03-10"));
  std::vector<std::string> expected = {"normal 2025-03-10T12:00:00Z 2025-03-10T13:00:00Z"};
  for (int hour = 0; hour < 24; ++hour) {
    const auto at = std::chrono::sys_days{std::chrono::year{2025} / 3 / 10} + std::chrono::hours{hour};
    expected.push_back(std::format("h/{0:%FT%T}+01:00 {1:%FT%TZ} {1:%FT%TZ}", at + std::chrono::hours{1}, at));
  }
  EXPECT_EQ(sorted(hourly.events), sorted(expected)) << hourly.log;
  EXPECT_EQ(hourly.log, "");
  const IcsReading daily = read_ics_day(ics_feed_text(zone + twice_a_day + planning_meeting("2025-03-10")),
                                        day("2025-03-10"));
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
  const auto never = [](const char* tzid) {
    return std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\nBEGIN:STANDARD\r\nDTSTART:16010130T000000\r\n"
                       "TZOFFSETFROM:+0300\r\nTZOFFSETTO:+0300\r\n"
                       "RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;BYHOUR=0,1,2,3,4,5,6,7,8,9,10,11\r\n"
                       "END:STANDARD\r\nEND:VTIMEZONE\r\n",
                       tzid);
  };
  const std::string text = ics_feed_text(
      never("Never A") + never("Never B") + client_zone("Client", 300, 300) +
      ics_vevent("UID:a\r\nDTSTART;TZID=Never A:20200101T090000\r\n") +
      ics_vevent("UID:b\r\nDTSTART;TZID=Never B:20200101T090000\r\n") +
      ics_vevent("UID:daily\r\nDTSTART;TZID=Client:20250301T090000\r\nRRULE:FREQ=DAILY\r\n"));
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

std::uint64_t count_of_text(const std::string& text, std::string_view part) {
  std::uint64_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Zones made at random from a seed, each under one TZID of characters RFC 5545 escapes, in one to
// three copies (the same text, or another zone), named by a meeting at 09:00 on 10 March 2025;
// each observance one of: a change alone or with a list of RDATE values (local, UTC, dates,
// periods); a history of bounded yearly rules (UNTIL in UTC or a date, a COUNT); a week-numbered
// rule (BYWEEKNO with BYDAY weekdays, ordinal or not, and BYMONTH; without BYDAY libical walks
// astray and reads past its arrays, which only a reader survives); a rule narrowed by BYSETPOS
// (monthly or yearly, with an INTERVAL); a small COUNT of weekdays; a daily or weekly rule of a few
// years; a rule finer than daily. Its offsets are ordinary, at the ends of a UTC offset's range
// (±2359, ±235959), past them (±2400, ±240000, +9999, ±2147483647), written out of range by their
// digits (+0099, -0000, +12345, …), or TZOFFSETFROM is left out;
// some zones carry an X- component of any offsets. Against libical used plainly (the copy its
// lookup finds, the changes it lists for it, where its conversion puts the meeting):
//  - the charge is at least what libical lists: within a budget of one change less, the zone is
//    never read as its own;
//  - a zone is refused exactly when an observance libical uses has an offset past the range or
//    written out of it, or a rule finer than daily; any other is read within the feed's budget (their changes here are
//    far below it), its meeting where libical puts it, with no warning;
//  - the charge of a zone without daily or weekly rules, BYWEEKNO beside BYMONTH or BYYEARDAY
//    beside BYDAY (each charged every day its parts could give, though the other part leaves most
//    out) is at most twice what libical lists and a few periods of each rule (200 changes an
//    observance): within that budget it is read.
TEST(IcsOwnZones, GeneratedZonesAreChargedWhatLibicalLists) {
  std::mt19937 rng(20261218);
  const auto uniform = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
  const auto chance = [&](int percent) { return uniform(1, 100) <= percent; };
  const auto pick = [&](const auto& values) { return values[uniform(0, int(std::size(values)) - 1)]; };
  const auto list = [&](int most, const std::function<std::string()>& value) {
    std::string out;
    for (int n = uniform(1, most); n > 0; --n) out += (out.empty() ? "" : ",") + value();
    return out;
  };
  constexpr const char* kWeekdays[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
  struct Tzid {
    const char* written;
    const char* parameter;
  };
  constexpr Tzid kTzids[] = {{"Plain", "Plain"},
                             {"(UTC+01:00) Amsterdam\\, Berlin", "\"(UTC+01:00) Amsterdam, Berlin\""},
                             {"Semi\\;colon", "\"Semi;colon\""},
                             {"Back\\\\slash", "Back\\slash"},
                             {"Z\xc3\xbcrich", "Z\xc3\xbcrich"},
                             {"Colon: one", "\"Colon: one\""},
                             {" Lead and trail ", "\" Lead and trail \""},
                             {"End\\\\", "End\\"},
                             {"Newline\\nnot", "\"Newline\\nnot\""},
                             {"Long\\, xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx",
                              "\"Long, xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\""}};
  // An offset's text and its seconds; `refused` when past the range.
  struct Offset {
    std::string text;
    bool refused = false;
  };
  const auto offset = [&]() -> Offset {
    const int kind = uniform(1, 100);
    if (kind <= 10) return {pick(std::array{"+2359", "-2359", "+235959", "-235959", "+0000", "+000000", " -0100 "})};
    if (kind <= 20)
      return {pick(std::array{"+2400", "-2400", "+240000", "-240000", "+9999", "+2147483647", "-2147483648"}), true};
    // Written out of range by their digits, though libical reads some of them as offsets within it.
    if (kind <= 25)
      return {pick(std::array{"+0099", "-0060", "+2360", "+235960", "+000099", "-0000", "-000000", "+123", "+12345",
                              "+01:00", "0100", "+0100x"}),
              true};
    const int minutes = uniform(-12 * 4, 14 * 4) * 15;
    return {offset_text(minutes)};
  };
  const auto ending = [&](int year) {
    switch (uniform(0, 4)) {
      case 0:
        return std::format(";UNTIL={:04}{}T{:02}5959Z", std::clamp(year + uniform(-2, 40), 1, 9999),
                           chance(30) ? "1231" : "0101", uniform(0, 23));
      case 1:
        return std::format(";UNTIL={:04}0601", std::clamp(year + uniform(-2, 40), 1, 9999));
      case 2:
        return std::format(";COUNT={}", uniform(1, 60));
      case 3:
        if (chance(30)) return std::format(";UNTIL={:04}0101T000000", std::clamp(year + uniform(-2, 40), 1, 9999));
        if (chance(30)) return std::string(";COUNT=0");
        return std::string();
      default:
        return std::string();
    }
  };
  // One observance's lines after its offsets: its rule and the flags it sets.
  struct Observance {
    std::string lines;
    bool refused = false;  // a rule finer than daily
    // A rule charged every day its parts could give where another part leaves most out: daily or
    // weekly, BYWEEKNO beside BYMONTH, BYYEARDAY beside BYDAY.
    bool loose = false;
  };
  const auto observance = [&]() -> Observance {
    const int year = chance(10) ? uniform(1, 1600) : uniform(1600, 2030);
    const std::string start = std::format("DTSTART:{:04}{:02}{:02}T020000\r\n", year, uniform(1, 12), uniform(1, 28));
    Observance o{start};
    switch (uniform(0, 9)) {
      case 0: {  // a change alone, or with RDATE values
        for (int lines = chance(50) ? uniform(1, 3) : 0; lines > 0; --lines) {
          const int shape = uniform(0, 3);
          o.lines += shape == 2 ? "RDATE;VALUE=DATE:" : shape == 3 ? "RDATE;VALUE=PERIOD:" : "RDATE:";
          o.lines += list(30, [&] {
            const std::string day = std::format("{:04}{:02}{:02}", uniform(1700, 2300), uniform(1, 12), uniform(1, 28));
            if (shape == 2) return day;
            if (shape == 3) return day + "T020000Z/PT1H";
            return day + (shape == 1 ? "T020000Z" : "T020000");
          });
          o.lines += "\r\n";
        }
        break;
      }
      case 1:  // a history: one bounded yearly rule
        o.lines += std::format("RRULE:FREQ=YEARLY;BYMONTH={};BYDAY=-1SU{}\r\n", chance(50) ? 3 : 10, ending(year));
        break;
      case 2: {  // week numbers
        // (From before the Gregorian calendar, as ICU reckons it, libical may walk such a rule
        // without end, which only a reader's limit ends: from 1600 here.)
        o.lines = std::format("DTSTART:{:04}{:02}{:02}T020000\r\n", std::max(year, 1600), uniform(1, 12),
                              uniform(1, 28));
        std::string rule = "FREQ=YEARLY;BYWEEKNO=";
        if (chance(40)) {  // the first of a weekday in the weeks
          rule += "1," + list(4, [&] { return std::to_string(uniform(2, 51)); });
          rule += std::format(";BYDAY=1{}", pick(kWeekdays));
        } else {
          rule += list(6, [&] { return std::to_string(chance(20) ? -uniform(1, 52) : uniform(1, 52)); });
          rule += ";BYDAY=" + list(3, [&] { return std::string(pick(kWeekdays)); });
          if (chance(30)) {
            rule += ";BYMONTH=" + list(4, [&] { return std::to_string(uniform(1, 12)); });
            o.loose = true;
          }
        }
        o.lines += "RRULE:" + rule + ending(year) + "\r\n";
        break;
      }
      case 3: {  // BYSETPOS
        std::string rule = chance(50) ? "FREQ=MONTHLY" : "FREQ=YEARLY;BYMONTH=" +
                                                             list(3, [&] { return std::to_string(uniform(1, 12)); });
        if (chance(50)) rule += std::format(";INTERVAL={}", uniform(1, 12));
        rule += ";BYDAY=" + list(3, [&] { return std::string(pick(kWeekdays)); });
        rule += ";BYSETPOS=" + list(2, [&] { return std::to_string(chance(50) ? uniform(1, 2) : -uniform(1, 2)); });
        o.lines += "RRULE:" + rule + ending(year) + "\r\n";
        break;
      }
      case 4:  // a few weekdays
        o.lines += std::format("RRULE:FREQ={};BYDAY={};COUNT={}\r\n", chance(50) ? "MONTHLY" : "YEARLY",
                               list(2, [&] { return std::string(pick(kWeekdays)); }), uniform(1, 6));
        break;
      case 5: {  // daily or weekly, a few years
        const int from = uniform(1990, 2030);
        o.lines = std::format("DTSTART:{}0101T020000\r\nRRULE:FREQ={}{};UNTIL={}0101T000000Z\r\n", from,
                              chance(50) ? "DAILY" : "WEEKLY", chance(40) ? ";BYDAY=MO,FR" : "",
                              from + uniform(0, 4));
        o.loose = true;
        break;
      }
      case 6:  // finer than daily
        o.lines += std::format("RRULE:FREQ={};COUNT={}\r\n", pick(std::array{"HOURLY", "MINUTELY", "SECONDLY"}),
                               uniform(1, 5));
        o.refused = true;
        break;
      case 8: {  // other parts
        const auto positive = [&](int most) { return std::to_string(uniform(1, most)); };
        const auto any = [&](int most) { return std::to_string(chance(30) ? -uniform(1, most) : uniform(1, most)); };
        switch (uniform(0, 7)) {
          case 0:
            o.lines += "RRULE:FREQ=YEARLY;BYMONTHDAY=" + list(3, [&] { return any(28); }) + ending(year) + "\r\n";
            break;
          case 1:
            o.lines += "RRULE:FREQ=YEARLY;BYYEARDAY=" + list(5, [&] { return any(365); }) + ";BYDAY=" +
                       list(3, [&] { return std::string(pick(kWeekdays)); }) + ending(year) + "\r\n";
            o.loose = true;
            break;
          case 2:
            o.lines += "RRULE:FREQ=YEARLY;BYYEARDAY=" + list(5, [&] { return any(365); }) + ending(year) + "\r\n";
            break;
          case 3:
            o.lines += "RRULE:FREQ=MONTHLY;BYMONTH=" + list(4, [&] { return positive(12); }) + ";BYMONTHDAY=" +
                       list(3, [&] { return any(28); }) + ending(year) + "\r\n";
            break;
          case 4:
            o.lines += std::format("RRULE:FREQ=MONTHLY;INTERVAL={};BYDAY=2SU{}\r\n", uniform(12, 1000), ending(year));
            break;
          case 5:
            o.lines = std::format("DTSTART:{:04}0229T020000\r\nRRULE:FREQ=YEARLY;INTERVAL={}{}\r\n",
                                  year - year % 4 + (year % 100 == 0 && year % 400 ? 4 : 0), 4 * uniform(1, 100),
                                  ending(year));
            break;
          case 6:
            o.lines += "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;BYHOUR=" + list(3, [&] { return positive(23); }) +
                       ";BYMINUTE=" + list(3, [&] { return positive(59); }) + ending(year) + "\r\n";
            break;
          default: {
            const int from = uniform(1990, 2030);
            o.lines = std::format("DTSTART:{}0101T020000\r\nRRULE:FREQ={};UNTIL={}0101T000000Z\r\n", from,
                                  chance(50) ? "WEEKLY;BYDAY=MO,TU,SA;BYSETPOS=1,-1"
                                             : "DAILY;BYMONTH=2,3;BYMONTHDAY=1,2",
                                  from + uniform(0, 3));
            o.loose = true;
            break;
          }
        }
        break;
      }
      case 9:  // DTSTART twice: libical reads the last
        o.lines = std::format("DTSTART:{:04}0101T020000\r\n{}RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU{}\r\n",
                              chance(50) ? uniform(2100, 2300) : uniform(1600, 2000), o.lines, ending(year));
        break;
      default:  // several rules at once
        o.lines += std::format(
            "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU{}\r\nRRULE:FREQ=YEARLY;BYMONTH=4;BYDAY=1SU{}\r\n", ending(year),
            ending(year));
        break;
    }
    return o;
  };
  // One copy of a zone: its text (marked with its number, X-COPY), whether it is refused, and
  // whether a rule of it is loose.
  struct Copy {
    std::string text;
    bool refused = false;
    bool loose = false;
  };
  const auto make_copy = [&](const char* tzid, int number) {
    Copy copy;
    std::string body;
    for (int n = chance(5) ? 0 : uniform(1, 4); n > 0; --n) {
      const Offset to = offset(), from = offset();
      const bool without_from = chance(10);
      Observance o = observance();
      copy.refused = copy.refused || o.refused || to.refused || (!without_from && from.refused);
      copy.loose = copy.loose || o.loose;
      const char* kind = chance(50) ? "STANDARD" : "DAYLIGHT";
      // An offset written twice: libical reads the last.
      const std::string to_before = chance(10) ? "TZOFFSETTO:" + offset().text + "\r\n" : "";
      const std::string from_before = chance(10) ? "TZOFFSETFROM:" + offset().text + "\r\n" : "";
      body += std::format("BEGIN:{0}\r\n{4}{5}{1}{2}TZOFFSETTO:{3}\r\nEND:{0}\r\n", kind, o.lines,
                          without_from ? "" : "TZOFFSETFROM:" + from.text + "\r\n", to.text, to_before,
                          without_from ? "" : from_before);
    }
    // Observances libical passes over: without DTSTART, or without TZOFFSETTO.
    if (chance(10))
      body += "BEGIN:STANDARD\r\nTZOFFSETFROM:+2147483647\r\nTZOFFSETTO:+9999\r\nRRULE:FREQ=SECONDLY\r\n"
              "END:STANDARD\r\n";
    if (chance(10))
      body += "BEGIN:DAYLIGHT\r\nDTSTART:20000101T000000\r\nTZOFFSETFROM:-2147483648\r\nRRULE:FREQ=MINUTELY\r\n"
              "END:DAYLIGHT\r\n";
    if (chance(15))
      body += std::format("BEGIN:X-ODD\r\nDTSTART:20000101T000000\r\nTZOFFSETFROM:{}\r\nTZOFFSETTO:{}\r\nEND:X-ODD\r\n",
                          offset().text, offset().text);
    copy.text = std::format("BEGIN:VTIMEZONE\r\nTZID:{}\r\nX-COPY:{}\r\n{}END:VTIMEZONE\r\n", tzid, number, body);
    return copy;
  };

  ScopedTz tz("UTC");
  std::size_t read = 0, refused = 0, tight = 0;
  for (int round = 0; round < 200; ++round) {
    const Tzid tzid = pick(kTzids);
    std::vector<Copy> copies = {make_copy(tzid.written, 0)};
    for (int n = uniform(0, 2); n > 0; --n) {
      copies.push_back(chance(50) ? copies.front() : make_copy(tzid.written, int(copies.size())));
      copies.back().text.replace(copies.back().text.find("X-COPY:") + 7, 1, std::to_string(copies.size() - 1));
    }
    std::string zones;
    for (const auto& c : copies) zones += c.text;
    const std::string text =
        ics_feed_text(zones + ics_vevent(std::format("UID:m\r\nDTSTART;TZID={}:20250310T090000\r\n", tzid.parameter)));

    const LibicalCalendar libical(text);
    // The TZID as libical reads the meeting's parameter, and the zone its lookup finds for it.
    icalcomponent* meeting = icalcomponent_get_first_component(libical.calendar, ICAL_VEVENT_COMPONENT);
    ASSERT_NE(meeting, nullptr) << text;
    icalproperty* start = icalcomponent_get_first_property(meeting, ICAL_DTSTART_PROPERTY);
    icalparameter* parameter = start ? icalproperty_get_first_parameter(start, ICAL_TZID_PARAMETER) : nullptr;
    if (!start || !icalproperty_get_value(start) || !parameter || !icalparameter_get_tzid(parameter))
      continue;  // libical reads no zone there (a parameter "End\" escapes the value's colon)
    const std::string named = icalparameter_get_tzid(parameter);
    const std::string warning =
        std::format("unknown ICS TZID {}; treating 20250310T090000 as local time", named);
    icaltimezone* zone = libical.zone(named);
    if (!zone) {  // libical finds none: nor does the reading
      const IcsReading reading = read_ics_day(text, day("2025-03-10"));
      EXPECT_NE(reading.log.find(warning), std::string::npos) << text << reading.log;
      continue;
    }
    const Copy& found = copies.at(std::stoul(
        icalproperty_get_x(icalcomponent_get_first_property(icaltimezone_get_component(zone), ICAL_X_PROPERTY))));
    const std::uint64_t listed = libical.listed(named);
    const auto where = std::format("round {}: libical lists {} changes\n{}", round, listed, text);

    if (listed > 0) {
      const IcsReading within = read_ics_day(text, day("2025-03-10"), {.zone_changes = listed - 1});
      EXPECT_NE(within.log.find(warning), std::string::npos) << "read within one change less: " << where;
    }
    if (found.refused) {
      ++refused;
      const IcsReading reading = read_ics_day(text, day("2025-03-10"));
      EXPECT_EQ(reading.events, std::vector<std::string>{"m 2025-03-10T09:00:00Z 2025-03-10T09:00:00Z"}) << where;
      EXPECT_NE(reading.log.find(warning), std::string::npos) << where << reading.log;
      continue;
    }
    const std::vector<std::string> expected = libical.meetings();
    ASSERT_EQ(expected.size(), 1u) << where;
    const auto on = day(expected.front().substr(2, 10));
    const IcsReading reading = read_ics_day(text, on);
    EXPECT_EQ(reading.events, expected) << where;
    EXPECT_EQ(reading.log, "") << where;
    ++read;
    if (!found.loose) {
      const std::uint64_t observances =
          count_of_text(found.text, "END:STANDARD") + count_of_text(found.text, "END:DAYLIGHT");
      const IcsReading roomy = read_ics_day(text, on, {.zone_changes = 2 * listed + 200 * observances});
      EXPECT_EQ(roomy.log, "") << "read within twice what libical lists: " << where;
      ++tight;
    }
  }
  EXPECT_GT(read, 45u);
  EXPECT_GT(refused, 35u);
  EXPECT_GT(tight, 35u);
}

}  // namespace
