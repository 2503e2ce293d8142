// A seeded property over generated zones of a feed (copies under TZIDs RFC 5545 escapes, histories
// of bounded periods, week-numbered and BYSETPOS rules, small COUNTs, RDATE lists, offsets at and
// past the range), against libical used plainly.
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
#include "tests/support/ics_own_zones.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace calendar_test;
namespace ics = nimbrel::calendar::ics;

std::uint64_t count_of_text(const std::string& text, std::string_view part) {
  std::uint64_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Zones made at random from a seed, each under one TZID of characters RFC 5545 escapes, in one to
// three copies (the same text, or another zone), named by a meeting at 09:00 on 10 March 2025, the
// feed written with CR LF line ends and, as its twins, with CR CR LF, bare CRs and LFs;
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
//  - each twin reads as the CR LF feed does (and libical alone reads the CR CR LF and LF twins as
//    it reads that one): an offset is judged as libical reads it, whatever line ends keep;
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
  std::size_t read = 0, refused = 0, tight = 0, twins = 0;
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
    // Written with CR CR LF, bare CRs or LFs, the feed reads as its CR LF text does, on 10 March and
    // on the day libical puts the meeting; libical alone reads the same meetings of the CR CR LF and
    // LF texts (its own reading of lines ending in a bare CR cuts them).
    {
      const std::vector<std::string> plain = libical.meetings(true);
      std::vector<std::chrono::year_month_day> days = {day("2025-03-10")};
      if (plain.size() == 1) days.push_back(day(plain.front().substr(2, 10)));
      for (const std::string_view ends : {"\r\r\n", "\r", "\n"}) {
        const std::string written = with_line_ends(text, ends);
        if (ends != "\r") {
          EXPECT_EQ(LibicalCalendar(written).meetings(true), plain) << shown_ends(ends) << "\n" << text;
        }
        for (const auto on : days) {
          const IcsReading twin = read_ics_day(text, on), reading = read_ics_day(written, on);
          EXPECT_EQ(reading.events, twin.events) << shown_ends(ends) << "\n" << text;
          EXPECT_EQ(reading.log, twin.log) << shown_ends(ends) << "\n" << text;
          ++twins;
        }
      }
    }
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
  EXPECT_GT(twins, 1000u);
}

}  // namespace
