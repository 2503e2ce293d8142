// iCalendar feeds read as RFC 5545 reads them: small feeds from the RFC's own examples and from
// what calendar servers write, each giving the events of a day in a zone east or west of UTC,
// on ordinary days and on both clock-change days of Europe and America.
#include <gtest/gtest.h>

#include "calendar/ics.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/feed_fixtures.hpp"

namespace {

using namespace calendar_test;

std::string rfc_feed(std::string_view body) {
  std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n";
  for (char c : body) text += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return text + "END:VCALENDAR\r\n";
}

std::string event(std::string_view lines) { return "BEGIN:VEVENT\n" + std::string(lines) + "END:VEVENT\n"; }

std::vector<std::string> rfc_lines(const std::vector<CalendarEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e.id + " " + format_rfc3339(e.start) + " " + format_rfc3339(e.end) + (e.all_day ? " all-day" : ""));
  return out;
}

struct DayCase {
  const char* name;
  const char* tz;
  std::string body;
  const char* date;
  std::vector<std::string> expected;
  const char* warning = "";
};

void check_days(const std::vector<DayCase>& cases) {
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
    auto events = ics::map_events(rfc_feed(c.body), day(c.date));
    ASSERT_TRUE(events) << c.name << ": " << events.error().describe();
    EXPECT_EQ(rfc_lines(*events), c.expected) << c.name << " (" << c.tz << ", " << c.date << ")";
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.name << ": " << log.text();
  }
}

constexpr const char* kEast = "Europe/Berlin";
constexpr const char* kWest = "America/New_York";

// RFC 5545 3.3.10: UNTIL is inclusive and, when DTSTART has a zone, written in UTC; it is
// compared with the instant each occurrence starts, not with its wall-clock time.
std::vector<DayCase> until_in_utc_cases() {
  const std::string berlin = event(
      "UID:u\nDTSTART;TZID=Europe/Berlin:20250303T100000\nDTEND;TZID=Europe/Berlin:20250303T110000\n"
      "RRULE:FREQ=DAILY;UNTIL=20250305T090000Z\n");
  const std::string new_york = event(
      "UID:u\nDTSTART;TZID=America/New_York:20250303T100000\nDTEND;TZID=America/New_York:20250303T110000\n"
      "RRULE:FREQ=DAILY;UNTIL=20250305T140000Z\n");
  // 23:00 UTC is the next day in Berlin and the same day in New York.
  const std::string dates = event("UID:d\nDTSTART;VALUE=DATE:20250303\nRRULE:FREQ=DAILY;UNTIL=20250304T230000Z\n");
  return {
      {"east: a series ending exactly at its last instant keeps it", kEast, berlin, "2025-03-05",
       {"u/2025-03-05T10:00:00+01:00 2025-03-05T10:00:00+01:00 2025-03-05T11:00:00+01:00"}},
      {"east: nothing after", kEast, berlin, "2025-03-06", {}},
      {"west: the day before UNTIL", kWest, new_york, "2025-03-04",
       {"u/2025-03-04T10:00:00-05:00 2025-03-04T10:00:00-05:00 2025-03-04T11:00:00-05:00"}},
      {"west: UNTIL at 09:00 local ends the series before the 10:00 occurrence", kWest, new_york, "2025-03-05", {}},
      {"east: a date series takes UNTIL's local date", kEast, dates, "2025-03-05",
       {"d/2025-03-05T00:00:00+01:00 2025-03-05T00:00:00+01:00 2025-03-06T00:00:00+01:00 all-day"}},
      {"west: a date series takes UNTIL's local date", kWest, dates, "2025-03-05", {}},
      {"west: its last date", kWest, dates, "2025-03-04",
       {"d/2025-03-04T00:00:00-05:00 2025-03-04T00:00:00-05:00 2025-03-05T00:00:00-05:00 all-day"}},
  };
}

TEST(IcsRfcDays, UntilInUtc) { check_days(until_in_utc_cases()); }

// RFC 5545 3.8.5.2: RDATE adds instances with or without a rule, and a period gives its
// instance's start and length; 3.8.5.1: EXDATE removes any instance, DTSTART's included.
std::vector<DayCase> rdate_and_exdate_cases() {
  const std::string periods = event(
      "UID:p\nDTSTART:20250310T090000Z\nDTEND:20250310T100000Z\n"
      "RDATE;VALUE=PERIOD:20250312T150000Z/20250312T170000Z,20250313T150000Z/PT30M\n");
  const std::string extra = event(
      "UID:x\nDTSTART;TZID=America/New_York:20250310T090000\nDTEND;TZID=America/New_York:20250310T093000\n"
      "RDATE;TZID=America/New_York:20250311T090000,20250312T090000\n"
      "EXDATE;TZID=America/New_York:20250310T090000\n") +
                            event(
                                "UID:x\nRECURRENCE-ID;TZID=America/New_York:20250312T090000\n"
                                "DTSTART;TZID=America/New_York:20250312T140000\n"
                                "DTEND;TZID=America/New_York:20250312T150000\n");
  const std::string weekly_periods = event(
      "UID:w\nDTSTART;TZID=Europe/Berlin:20250303T100000\nDTEND;TZID=Europe/Berlin:20250303T110000\n"
      "RRULE:FREQ=WEEKLY\nRDATE;VALUE=PERIOD;TZID=Europe/Berlin:20250305T120000/PT2H\n");
  const std::string plain = event("UID:o\nDTSTART:20250310T090000Z\nEXDATE:20250311T090000Z\n");
  return {
      {"east: DTSTART of an event with RDATE has the recurring id", kEast, periods, "2025-03-10",
       {"p/2025-03-10T09:00:00+00:00 2025-03-10T10:00:00+01:00 2025-03-10T11:00:00+01:00"}},
      {"east: a period with an end", kEast, periods, "2025-03-12",
       {"p/2025-03-12T15:00:00+00:00 2025-03-12T16:00:00+01:00 2025-03-12T18:00:00+01:00"}},
      {"west: a period with a duration", kWest, periods, "2025-03-13",
       {"p/2025-03-13T15:00:00+00:00 2025-03-13T11:00:00-04:00 2025-03-13T11:30:00-04:00"}},
      {"a rule with a period keeps its series", kEast, weekly_periods, "2025-03-05",
       {"w/2025-03-05T12:00:00+01:00 2025-03-05T12:00:00+01:00 2025-03-05T14:00:00+01:00"}},
      {"a rule with a period keeps its series", kEast, weekly_periods, "2025-03-10",
       {"w/2025-03-10T10:00:00+01:00 2025-03-10T10:00:00+01:00 2025-03-10T11:00:00+01:00"}},
      {"west: EXDATE removes DTSTART", kWest, extra, "2025-03-10", {}},
      {"west: an extra date", kWest, extra, "2025-03-11",
       {"x/2025-03-11T09:00:00-04:00 2025-03-11T09:00:00-04:00 2025-03-11T09:30:00-04:00"}},
      {"west: an override replaces an extra date", kWest, extra, "2025-03-12",
       {"x/2025-03-12T09:00:00-04:00 2025-03-12T14:00:00-04:00 2025-03-12T15:00:00-04:00"}},
      {"without RRULE or RDATE the bare UID", kEast, plain, "2025-03-10",
       {"o 2025-03-10T10:00:00+01:00 2025-03-10T10:00:00+01:00"}},
  };
}

TEST(IcsRfcDays, RdateAndExdate) { check_days(rdate_and_exdate_cases()); }

// RFC 5545 3.6.1: a date DTSTART without DTEND takes up one calendar day; 3.3.6: a DURATION of
// days or weeks is nominal (P1D from 12:00 ends at 12:00 the next day), hours are exact.
std::vector<DayCase> lengths_across_clock_changes_cases() {
  const std::string all_day = event("UID:a\nDTSTART;VALUE=DATE:20250330\n") +
                              event("UID:b\nDTSTART;VALUE=DATE:20251026\n") +
                              event("UID:c\nDTSTART;VALUE=DATE:20250309\n") +
                              event("UID:d\nDTSTART;VALUE=DATE:20251102\n");
  const std::string dated = event(
      "UID:r\nDTSTART;VALUE=DATE:20250328\nDTEND;VALUE=DATE:20250329\nRRULE:FREQ=DAILY\n");
  const std::string nominal = event(
      "UID:n\nDTSTART;TZID=Europe/Berlin:20250329T120000\nDURATION:P1D\n") +
                              event("UID:h\nDTSTART;TZID=Europe/Berlin:20250329T120000\nDURATION:PT24H\n") +
                              event("UID:w\nDTSTART;TZID=America/New_York:20251101T120000\nDURATION:P1D\n");
  return {
      {"east, clocks forward: the whole day", kEast, all_day, "2025-03-30",
       {"a 2025-03-30T00:00:00+01:00 2025-03-31T00:00:00+02:00 all-day"}},
      {"east, clocks forward: not the next day", kEast, all_day, "2025-03-31", {}},
      {"east, clocks back: the whole day", kEast, all_day, "2025-10-26",
       {"b 2025-10-26T00:00:00+02:00 2025-10-27T00:00:00+01:00 all-day"}},
      {"west, clocks forward: the whole day", kWest, all_day, "2025-03-09",
       {"c 2025-03-09T00:00:00-05:00 2025-03-10T00:00:00-04:00 all-day"}},
      {"west, clocks back: the whole day", kWest, all_day, "2025-11-02",
       {"d 2025-11-02T00:00:00-04:00 2025-11-03T00:00:00-05:00 all-day"}},
      {"west, clocks back: not the next day", kWest, all_day, "2025-11-03", {}},
      {"a date DTEND recurs as days", kEast, dated, "2025-03-30",
       {"r/2025-03-30T00:00:00+01:00 2025-03-30T00:00:00+01:00 2025-03-31T00:00:00+02:00 all-day"}},
      {"a date DTEND recurs as days, the next day", kEast, dated, "2025-03-31",
       {"r/2025-03-31T00:00:00+02:00 2025-03-31T00:00:00+02:00 2025-04-01T00:00:00+02:00 all-day"}},
      {"east: P1D is a day of the wall clock, PT24H 24 hours", kEast, nominal, "2025-03-30",
       {"n 2025-03-29T12:00:00+01:00 2025-03-30T12:00:00+02:00",
        "h 2025-03-29T12:00:00+01:00 2025-03-30T13:00:00+02:00"}},
      {"west: P1D across the change back", kWest, nominal, "2025-11-02",
       {"w 2025-11-01T12:00:00-04:00 2025-11-02T12:00:00-05:00"}},
  };
}

TEST(IcsRfcDays, LengthsAcrossClockChanges) { check_days(lengths_across_clock_changes_cases()); }

// RFC 5545 3.6.1: an event whose DTSTART is a date-time and has no DTEND has no length: it is on
// the day that holds its instant, 00:00 included; so is an all-day event ending where it starts.
// An end before the start is read as no length.
std::vector<DayCase> zero_length_cases() {
  const std::string body = event("UID:m\nDTSTART;TZID=Europe/Berlin:20250310T000000\n") +
                           event("UID:e\nDTSTART;VALUE=DATE:20250310\nDTEND;VALUE=DATE:20250310\n") +
                           event("UID:b\nDTSTART:20250310T100000Z\nDTEND:20250310T090000Z\n");
  const std::string west = event("UID:n\nDTSTART;TZID=America/New_York:20251102T000000\n");
  return {
      {"east: at midnight", kEast, body, "2025-03-10",
       {"m 2025-03-10T00:00:00+01:00 2025-03-10T00:00:00+01:00",
        "e 2025-03-10T00:00:00+01:00 2025-03-10T00:00:00+01:00 all-day",
        "b 2025-03-10T11:00:00+01:00 2025-03-10T11:00:00+01:00"}},
      {"east: not the day before", kEast, body, "2025-03-09", {}},
      {"west: at midnight of the day the clocks go back", kWest, west, "2025-11-02",
       {"n 2025-11-02T00:00:00-04:00 2025-11-02T00:00:00-04:00"}},
      {"west: not the day before", kWest, west, "2025-11-01", {}},
  };
}

TEST(IcsRfcDays, ZeroLength) { check_days(zero_length_cases()); }

// RFC 5545 3.3.5: a local time in the hour skipped when the clocks go forward means the time the
// gap's length later; RFC 5545 3.8.5.3: DTSTART is the first instance even when its rule cannot
// be read.
std::vector<DayCase> skipped_hour_and_bad_rule_cases() {
  const std::string gap =
      event("UID:g\nDTSTART;TZID=Europe/Berlin:20250330T023000\nDTEND;TZID=Europe/Berlin:20250330T033000\n") +
      event("UID:h\nDTSTART;TZID=W. Europe Standard Time:20250330T023000\n");
  const std::string gap_west = event("UID:y\nDTSTART;TZID=America/New_York:20250301T023000\nRRULE:FREQ=DAILY\n");
  const std::string bad = event("UID:r\nDTSTART:20250308T090000Z\nRRULE:FREQ=SOMETIMES\n") +
                          event("UID:q\nDTSTART:20250308T100000Z\nRRULE:FREQ=SOMETIMES\n") +
                          event("UID:q\nRECURRENCE-ID:20250308T100000Z\nDTSTART:20250308T120000Z\n");
  return {
      {"east: 02:30 is 03:30", kEast, gap, "2025-03-30",
       {"g 2025-03-30T03:30:00+02:00 2025-03-30T03:30:00+02:00",
        "h 2025-03-30T03:30:00+02:00 2025-03-30T03:30:00+02:00"}},
      {"west: an occurrence at 02:30 is at 03:30", kWest, gap_west, "2025-03-09",
       {"y/2025-03-09T03:30:00-04:00 2025-03-09T03:30:00-04:00 2025-03-09T03:30:00-04:00"}},
      {"west: the next day at 02:30 again", kWest, gap_west, "2025-03-10",
       {"y/2025-03-10T02:30:00-04:00 2025-03-10T02:30:00-04:00 2025-03-10T02:30:00-04:00"}},
      {"a bad rule keeps DTSTART, and an override of it matches", kEast, bad, "2025-03-08",
       {"r/2025-03-08T09:00:00+00:00 2025-03-08T10:00:00+01:00 2025-03-08T10:00:00+01:00",
        "q/2025-03-08T10:00:00+00:00 2025-03-08T13:00:00+01:00 2025-03-08T13:00:00+01:00"},
       "ICS event r: bad recurrence rule: parse RRULE"},
  };
}

TEST(IcsRfcDays, SkippedHourAndBadRule) { check_days(skipped_hour_and_bad_rule_cases()); }

// RFC 5545 3.8.7.4 and 3.8.7.2: copies of one event (one UID, no RECURRENCE-ID) are revisions;
// the highest SEQUENCE, then the latest DTSTAMP, counts. RFC 5545 3.8.4.4: a RECURRENCE-ID
// names the instance of a date series by its date, also when written as a date-time.
std::vector<DayCase> revisions_and_overrides_cases() {
  const std::string revised =
      event("UID:s\nSEQUENCE:0\nDTSTAMP:20250301T000000Z\nDTSTART:20250310T080000Z\n") +
      event("UID:s\nSEQUENCE:2\nDTSTAMP:20250201T000000Z\nDTSTART:20250310T100000Z\n") +
      event("UID:s\nSEQUENCE:1\nDTSTAMP:20250305T000000Z\nDTSTART:20250310T090000Z\n") +
      event("UID:t\nDTSTAMP:20250301T000000Z\nDTSTART:20250310T120000Z\n") +
      event("UID:t\nDTSTAMP:20250302T000000Z\nDTSTART:20250310T130000Z\n") +
      event("SUMMARY:no uid\nDTSTART:20250310T140000Z\n");
  const std::string dates =
      event("UID:a\nDTSTART;VALUE=DATE:20250310\nRRULE:FREQ=DAILY\n") +
      event("UID:a\nRECURRENCE-ID:20250311T000000Z\nDTSTART;TZID=America/New_York:20250311T090000\n"
            "DTEND;TZID=America/New_York:20250311T100000\n");
  return {
      {"the latest revision", kWest, revised, "2025-03-10",
       {"s 2025-03-10T06:00:00-04:00 2025-03-10T06:00:00-04:00", "t 2025-03-10T09:00:00-04:00 2025-03-10T09:00:00-04:00"},
       "ICS feed: stale copies of revised events left out: 3"},
      {"an event without a UID is counted", kWest, revised, "2025-03-10",
       {"s 2025-03-10T06:00:00-04:00 2025-03-10T06:00:00-04:00", "t 2025-03-10T09:00:00-04:00 2025-03-10T09:00:00-04:00"},
       "ICS feed: events without a UID skipped: 1"},
      {"west: an override named by a date-time replaces its date", kWest, dates, "2025-03-11",
       {"a/2025-03-11T00:00:00+00:00 2025-03-11T09:00:00-04:00 2025-03-11T10:00:00-04:00"}},
      {"east: the override's date too", kEast, dates, "2025-03-11",
       {"a/2025-03-11T00:00:00+00:00 2025-03-11T14:00:00+01:00 2025-03-11T15:00:00+01:00"}},
  };
}

TEST(IcsRfcDays, RevisionsAndOverrides) { check_days(revisions_and_overrides_cases()); }

// RFC 5545 3.3.10: COUNT counts occurrences from DTSTART. A dense counted rule from years ago
// still reaches the day, and ends where its count ends.
TEST(IcsRfcDays, CountedRules) {
  // 45,486 hourly occurrences from 2020-01-01 end at 2025-03-10 05:00 UTC.
  const std::string body =
      event("UID:q\nDTSTART:20200101T000000Z\nRRULE:FREQ=MINUTELY;INTERVAL=15;COUNT=500000\n") +
      event("UID:h\nDTSTART:20200101T000000Z\nRRULE:FREQ=HOURLY;COUNT=45486\n");
  ScopedTz tz(kEast);
  nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
  auto events = ics::map_events(rfc_feed(body), day("2025-03-10"));
  ASSERT_TRUE(events);
  std::vector<std::string> hourly;
  std::size_t quarter_hours = 0;
  for (const auto& e : *events) {
    if (e.id.starts_with("q/")) ++quarter_hours;
    if (e.id.starts_with("h/")) hourly.push_back(format_rfc3339(e.start));
  }
  EXPECT_EQ(quarter_hours, 96u);
  EXPECT_EQ(hourly, (std::vector<std::string>{"2025-03-10T00:00:00+01:00", "2025-03-10T01:00:00+01:00",
                                              "2025-03-10T02:00:00+01:00", "2025-03-10T03:00:00+01:00",
                                              "2025-03-10T04:00:00+01:00", "2025-03-10T05:00:00+01:00",
                                              "2025-03-10T06:00:00+01:00"}));
  EXPECT_EQ(log.text(), "");
}

// Each cap names itself: the occurrences of the day, or the steps of one rule; a counted rule
// whose steps run out before the day is refused as counted from too long before it (what it gives
// on the day cannot be known), as one too many units before the day is.
TEST(IcsFeedLimits, CapWarnings) {
  struct Case {
    const char* rule;
    const char* warning;
  };
  const Case cases[] = {
      {"FREQ=MINUTELY", "ICS event e: occurrence expansion hit the 100 cap"},
      {"FREQ=SECONDLY;BYMONTH=3;COUNT=10000000", "ICS event e: bad recurrence rule: counted from too long before the day"},
  };
  ScopedTz tz(kEast);
  for (const auto& c : cases) {
    nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
    auto events = ics::map_events(
        rfc_feed(event(std::string("UID:e\nDTSTART:20250307T000000Z\nRRULE:") + c.rule + "\n")), day("2025-03-10"));
    ASSERT_TRUE(events) << c.rule;
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.rule << ": " << log.text();
  }
}

// Instants and lengths at the ends of the range the program represents (1677 to 2262).
std::vector<DayCase> edges_of_the_range_cases() {
  return {
      // A yearly rule's second occurrence, in 2290, is beyond the range; it is not read as an
      // instant of 1705.
      {"an occurrence past 2262", "UTC", event("UID:y\nDTSTART:17000101T000000Z\nRRULE:FREQ=YEARLY;INTERVAL=590\n"),
       "1705-06-13", {}},
      {"a length of centuries", "UTC", event("UID:l\nDTSTART:16800101T000000Z\nDTEND:22610101T000000Z\n"),
       "2025-03-10", {"l 1680-01-01T00:00:00Z 2261-01-01T00:00:00Z"}},
      {"a duration past the end", "UTC", event("UID:w\nDTSTART:22620101T000000Z\nDURATION:P99999W\n"), "2262-03-01",
       {"w 2262-01-01T00:00:00Z 2262-04-08T23:59:59.999999999Z"}},
      {"a recurring duration past the end", "UTC",
       event("UID:r\nDTSTART:22620101T000000Z\nDURATION:P99999W\nRRULE:FREQ=MONTHLY\n"), "2262-03-01",
       {"r/2262-01-01T00:00:00+00:00 2262-01-01T00:00:00Z 2262-04-08T23:59:59.999999999Z",
        "r/2262-02-01T00:00:00+00:00 2262-02-01T00:00:00Z 2262-04-08T23:59:59.999999999Z",
        "r/2262-03-01T00:00:00+00:00 2262-03-01T00:00:00Z 2262-04-08T23:59:59.999999999Z"}},
  };
}

TEST(IcsFeedLimits, EdgesOfTheRange) { check_days(edges_of_the_range_cases()); }

// One budget of steps for the whole feed and day: when it runs out the read fails whole, every
// time (a day without the events after that point would pass for the whole day, and the engine
// would write it over its cache).
TEST(IcsFeedLimits, OneBudgetPerFeed) {
  ScopedTz tz(kEast);
  std::string body = event("UID:plain\nDTSTART:20250310T090000Z\n");
  for (int i = 0; i < 4; ++i)
    body += event(std::format("UID:slow{}\nDTSTART:20250307T000000Z\nRRULE:FREQ=SECONDLY;BYMONTH=3;COUNT=9999999\n", i));
  body += event("UID:late\nDTSTART:20250310T100000Z\n");
  for (int run = 0; run < 2; ++run) {
    auto events = ics::map_events(rfc_feed(body), day("2025-03-10"), ics::MapLimits{.steps = 150'000});
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error().describe(), "the feed's rules take more than 150000 steps for a day");
  }
  auto enough = ics::map_events(rfc_feed(body), day("2025-03-10"), ics::MapLimits{.steps = 500'000});
  ASSERT_TRUE(enough) << enough.error().describe();
  EXPECT_EQ(rfc_lines(*enough), (std::vector<std::string>{"plain 2025-03-10T10:00:00+01:00 2025-03-10T10:00:00+01:00",
                                                           "late 2025-03-10T11:00:00+01:00 2025-03-10T11:00:00+01:00"}));
}

// What a day's events take as the program holds them (each occurrence with its title and id) is
// bounded: an event whose occurrences would take them past it is left out whole, with a warning;
// the events before and after it stay.
TEST(IcsFeedLimits, AnEventPastWhatTheDayHoldsIsLeftOut) {
  ScopedTz tz(kEast);
  const std::string title(20'000, 't');
  const std::string body = event("UID:early\nDTSTART:20250310T080000Z\n") +
                           event("UID:big\nSUMMARY:" + title + "\nDTSTART:20250310T000000Z\nRRULE:FREQ=MINUTELY\n") +
                           event("UID:late\nSUMMARY:" + title + "\nDTSTART:20250310T100000Z\n");
  nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
  auto events = ics::map_events(rfc_feed(body), day("2025-03-10"), ics::MapLimits{.held = 1024 * 1024});
  ASSERT_TRUE(events) << events.error().describe();
  std::vector<std::string> ids;
  for (const auto& e : *events) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"early", "late"}));
  EXPECT_NE(log.text().find("ICS event big: left out: its occurrences would take the day's events past 1 MiB"),
            std::string::npos)
      << log.text();
}

// A feed's own zone whose observances change every minute is refused (libical would expand it
// minute by minute in every conversion): its TZID counts as unknown.
std::vector<DayCase> minutely_zone_refused_cases() {
  const std::string body =
      "BEGIN:VTIMEZONE\nTZID:Fine\nBEGIN:STANDARD\nDTSTART:19700101T000000\nTZOFFSETFROM:+0100\n"
      "TZOFFSETTO:+0200\nRRULE:FREQ=MINUTELY\nEND:STANDARD\nEND:VTIMEZONE\n" +
      event("UID:f\nDTSTART;TZID=Fine:20250310T120000\n");
  return {{"refused", kEast, body, "2025-03-10", {"f 2025-03-10T12:00:00+01:00 2025-03-10T12:00:00+01:00"},
           "unknown ICS TZID Fine; treating 20250310T120000 as local time"}};
}

TEST(IcsFeedLimits, MinutelyZoneRefused) { check_days(minutely_zone_refused_cases()); }

const nimbrel::testing::FeedFixtures kRfcFeeds([] {
  std::vector<nimbrel::testing::FeedFixture> feeds;
  for (const auto& cases : {until_in_utc_cases(), rdate_and_exdate_cases(), lengths_across_clock_changes_cases(),
                            zero_length_cases(), skipped_hour_and_bad_rule_cases(), revisions_and_overrides_cases(),
                            edges_of_the_range_cases(), minutely_zone_refused_cases()})
    for (const auto& c : cases) feeds.push_back({std::string("RFC days: ") + c.name, rfc_feed(c.body)});
  return feeds;
});

}  // namespace
