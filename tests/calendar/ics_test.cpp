// iCalendar feeds read for one day: zones (a database zone, UTC, a zone the feed defines, an
// unknown one), all-day dates, recurrence with its exclusions, extra dates and moved
// occurrences, durations, cancelled events, and the bounds on expansion.
#include <gtest/gtest.h>

#include <random>

#include "calendar/ics.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/feed_fixtures.hpp"

namespace {

using namespace calendar_test;

// Body lines must end in a bare \n: each one becomes \r\n here, and END:VCALENDAR is appended
// directly, so a body without its last newline would run into it. The calendar name is written
// with an escaped comma, which lets TextsAndFailures check that calendar_name unescapes it.
std::string feed(std::string_view body) {
  std::string text = "BEGIN:VCALENDAR\nVERSION:2.0\nPRODID:-//test//EN\nX-WR-CALNAME:Team\\, shared\n";
  text += body;
  text += "END:VCALENDAR\n";
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return crlf;
}

// Events are written in the order map_events returns them, so a comparison with the expected lines
// checks order as well as content. Times appear at the offset of the zone the test sets, while the
// id is copied as it is and may carry another offset.
std::vector<std::string> summary(const std::vector<CalendarEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events)
    out.push_back(e.id + " " + format_rfc3339(e.start) + " " + format_rfc3339(e.end) + (e.all_day ? " all-day" : "") +
                  (e.cancelled ? " cancelled" : "") + " " + std::string(evidence_name(e.evidence)));
  return out;
}

// The TZID is not a database name, so its offset can come only from these rules: +02:00 from the
// last Sunday of October, +03:00 from the last Sunday of March. On 2025-03-11 standard time holds,
// so 12:00 here is 10:00 UTC and 11:00 in Prague; read as local time it would stay 12:00.
const char* const kCustomZone =
    "BEGIN:VTIMEZONE\nTZID:Custom Zone\n"
    "BEGIN:STANDARD\nDTSTART:16010101T030000\nTZOFFSETFROM:+0300\nTZOFFSETTO:+0200\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\n"
    "BEGIN:DAYLIGHT\nDTSTART:16010101T020000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0300\n"
    "RRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\nEND:DAYLIGHT\nEND:VTIMEZONE\n";

// The series starts on Monday 2025-03-03 and its dates are picked to try one rule each: Monday the
// 10th is excluded, Thursday the 13th is added and takes the hour's length of DTSTART to DTEND,
// Monday the 17th is moved to 14:00 for 30 minutes, and Wednesday the 19th stays because its
// EXDATE is a date and the rule is timed. The moved occurrence has no meeting link of its own, and
// the table expects its evidence to be unknown, not meeting.
const char* const kWeekly =
    "BEGIN:VEVENT\nUID:w\nSUMMARY:Weekly\nDTSTART;TZID=Europe/Prague:20250303T100000\n"
    "DTEND;TZID=Europe/Prague:20250303T110000\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE\n"
    "EXDATE;TZID=Europe/Prague:20250310T100000,\nEXDATE;VALUE=DATE:20250319\n"
    "RDATE;TZID=Europe/Prague:20250313T150000\n"
    "DESCRIPTION:https://meet.google.com/abc\nEND:VEVENT\n"
    "BEGIN:VEVENT\nUID:w\nSUMMARY:Weekly (moved)\nRECURRENCE-ID;TZID=Europe/Prague:20250317T100000\n"
    "DTSTART;TZID=Europe/Prague:20250317T140000\nDTEND;TZID=Europe/Prague:20250317T143000\nEND:VEVENT\n";

// The expected lines must match the whole result of the day, in order, while the warning is only a
// part of the log text that has to be present.
struct TableCase {
  const char* name;
  std::string body;
  const char* date;
  std::vector<std::string> expected;
  const char* warning = "";
};

// Dates and expected offsets are those of Europe/Prague, which the Table test sets. A recurring
// event's id is its UID, a slash and the occurrence's original start at the offset of DTSTART's
// own zone; a single event keeps the bare UID. Several cases read one body on neighbouring days to
// pin an edge: COUNT=3 from 8 March gives the 8th, 9th and 10th, so the 10th has an event and the
// 11th has none.
std::vector<TableCase> table_cases() {
  return {
      {"database zone", "BEGIN:VEVENT\nUID:a\nDTSTART;TZID=America/New_York:20250310T090000\n"
                        "DTEND;TZID=America/New_York:20250310T100000\nEND:VEVENT\n",
       "2025-03-10", {"a 2025-03-10T14:00:00+01:00 2025-03-10T15:00:00+01:00 unknown"}},
      {"utc and a Windows name", "BEGIN:VEVENT\nUID:u\nDTSTART:20250310T090000Z\nDTEND:20250310T093000Z\nEND:VEVENT\n"
                                 "BEGIN:VEVENT\nUID:win\nDTSTART;TZID=Tokyo Standard Time:20250310T180000\n"
                                 "DTEND;TZID=Tokyo Standard Time:20250310T190000\nEND:VEVENT\n",
       "2025-03-10",
       {"u 2025-03-10T10:00:00+01:00 2025-03-10T10:30:00+01:00 unknown",
        "win 2025-03-10T10:00:00+01:00 2025-03-10T11:00:00+01:00 unknown"}},
      {"zone defined only in the feed", std::string(kCustomZone) +
                                            "BEGIN:VEVENT\nUID:c\nDTSTART;TZID=Custom Zone:20250310T120000\n"
                                            "DTEND;TZID=Custom Zone:20250310T130000\nRRULE:FREQ=DAILY\nEND:VEVENT\n",
       "2025-03-11", {"c/2025-03-11T12:00:00+02:00 2025-03-11T11:00:00+01:00 2025-03-11T12:00:00+01:00 unknown"}},
      {"unknown zone read as local time", "BEGIN:VEVENT\nUID:m\nDTSTART;TZID=Mars/Olympus:20250310T120000\nEND:VEVENT\n",
       "2025-03-10", {"m 2025-03-10T12:00:00+01:00 2025-03-10T12:00:00+01:00 unknown"},
       "unknown ICS TZID Mars/Olympus; treating 20250310T120000 as local time"},
      {"all-day date", "BEGIN:VEVENT\nUID:d\nSUMMARY:Vacation\nDTSTART;VALUE=DATE:20250310\nEND:VEVENT\n", "2025-03-10",
       {"d 2025-03-10T00:00:00+01:00 2025-03-11T00:00:00+01:00 all-day hold"}},
      {"all-day date, the day after", "BEGIN:VEVENT\nUID:d\nDTSTART;VALUE=DATE:20250310\nEND:VEVENT\n", "2025-03-11", {}},
      {"weekly: a removed occurrence (trailing comma in EXDATE)", kWeekly, "2025-03-10", {}},
      {"weekly: an occurrence", kWeekly, "2025-03-12",
       {"w/2025-03-12T10:00:00+01:00 2025-03-12T10:00:00+01:00 2025-03-12T11:00:00+01:00 meeting"}},
      {"weekly: an extra date", kWeekly, "2025-03-13",
       {"w/2025-03-13T15:00:00+01:00 2025-03-13T15:00:00+01:00 2025-03-13T16:00:00+01:00 meeting"}},
      {"weekly: the moved occurrence keeps the id", kWeekly, "2025-03-17",
       {"w/2025-03-17T10:00:00+01:00 2025-03-17T14:00:00+01:00 2025-03-17T14:30:00+01:00 unknown"}},
      {"weekly: a date exclusion does not hit a timed rule", kWeekly, "2025-03-19",
       {"w/2025-03-19T10:00:00+01:00 2025-03-19T10:00:00+01:00 2025-03-19T11:00:00+01:00 meeting"}},
      {"weekly: across the clock change", kWeekly, "2025-03-31",
       {"w/2025-03-31T10:00:00+02:00 2025-03-31T10:00:00+02:00 2025-03-31T11:00:00+02:00 meeting"}},
      {"duration without an end", "BEGIN:VEVENT\nUID:p\nDTSTART:20250310T090000Z\nDURATION:PT45M\nEND:VEVENT\n",
       "2025-03-10", {"p 2025-03-10T10:00:00+01:00 2025-03-10T10:45:00+01:00 unknown"}},
      {"cancelled, attendees, rooms", "BEGIN:VEVENT\nUID:x\nSTATUS:cancelled\nDTSTART:20250310T090000Z\n"
                                      "ORGANIZER:MAILTO:boss@x.org\nATTENDEE;CUTYPE=ROOM:mailto:room@x.org\n"
                                      "ATTENDEE:mailto:boss@x.org\nEND:VEVENT\n"
                                      "BEGIN:VEVENT\nUID:y\nDTSTART:20250310T100000Z\nORGANIZER:mailto:a@x.org\n"
                                      "ATTENDEE:mailto:b@x.org\nEND:VEVENT\n",
       "2025-03-10",
       {"x 2025-03-10T10:00:00+01:00 2025-03-10T10:00:00+01:00 cancelled hold",
        "y 2025-03-10T11:00:00+01:00 2025-03-10T11:00:00+01:00 meeting"}},
      // RFC 5545 3.6.1: no length, on the day that holds its instant.
      {"zero length at midnight", "BEGIN:VEVENT\nUID:z\nDTSTART:20250309T230000Z\nEND:VEVENT\n", "2025-03-10",
       {"z 2025-03-10T00:00:00+01:00 2025-03-10T00:00:00+01:00 unknown"}},
      {"start in a gap", "BEGIN:VEVENT\nUID:g\nDTSTART;TZID=Europe/Berlin:20250330T023000\nEND:VEVENT\n"
                         "BEGIN:VEVENT\nUID:h\nDTSTART;TZID=W. Europe Standard Time:20250330T023000\nEND:VEVENT\n",
       // RFC 5545 3.3.5: moved forward by the gap's length.
       "2025-03-30",
       {"g 2025-03-30T03:30:00+02:00 2025-03-30T03:30:00+02:00 unknown",
        "h 2025-03-30T03:30:00+02:00 2025-03-30T03:30:00+02:00 unknown"}},
      {"counted rule", "BEGIN:VEVENT\nUID:n\nDTSTART:20250308T090000Z\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT\n",
       "2025-03-10", {"n/2025-03-10T09:00:00+00:00 2025-03-10T10:00:00+01:00 2025-03-10T10:00:00+01:00 unknown"}},
      {"counted rule, past its count", "BEGIN:VEVENT\nUID:n\nDTSTART:20250308T090000Z\nRRULE:FREQ=DAILY;COUNT=3\nEND:VEVENT\n",
       "2025-03-11", {}},
      // RFC 5545 3.8.5.3: DTSTART stays the first instance.
      {"bad rule", "BEGIN:VEVENT\nUID:r\nDTSTART:20250308T090000Z\nRRULE:FREQ=SOMETIMES\nEND:VEVENT\n", "2025-03-08",
       {"r/2025-03-08T09:00:00+00:00 2025-03-08T10:00:00+01:00 2025-03-08T10:00:00+01:00 unknown"},
       "ICS event r: bad recurrence rule: parse RRULE"},
      {"a rule without a value occurs once", "BEGIN:VEVENT\nUID:o\nDTSTART:20250308T090000Z\nRRULE:\nEND:VEVENT\n",
       "2025-03-08", {"o 2025-03-08T10:00:00+01:00 2025-03-08T10:00:00+01:00 unknown"}},
      {"no start", "BEGIN:VEVENT\nUID:s\nSUMMARY:x\nEND:VEVENT\nBEGIN:VEVENT\nSUMMARY:no uid\nEND:VEVENT\n", "2025-03-08",
       {}, "ICS event s has no DTSTART; skipping"},
  };
}

// Offers the same texts the Table test reads, built by the same feed() call, so a case added to
// the table is added here too. The prefix keeps these names apart from those of other fixture
// sets.
const nimbrel::testing::FeedFixtures kTableFeeds([] {
  std::vector<nimbrel::testing::FeedFixture> feeds;
  for (const auto& c : table_cases()) feeds.push_back({std::string("feed table: ") + c.name, feed(c.body)});
  return feeds;
});

TEST(IcsFeed, Table) {
  // The zone decides which instants belong to the day: 2025-03-09T23:00Z is already midnight of 10
  // March in Prague.
  ScopedTz tz("Europe/Prague");
  for (const auto& c : table_cases()) {
    // A fresh capture for each case, so that a warning logged by an earlier one cannot satisfy
    // this one.
    nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
    auto events = ics::map_events(feed(c.body), day(c.date));
    // Must come before the dereference below. A failure here ends the whole test, while the EXPECT
    // checks let the remaining cases run.
    ASSERT_TRUE(events) << c.name << ": " << events.error().describe();
    EXPECT_EQ(summary(*events), c.expected) << c.name;
    EXPECT_NE(log.text().find(c.warning), std::string::npos) << c.name << ": " << log.text();
  }
}

// The day in Prague runs from 23:00 UTC on 9 March to 23:00 UTC on 10 March. A minutely rule from
// 00:00 UTC has 1380 occurrences in it and a ten-minute one 144, so both stop at 100. Every five
// hours from 1990 falls on 02, 07, 12, 17 and 22 UTC, which gives 5 without reaching the cap.
TEST(IcsFeed, ExpansionIsBounded) {
  ScopedTz tz("Europe/Prague");
  struct Case {
    const char* rule;
    const char* start;
    std::size_t count;
    bool capped;
  };
  const Case cases[] = {
      {"FREQ=MINUTELY", "20250310T000000Z", 100, true},
      // Starts at the window, not in 2000.
      {"FREQ=SECONDLY;INTERVAL=600", "20000101T000000Z", 100, true},
      {"FREQ=HOURLY;INTERVAL=5", "19900101T000000Z", 5, false},
      {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30", "20250101T000000Z", 0, false},  // never matches: refused
  };
  for (const auto& c : cases) {
    nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
    // DTEND repeats the start, so occurrences have no length and one belongs to the day only by
    // its own instant; none reaches in from the day before to change the counts.
    auto events = ics::map_events(
        feed(std::string("BEGIN:VEVENT\nUID:e\nDTSTART:") + c.start + "\nDTEND:" + c.start + "\nRRULE:" + c.rule +
             "\nEND:VEVENT\n"),
        day("2025-03-10"));
    ASSERT_TRUE(events) << c.rule;
    EXPECT_EQ(events->size(), c.count) << c.rule;
    // Compares in both directions: the warning must be logged when the cap is hit and must be
    // absent when it is not.
    EXPECT_EQ(log.text().find("ICS event e: occurrence expansion hit the 100 cap") != std::string::npos, c.capped)
        << c.rule;
  }
}

TEST(IcsFeed, TextsAndFailures) {
  // In a raw string the backslashes stand as written. Both \n and \N give a newline, a doubled
  // backslash gives one, and the lone backslash at the end has nothing to escape and is kept.
  EXPECT_EQ(ics::unescape(R"(a\, b\; c\\ d\ne\Nf\)"), "a, b; c\\ d\ne\nf\\");
  // The scheme is matched in any letter case and removed; a value with another scheme, as on the
  // next line, comes back whole.
  EXPECT_EQ(ics::cal_address("MailTo:a@x.org"), "a@x.org");
  EXPECT_EQ(ics::cal_address("urn:a"), "urn:a");
  EXPECT_EQ(ics::calendar_name(feed("")), "Team, shared");
  EXPECT_EQ(ics::calendar_name("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"), std::nullopt);
  // Text that is no calendar, empty text included, is an error and not a day without events.
  EXPECT_EQ(ics::map_events("hello", day("2025-03-10")).error().message(), "not an iCalendar document");
  EXPECT_EQ(ics::map_events("", day("2025-03-10")).error().message(), "not an iCalendar document");
  // A connect's check: the name of a feed that reads, the reading's failure otherwise.
  EXPECT_EQ(ics::check_feed(feed(""), day("2025-03-10")), "Team, shared");
  EXPECT_EQ(ics::check_feed("hello", day("2025-03-10")).error().message(), "not an iCalendar document");
}

// Texts of backslashes, escaped letters and plain runs, against a reading character by character.
TEST(IcsFeed, UnescapeEqualsTheCharacterByCharacterReading) {
  // The reference reading: a backslash and the character after it are consumed together. Two
  // backslashes followed by n therefore give a backslash and an n, not a newline.
  const auto plainly = [](std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
      // The second condition keeps a backslash at the very end as itself and stops the read of the
      // next character from going past the text.
      if (text[i] != '\\' || i + 1 == text.size()) {
        out += text[i];
        continue;
      }
      const char next = text[++i];
      // An escaped character other than n or N stands for itself, so \a gives a and \, gives a
      // comma.
      out += (next == 'n' || next == 'N') ? '\n' : next;
    }
    return out;
  };
  // The NUL piece needs its explicit length, since a view made from the literal alone would stop
  // at the NUL and be empty. The byte C3 without a continuation byte is not valid UTF-8 and has to
  // pass through unchanged.
  const std::string_view pieces[] = {"\\", "n", "N", ",", ";", "a", "plain words ", std::string_view("\0", 1), "\xC3"};
  // With a fixed seed this generator gives the same numbers on each run, so a failing text comes
  // up again.
  std::mt19937 random(20251216);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    // Joins 0 to 11 pieces, so empty texts, runs of backslashes and a backslash at the end all can
    // occur.
    for (auto n = random() % 12; n > 0; --n) text += pieces[random() % std::size(pieces)];
    // Stops at the first difference instead of repeating it over thousands of rounds;
    // PrintToString shows the NUL and other unprintable bytes in escaped form.
    ASSERT_EQ(ics::unescape(text), plainly(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
