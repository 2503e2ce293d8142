// The calendar event's JSON form and reading it back, the account row, the enabled kinds, and
// the window of a local day across daylight-saving changes.
#include <gtest/gtest.h>

#include "calendar/event.hpp"
#include "tests/support/calendar_fixture.hpp"

namespace {

using namespace calendar_test;

// The whole dumped text is compared, so a moved, missing or added key fails as surely as a wrong
// value. An instant is written in the zone in force, not the one it was given in: 09:00Z under
// Europe/Prague comes out as 10:00+01:00. Under UTC the offset is written as Z, and a fraction
// gets three digits, .5 becoming .500.
TEST(CalendarEvent, WritesAllNineKeysInOrderWithTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* start;
    // Stands for both start and end, since the event is made with the same instant twice.
    const char* written;
  };
  const Case cases[] = {
      {"UTC", "2025-03-04T10:00:00Z", "2025-03-04T10:00:00Z"},
      {"Europe/Prague", "2025-03-04T09:00:00Z", "2025-03-04T10:00:00+01:00"},
      {"Europe/Prague", "2025-03-04T10:00:00.5+01:00", "2025-03-04T10:00:00.500+01:00"},
      {"America/Santiago", "2025-03-04T10:00:00-03:00", "2025-03-04T10:00:00-03:00"},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    auto e = meeting("abc", c.start, c.start, "Standup", ProviderKind::Ics);
    // With declined the only true flag, swapping it with all_day or cancelled in the output would
    // show.
    e.declined = true;
    EXPECT_EQ(to_json(e).dump(),
              std::string(R"({"provider":"ics","id":"abc","title":"Standup","start":")") + c.written +
                  R"(","end":")" + c.written + R"(","all_day":false,"declined":true,"cancelled":false,"evidence":"meeting"})")
        << c.tz;
  }
}

// The flags and the evidence are moved off what meeting() gives (false, false and meeting, as the
// test above shows), so a reader that dropped one of them would not compare equal. A refused
// reading would not equal the event either.
TEST(CalendarEvent, ReadsBackWhatItWrites) {
  ScopedTz tz("Europe/Prague");
  auto e = meeting("x", "2025-03-04T10:00:00+01:00", "2025-03-04T11:00:00+01:00");
  e.all_day = true;
  e.cancelled = true;
  e.evidence = MeetingEvidence::Hold;
  EXPECT_EQ(event_from_json(to_json(e)), e);
}

TEST(CalendarEvent, ReadingTable) {
  ScopedTz tz("Europe/Prague");
  // Has no outer braces and lacks declined and evidence, so a case built on it can add, spoil or
  // leave out those two.
  const std::string base =
      R"("provider":"google","id":"1","title":"T","start":"2025-03-04T09:00:00Z","end":"2025-03-04T10:00:00-05:00","all_day":false,"cancelled":false)";
  struct Case {
    std::string json;
    bool ok;
    MeetingEvidence evidence;
  };
  // Evidence may be absent and then reads as Unknown, but a word that is not known refuses the
  // event, as do a missing or non-boolean declined and an unknown provider. An extra key is passed
  // over.
  const Case cases[] = {
      {"{" + base + R"(,"declined":false})", true, MeetingEvidence::Unknown},  // no evidence
      {"{" + base + R"(,"declined":false,"evidence":"hold","extra":1})", true, MeetingEvidence::Hold},
      {"{" + base + "}", false, {}},                                                       // no declined
      {"{" + base + R"(,"declined":false,"evidence":"maybe"})", false, {}},
      {"{" + base + R"(,"declined":"no"})", false, {}},
      {R"({"provider":"yahoo","id":"1","title":"T","start":"2025-03-04T09:00:00Z","end":"2025-03-04T09:00:00Z","all_day":false,"declined":false,"cancelled":false})",
       false, {}},
  };
  for (const auto& c : cases) {
    auto e = event_from_json(nlohmann::ordered_json::parse(c.json));
    ASSERT_EQ(e.has_value(), c.ok) << c.json;
    // A refused row has no event to look into, and the assertion above has already matched that to
    // the table.
    if (!e) continue;
    EXPECT_EQ(e->evidence, c.evidence);
    // Another offset reads as the same instant in local time.
    EXPECT_EQ(format_rfc3339(e->start), "2025-03-04T10:00:00+01:00");
    // 10:00-05:00 is 15:00Z, which is 16:00+01:00 in Prague.
    EXPECT_EQ(format_rfc3339(e->end), "2025-03-04T16:00:00+01:00");
  }
}

// The label key stays in the text as null instead of being left out. The two rows hold opposite
// flags, so exchanging connected and enabled would show.
TEST(AccountStatus, AbsentLabelIsNull) {
  AccountStatus none{ProviderKind::Microsoft, false, std::nullopt, true};
  AccountStatus some{ProviderKind::Apple, true, "Work", false};
  EXPECT_EQ(to_json(none).dump(), R"({"provider":"microsoft","connected":false,"label":null,"enabled":true})");
  EXPECT_EQ(to_json(some).dump(), R"({"provider":"apple","connected":true,"label":"Work","enabled":false})");
}

TEST(EnabledKinds, StoredOrderEnabledAndKnownOnly) {
  // Kind names match by exact letter case, so "Google" is dropped like the empty name, and
  // "google" is dropped for being disabled.
  std::vector<CalendarAccount> accounts{
      {"ics", "feed", true}, {"google", "me", false}, {"Google", "caps", true}, {"apple", "mac", true}, {"", "x", true}};
  EXPECT_EQ(enabled_kinds(accounts), (std::vector{ProviderKind::Ics, ProviderKind::Apple}));
  // The id goes in unescaped, so only the first colon of a key separates kind from id.
  EXPECT_EQ(event_key(ProviderKind::Microsoft, "a:b"), "microsoft:a:b");
}

TEST(DayBounds, FromTheFirstInstantOfTheDateToThatOfTheNext) {
  struct Case {
    const char* tz;
    const char* date;
    const char* start;
    const char* end;
    int hours;
  };
  const Case cases[] = {
      {"Europe/Prague", "2025-03-04", "2025-03-04T00:00:00+01:00", "2025-03-05T00:00:00+01:00", 24},
      // Clocks forward at 02:00: a 23-hour day.
      {"Europe/Prague", "2025-03-30", "2025-03-30T00:00:00+01:00", "2025-03-31T00:00:00+02:00", 23},
      // Clocks back at 03:00: a 25-hour day, its last hour included.
      {"Europe/Prague", "2025-10-26", "2025-10-26T00:00:00+02:00", "2025-10-27T00:00:00+01:00", 25},
      // Midnight skipped: the day starts at 01:00.
      {"America/Santiago", "2025-09-07", "2025-09-07T01:00:00-03:00", "2025-09-08T00:00:00-03:00", 23},
      {"America/Santiago", "2025-09-06", "2025-09-06T00:00:00-04:00", "2025-09-07T01:00:00-03:00", 24},
      // Clocks back at midnight: 23:00 to 24:00 comes twice, the day lasts 25 hours.
      {"America/Santiago", "2025-04-05", "2025-04-05T00:00:00-03:00", "2025-04-06T00:00:00-04:00", 25},
      {"America/Santiago", "2025-04-06", "2025-04-06T00:00:00-04:00", "2025-04-07T00:00:00-04:00", 24},
  };
  for (const auto& c : cases) {
    ScopedTz tz(c.tz);
    auto bounds = day_bounds(day(c.date));
    ASSERT_TRUE(bounds) << c.date;
    EXPECT_EQ(format_rfc3339(bounds->first), c.start) << c.tz << " " << c.date;
    EXPECT_EQ(format_rfc3339(bounds->second), c.end) << c.tz << " " << c.date;
    // Subtracting the UTC instants gives elapsed time, not wall time: 26 October in Prague runs
    // from 22:00Z to 23:00Z the next day, 25 hours.
    EXPECT_EQ(bounds->second.utc - bounds->first.utc, std::chrono::hours(c.hours)) << c.tz << " " << c.date;
  }
}

TEST(DayBounds, ConsecutiveDaysMeetWithoutGapOrOverlap) {
  for (const char* zone : {"Europe/Prague", "America/Santiago"}) {
    ScopedTz tz(zone);
    auto date = day("2025-01-01");
    for (int i = 0; i < 365; ++i) {
      // Stepping through sys_days carries over month and year ends, which adding to the day field
      // would not.
      auto next = Date{std::chrono::sys_days{date} + std::chrono::days{1}};
      ASSERT_EQ(day_bounds(date)->second, day_bounds(next)->first) << zone << " " << format_day(date);
      date = next;
    }
  }
  EXPECT_EQ(day_bounds(kLastDay).error().message(), "input is out of range");
}

// Sorted by start; equal starts keep their order, whatever cycles the order makes.
TEST(SortByStart, EqualStartsKeepTheirOrder) {
  // Each id is the event's position in the input. For hours 2, 1, 2, 1, 0, 2 the 0 is id 4, the 1s
  // are ids 1 and 3, and the 2s are ids 0, 2 and 5.
  const std::vector<std::pair<std::vector<int>, std::vector<std::string>>> cases = {
      {{}, {}},
      {{5}, {"0"}},
      {{1, 2, 3}, {"0", "1", "2"}},
      {{3, 1, 2}, {"1", "2", "0"}},
      {{2, 1, 2, 1, 0, 2}, {"4", "1", "3", "0", "2", "5"}},
      {{4, 3, 2, 1, 0, 9, 8, 7, 6, 5}, {"4", "3", "2", "1", "0", "9", "8", "7", "6", "5"}},
  };
  for (const auto& [hours, order] : cases) {
    std::vector<CalendarEvent> events;
    for (std::size_t i = 0; i < hours.size(); ++i)
      events.push_back(meeting(std::to_string(i), std::format("2025-03-10T{:02}:00:00+01:00", hours[i]),
                               "2025-03-10T23:00:00+01:00"));
    sort_by_start(events);
    std::vector<std::string> ids;
    for (const auto& e : events) ids.push_back(e.id);
    EXPECT_EQ(ids, order);
  }
}

}  // namespace
