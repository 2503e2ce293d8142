// What libical's parser would cut from a feed is read in full: EXDATE and RDATE lines of more
// than 500 values (folded as writers fold them), and INTERVALs wider than 16 bits, which are bad
// rules rather than other rules.
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <string>
#include <vector>

#include "calendar/ics.hpp"
#include "calendar/ics_text.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/ics_feed_text.hpp"

namespace {

using namespace calendar_test;
namespace chr = std::chrono;

struct CutReading {
  std::vector<std::string> ids;
  std::string log;
};

CutReading cut_read(const std::string& text, chr::year_month_day date) {
  nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
  auto events = ics::map_events(text, date);
  CutReading reading;
  if (!events) {
    reading.log = events.error().describe();
    return reading;
  }
  for (const auto& e : *events) reading.ids.push_back(e.id);
  reading.log = log.text();
  return reading;
}

// A line folded as writers fold them: 75 octets, then a line break and a space.
std::string cut_folded(const std::string& line) {
  std::string out;
  for (std::size_t at = 0; at < line.size(); at += 74) out += (at ? "\r\n " : "") + line.substr(at, 74);
  return out + "\r\n";
}

// A line of `count` date-times at 09:00 on consecutive days from `first`, each ending in
// `zone_mark` ("Z" for UTC).
std::string cut_date_list(const std::string& head, chr::sys_days first, int count, const char* zone_mark) {
  std::string line = head + ':';
  for (int i = 0; i < count; ++i)
    line += std::format("{}{:%Y%m%d}T090000{}", i ? "," : "", first + chr::days{i}, zone_mark);
  return cut_folded(line);
}

// libical keeps the first 500 values of one EXDATE or RDATE line: a daily meeting with 700
// exclusions on one line showed on its 501st to 700th cancelled days, and the 501st extra date of
// an RDATE line was missing. Names in any letter case, and parameters (quoted, with a colon and
// a comma) kept for every value, and a name folded in two.
TEST(IcsParserCuts, EveryValueOfALongLineCounts) {
  struct Spelling {
    std::string exdate, rdate;
    const char* zone_mark;
  };
  const Spelling spellings[] = {
      {"EXDATE", "RDATE;VALUE=DATE-TIME", "Z"},
      {"exdate;TZID=\"Etc/UTC\"", "Rdate;X-NOTE=\"a:b,c\";TZID=Etc/UTC", ""},
      {"EXD\r\n ATE", "RDA\r\n\tTE", "Z"},  // folded inside the name
  };
  const chr::sys_days first{chr::year{2025} / 1 / 1};
  ScopedTz tz("UTC");
  for (const auto& spelling : spellings) {
    const std::string text = ics_feed_text(
        ics_vevent("UID:daily\r\nSUMMARY:Standup\r\nDTSTART:20250101T090000Z\r\nDTEND:20250101T091500Z\r\n"
                  "RRULE:FREQ=DAILY\r\n" +
                  cut_date_list(spelling.exdate, first, 700, spelling.zone_mark)) +
        ics_vevent("UID:extra\r\nDTSTART:20241201T090000Z\r\n" +
                  cut_date_list(spelling.rdate, first, 700, spelling.zone_mark)));
    // Days after 1 January 2025: the exclusions and the extra dates run to day 699.
    for (const int n : {0, 1, 499, 500, 501, 650, 699, 700}) {
      const chr::sys_days date = first + chr::days{n};
      const CutReading reading = cut_read(text, chr::year_month_day{date});
      const std::vector<std::string> expected = {
          std::format("{}/{:%F}T09:00:00+00:00", n < 700 ? "extra" : "daily", date)};
      EXPECT_EQ(reading.ids, expected) << spelling.exdate << ", day " << n << "\n" << reading.log;
      EXPECT_EQ(reading.log, "") << spelling.exdate << ", day " << n;
    }
  }
}

// libical keeps INTERVAL in a signed 16-bit field: 65,537 became 1 (every day) and 65,538 became
// 2, and 32,768 to 65,535 it refused as it refuses any rule it cannot read. Above 32,767 a rule is
// bad and the warning says why; a negative INTERVAL is a rule that cannot be read. DTSTART alone
// is listed, on its day.
TEST(IcsParserCuts, IntervalsWiderThanLibicalHoldsAreBadRules) {
  struct Case {
    const char* interval;
    const char* bad;  // the warning's reason, empty when the rule is read
  };
  constexpr const char* kWide = "INTERVAL above 32767";
  const Case cases[] = {{"65536", kWide},   {"65537", kWide},  {"65538", kWide},      {"131073", kWide},
                        {"0065537", kWide}, {"+65537", kWide}, {"4294967297", kWide}, {"-65535", "parse RRULE"},
                        {"32768", kWide},   {"65535", kWide},  {"40000", kWide},      {"32767", ""},
                        {"2", ""},          {"1", ""}};
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    const std::string text =
        ics_feed_text(ics_vevent(std::format("UID:i\r\nDTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;Interval={}\r\n",
                                         c.interval)));
    const CutReading on_start = cut_read(text, day("2025-03-01"));
    const CutReading next_day = cut_read(text, day("2025-03-02"));
    const CutReading third_day = cut_read(text, day("2025-03-03"));
    EXPECT_EQ(on_start.ids.size(), 1u) << c.interval;
    EXPECT_EQ(next_day.ids.size(), std::string(c.interval) == "1" ? 1u : 0u) << c.interval;
    EXPECT_EQ(third_day.ids.size(), std::string(c.interval) == "1" || std::string(c.interval) == "2" ? 1u : 0u)
        << c.interval;
    EXPECT_EQ(next_day.log, *c.bad ? std::format("ICS event i: bad recurrence rule: {}\n", c.bad) : "") << c.interval;
  }
}

// The parser reads a NUL-terminated text: a NUL byte in one title ended the feed there ("not an
// iCalendar document"). Each NUL is read as a U+FFFD, and the events after it are read.
TEST(IcsParserCuts, ANulByteEndsNothing) {
  ScopedTz tz("UTC");
  static constexpr char kLines[] = "UID:nul\r\nSUMMARY:Caf\0e\r\nDTSTART:20250310T090000Z\r\n";
  const std::string text = ics_feed_text(
      ics_vevent(std::string(kLines, sizeof kLines - 1)) +
      ics_vevent("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:20250310T120000Z\r\n"));
  ASSERT_NE(text.find('\0'), std::string::npos);
  auto events = ics::map_events(text, day("2025-03-10"));
  ASSERT_TRUE(events) << events.error().describe();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].title, "Caf\uFFFDe");
  EXPECT_EQ((*events)[1].id, "normal");
}

// A line longer than the parser reads quickly is folded before it parses: what the line says is
// read unchanged, whatever falls where it is folded (blanks, a character of several bytes, an
// escape, a folded line's own folds).
TEST(IcsParserCuts, LongLinesReadWhole) {
  ScopedTz tz("UTC");
  std::string title;
  while (title.size() < 3 * ics::kLongestLine) title += "Caf\u00E9 \u20AC  \t a\\, b ";
  title += "end";
  const std::string folded_already = cut_folded("DESCRIPTION:" + std::string(2 * ics::kLongestLine, 'x'));
  const std::string text = ics_feed_text(ics_vevent("UID:long\r\nSUMMARY:" + title + "\r\n" + folded_already +
                                                    "ATTACH;ENCODING=BASE64;VALUE=BINARY:" +
                                                    std::string(5 * ics::kLongestLine + 7, 'A') +
                                                    "\r\nDTSTART:20250310T090000Z\r\n"));
  auto events = ics::map_events(text, day("2025-03-10"));
  ASSERT_TRUE(events) << events.error().describe();
  ASSERT_EQ(events->size(), 1u);
  // (Compared whole, shown by their lengths.)
  EXPECT_TRUE((*events)[0].title == ics::unescape(title))
      << (*events)[0].title.size() << " bytes read of " << ics::unescape(title).size();
}

// RFC 5545 3.3.10: a rule part occurs at most once. libical refuses most parts given twice but
// takes the last INTERVAL or WKST: such a rule is bad too, DTSTART alone listed on its day.
TEST(IcsParserCuts, RulePartsGivenTwiceAreBadRules) {
  struct Case {
    const char* rule;
    bool bad;
  };
  const Case cases[] = {{"FREQ=DAILY;INTERVAL=1;INTERVAL=65537", true},
                        {"FREQ=DAILY;INTERVAL=2;interval=1", true},
                        {"FREQ=DAILY;WKST=MO;WKST=SU", true},
                        {"FREQ=DAILY;BYHOUR=9;BYHOUR=10", true},
                        {"FREQ=DAILY;COUNT=5;COUNT=9", true},
                        {"FREQ=DAILY;INTERVAL=1;BYHOUR=9,9", false},
                        {"FREQ=DAILY;WKST=MO", false}};
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    const std::string text =
        ics_feed_text(ics_vevent(std::format("UID:i\r\nDTSTART:20250301T090000Z\r\nRRULE:{}\r\n", c.rule)));
    const CutReading next_day = cut_read(text, day("2025-03-02"));
    EXPECT_EQ(cut_read(text, day("2025-03-01")).ids.size(), 1u) << c.rule;
    EXPECT_EQ(next_day.ids.size(), c.bad ? 0u : 1u) << c.rule;
    EXPECT_EQ(next_day.log, c.bad ? "ICS event i: bad recurrence rule: parse RRULE\n" : "") << c.rule;
  }
}

}  // namespace
