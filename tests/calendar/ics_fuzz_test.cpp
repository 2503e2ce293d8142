// Feeds mutated at random (with a fixed seed, so every run reads the same ones) are read for a
// few days without a crash, a hang or, in the sanitizer build, a report: bytes changed, lines
// dropped, doubled and cut, numbers and rule parts swapped for hostile ones.
#include <gtest/gtest.h>

#include <format>
#include <random>

#include "calendar/ics.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/feed_fixtures.hpp"

namespace {

using namespace calendar_test;

const char* const kSeeds[] = {
    "BEGIN:VEVENT\nUID:w\nSUMMARY:Weekly\nDTSTART;TZID=Europe/Prague:20250303T100000\n"
    "DTEND;TZID=Europe/Prague:20250303T110000\nRRULE:FREQ=WEEKLY;BYDAY=MO,WE;UNTIL=20250601T000000Z\n"
    "EXDATE;TZID=Europe/Prague:20250310T100000\nRDATE;VALUE=PERIOD:20250313T150000Z/PT1H\nEND:VEVENT\n"
    "BEGIN:VEVENT\nUID:w\nRECURRENCE-ID;TZID=Europe/Prague:20250317T100000\n"
    "DTSTART;TZID=Europe/Prague:20250317T140000\nDURATION:P1DT2H\nEND:VEVENT\n",
    "BEGIN:VTIMEZONE\nTZID:Custom\nBEGIN:STANDARD\nDTSTART:16010101T030000\nTZOFFSETFROM:+0300\n"
    "TZOFFSETTO:+0200\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=10\nEND:STANDARD\nBEGIN:DAYLIGHT\n"
    "DTSTART:16010101T020000\nTZOFFSETFROM:+0200\nTZOFFSETTO:+0300\nRRULE:FREQ=YEARLY;BYDAY=-1SU;BYMONTH=3\n"
    "END:DAYLIGHT\nEND:VTIMEZONE\nBEGIN:VEVENT\nUID:c\nDTSTART;TZID=Custom:20250310T120000\n"
    "DTEND;TZID=Custom:20250310T130000\nRRULE:FREQ=DAILY;COUNT=40\nEND:VEVENT\n",
    "BEGIN:VEVENT\nUID:d\nSEQUENCE:3\nDTSTAMP:20250101T000000Z\nDTSTART;VALUE=DATE:20250308\n"
    "DTEND;VALUE=DATE:20250310\nRRULE:FREQ=MONTHLY;BYMONTHDAY=-1;BYSETPOS=1;RSCALE=GREGORIAN\nEND:VEVENT\n"
    "BEGIN:VEVENT\nUID:d\nSEQUENCE:1\nDTSTART;VALUE=DATE:20250309\nEND:VEVENT\n"
    "BEGIN:VEVENT\nUID:d\nRECURRENCE-ID:20250331T000000Z\nDTSTART:20250331T090000Z\nEND:VEVENT\n",
    "BEGIN:VEVENT\nUID:m\nDTSTART:20200101T000000Z\nRRULE:FREQ=MINUTELY;INTERVAL=7;COUNT=900000\n"
    "ATTENDEE;CUTYPE=ROOM:mailto:r@x.org\nORGANIZER:mailto:o@x.org\nSTATUS:CANCELLED\nEND:VEVENT\n"
    "BEGIN:VEVENT\nUID:z\nDTSTART;TZID=America/New_York:20250309T023000\nRDATE:20250310T000000Z,\n"
    "EXDATE;VALUE=DATE:20250310\nEND:VEVENT\n",
};

// Parts a mutation may splice in: the values and rule parts that have broken readers before.
const char* const kTokens[] = {"FREQ=SECONDLY", "FREQ=MINUTELY", "COUNT=2147483647", "INTERVAL=32767",
                               "UNTIL=99991231T235959Z", "UNTIL=16000101", ";VALUE=PERIOD", "/P99999W",
                               "/-PT1H", "BYSETPOS=-366", "BYMONTHDAY=-1", "RSCALE=HEBREW", "22620411T235959Z",
                               "16770921T000000", "P99999W", ";TZID=Custom", ";TZID=", "\\", ",", "Z", "T",
                               "RECURRENCE-ID:20250310\n", "RRULE:FREQ=DAILY\n", "BEGIN:VEVENT\n", "END:VEVENT\n"};

std::string mutate(std::string text, std::mt19937& rng) {
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const std::size_t count = 1 + pick(4);
  for (std::size_t i = 0; i < count && !text.empty(); ++i) {
    const std::size_t at = pick(text.size());
    const std::size_t before = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
    const std::size_t line_start = before == std::string::npos ? 0 : before + 1;
    const std::size_t after = text.find('\n', at);
    const std::size_t line_end = after == std::string::npos ? text.size() : after + 1;
    switch (pick(6)) {
      case 0:  // a byte changed
        text[at] = static_cast<char>(32 + pick(95));
        break;
      case 1:  // a digit changed
        if (text[at] >= '0' && text[at] <= '9') text[at] = static_cast<char>('0' + pick(10));
        break;
      case 2:  // a line dropped
        text.erase(line_start, line_end - line_start);
        break;
      case 3:  // a line doubled
        text.insert(line_start, text.substr(line_start, line_end - line_start));
        break;
      case 4:  // a token spliced in
        text.insert(at, kTokens[pick(std::size(kTokens))]);
        break;
      default:  // the rest cut off
        text.resize(at);
    }
  }
  return text;
}

std::string fuzz_feed(const std::string& body) { return "BEGIN:VCALENDAR\nVERSION:2.0\n" + body + "END:VCALENDAR\n"; }

// The seeds and the first of the mutated feeds the test reads, written with CR LF (the fixtures'
// line ends, which the tests that run over them change).
const nimbrel::testing::FeedFixtures kFuzzFeeds([] {
  std::vector<nimbrel::testing::FeedFixture> feeds;
  const auto crlf = [](const std::string& text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
  };
  for (std::size_t i = 0; i < std::size(kSeeds); ++i)
    feeds.push_back({std::format("fuzz seed {}", i), crlf(fuzz_feed(kSeeds[i]))});
  std::mt19937 rng(20250310);
  for (int i = 0; i < 200; ++i)
    feeds.push_back({std::format("mutated feed {}", i), crlf(fuzz_feed(mutate(kSeeds[i % std::size(kSeeds)], rng)))});
  return feeds;
});

TEST(IcsFuzz, MutatedFeedsAreReadSafely) {
  ScopedTz tz("Europe/Prague");
  nimbrel::testing::CapturedLog quiet("nimbrel::calendar::ics", spdlog::level::off);
  std::mt19937 rng(20250310);
  // A small budget keeps a few thousand readings short; the budget itself is part of what is
  // exercised.
  const ics::MapLimits limits{.steps = 20'000};
  const char* const dates[] = {"2025-03-10", "2025-03-30", "2262-04-08"};
  int read = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = fuzz_feed(mutate(kSeeds[i % std::size(kSeeds)], rng));
    auto events = ics::map_events(text, day(dates[i % std::size(dates)]), limits);
    if (events) {
      ++read;
      for (const auto& e : *events) EXPECT_LE(e.start.utc, e.end.utc) << text;
    }
  }
  // Most mutations leave a readable calendar.
  EXPECT_GT(read, 1000);
}

}  // namespace
