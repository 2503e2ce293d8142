#pragma once
// Shared helpers of the tests of a feed's own zones (VTIMEZONEs): libical used plainly as their
// oracle (the zone its lookup finds for a TZID, the changes it lists, where its conversion puts a
// meeting), zones as desktop clients write them, and feeds of zones made at random.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <format>
#include <functional>
#include <string>
#include <vector>

#include <libical/ical.h>

#include "tests/support/calendar_fixture.hpp"
#include "tests/support/ics_feed_text.hpp"

namespace calendar_test {

// The meeting on the day beside each zone, which every reading of the day must keep.
inline std::string planning_meeting(const char* date) {
  std::string compact(date);
  std::erase(compact, '-');
  return ics_vevent(std::format("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:{}T120000Z\r\nDTEND:{}T130000Z\r\n",
                                compact, compact));
}

// A UTC offset as TZOFFSETFROM and TZOFFSETTO write it.
inline std::string offset_text(int minutes) {
  return std::format("{}{:02}{:02}", minutes < 0 ? '-' : '+', std::abs(minutes) / 60, std::abs(minutes) % 60);
}

// A zone as desktop clients write it: two unbounded yearly rules from 1601 (summer time from the
// last Sunday of March to the last Sunday of October), `summer` minutes east of UTC then and
// `standard` otherwise.
inline std::string client_zone(const std::string& tzid, int standard, int summer) {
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
  // names, as read_ics_day shows an event without DTEND: "uid start start". A TZID libical finds
  // no zone for fails the test, or with `unknown_as_utc` reads as UTC (the machine's local time in
  // these tests, as the reader reads an unknown TZID).
  std::vector<std::string> meetings(bool unknown_as_utc = false) const {
    std::vector<std::string> out;
    if (!calendar) return out;
    for (icalcomponent* e = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); e;
         e = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT)) {
      icalproperty* start = icalcomponent_get_first_property(e, ICAL_DTSTART_PROPERTY);
      icalparameter* tzid = start ? icalproperty_get_first_parameter(start, ICAL_TZID_PARAMETER) : nullptr;
      if (!tzid) continue;
      icaltimezone* z = zone(icalparameter_get_tzid(tzid));
      if (!z && unknown_as_utc) z = icaltimezone_get_utc_timezone();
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
inline std::vector<std::string> sorted(std::vector<std::string> events) {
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
inline LibicalZones libical_zones(const std::string& text, int count) {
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
inline std::string random_zones_feed(int count, const std::function<int(int, int)>& uniform, int most_observances,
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

}  // namespace calendar_test
