// What libical's parser would cut from a feed is read in full: EXDATE and RDATE lines of more
// than 500 values (folded as writers fold them), and INTERVALs wider than 16 bits, which are bad
// rules rather than other rules; with lines ending in CR LF, LF or a bare CR, and lines ending in
// a bare CR read whole, as the same feed written with CR LF. What the text is mended for the
// parser with (NULs, long lines folded, the last one too, bare CRs that end lines written as
// CR LF) changes nothing libical reads: its parse of the mended text is its parse of the text (of
// the text written with CR LF where a bare CR ends a line), over the tests' feeds and generated
// ones.
#include <libical/ical.h>

#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "calendar/ics.hpp"
#include "calendar/ics_text.hpp"
#include "tests/support/calendar_fixture.hpp"
#include "tests/support/feed_fixtures.hpp"
#include "tests/support/hostile_feeds.hpp"
#include "tests/support/ics_feed_text.hpp"

namespace {

using namespace calendar_test;
namespace chr = std::chrono;

struct CutReading {
  std::vector<std::string> ids;
  std::vector<std::string> titles;
  std::string log;
  bool operator==(const CutReading&) const = default;
};

CutReading cut_read(const std::string& text, chr::year_month_day date) {
  nimbrel::testing::CapturedLog log("nimbrel::calendar::ics");
  auto events = ics::map_events(text, date);
  CutReading reading;
  if (!events) {
    reading.log = events.error().describe();
    return reading;
  }
  for (const auto& e : *events) {
    reading.ids.push_back(e.id);
    reading.titles.push_back(e.title);
  }
  reading.log = log.text();
  return reading;
}

// A line folded as writers fold them: 75 octets, then a line break and a space.
std::string cut_folded(const std::string& line) {
  std::string out;
  for (std::size_t at = 0; at < line.size(); at += 74) out += (at ? "\r\n " : "") + line.substr(at, 74);
  return out + "\r\n";
}

// The line ends a feed may be written with.
constexpr std::string_view kLineEnds[] = {"\r\n", "\n", "\r"};

// A line of `count` date-times at 09:00 on consecutive days from `first`, each ending in
// `zone_mark` ("Z" for UTC).
std::string cut_date_list(const std::string& head, chr::sys_days first, int count, const char* zone_mark) {
  std::string line = head + ':';
  for (int i = 0; i < count; ++i)
    line += std::format("{}{:%Y%m%d}T090000{}", i ? "," : "", first + chr::days{i}, zone_mark);
  return cut_folded(line);
}

struct Spelling {
  std::string exdate, rdate;
  const char* zone_mark;
};

const Spelling kSpellings[] = {
    {"EXDATE", "RDATE;VALUE=DATE-TIME", "Z"},
    {"exdate;TZID=\"Etc/UTC\"", "Rdate;X-NOTE=\"a:b,c\";TZID=Etc/UTC", ""},
    {"EXD\r\n ATE", "RDA\r\n\tTE", "Z"},  // folded inside the name
};

// A daily meeting from 1 January 2025 cancelled on its first 700 days, on one EXDATE line, and an
// event with 700 extra dates from that day, on one RDATE line.
std::string long_lines_feed(const Spelling& spelling) {
  const chr::sys_days first{chr::year{2025} / 1 / 1};
  return ics_feed_text(
      ics_vevent("UID:daily\r\nSUMMARY:Standup\r\nDTSTART:20250101T090000Z\r\nDTEND:20250101T091500Z\r\n"
                 "RRULE:FREQ=DAILY\r\n" +
                 cut_date_list(spelling.exdate, first, 700, spelling.zone_mark)) +
      ics_vevent("UID:extra\r\nDTSTART:20241201T090000Z\r\n" +
                 cut_date_list(spelling.rdate, first, 700, spelling.zone_mark)));
}

// libical keeps the first 500 values of one EXDATE or RDATE line: a daily meeting with 700
// exclusions on one line showed on its 501st to 700th cancelled days, and the 501st extra date of
// an RDATE line was missing. Names in any letter case, and parameters (quoted, with a colon and
// a comma) kept for every value, and a name folded in two.
TEST(IcsParserCuts, EveryValueOfALongLineCounts) {
  const chr::sys_days first{chr::year{2025} / 1 / 1};
  ScopedTz tz("UTC");
  for (const auto ends : kLineEnds)
  for (const auto& spelling : kSpellings) {
    SCOPED_TRACE(shown_ends(ends));
    const std::string text = with_line_ends(long_lines_feed(spelling), ends);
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

// A long EXDATE or RDATE line whose last fold comes after the text's last LF (the lines before
// it end in LF, those after it in a bare CR) and that holds a CR as content before that LF, in a
// quoted parameter: its values all count, as in the same text written with CR LF. Rewritten with
// the bare CRs of the lines after the LF, the line ended at that CR and lost every value.
TEST(IcsParserCuts, ALongLineFoldedAcrossTheLastLfKeepsItsCrs) {
  const chr::sys_days first{chr::year{2025} / 1 / 1};
  ScopedTz tz("UTC");
  for (const bool exdate : {true, false}) {
    const std::string name = exdate ? "EXDATE;X-NOTE=\"a\rb\"" : "RDATE;X-NOTE=\"a\rb\"";
    const std::string crlf = long_lines_feed(exdate ? Spelling{name, "RDATE", "Z"} : Spelling{"EXDATE", name, "Z"});
    std::size_t end = crlf.find(name);
    while ((end = crlf.find("\r\n", end + 1)) != std::string::npos && (crlf[end + 2] == ' ' || crlf[end + 2] == '\t')) {
    }
    const std::size_t cut = crlf.rfind("\r\n", end - 1) + 2;  // past the line's last fold
    const std::string text = with_line_ends(crlf.substr(0, cut), "\n") + with_line_ends(crlf.substr(cut), "\r");
    for (const int n : {0, 499, 500, 699, 700}) {
      const chr::sys_days date = first + chr::days{n};
      const CutReading reading = cut_read(text, chr::year_month_day{date});
      const std::vector<std::string> expected = {
          std::format("{}/{:%F}T09:00:00+00:00", n < 700 ? "extra" : "daily", date)};
      EXPECT_EQ(reading.ids, expected) << name << ", day " << n << "\n" << reading.log;
      EXPECT_TRUE(reading == cut_read(crlf, chr::year_month_day{date})) << name << ", day " << n;
    }
  }
}

// A daily rule from 1 March 2025 beside a description long enough to be folded, were the
// text's lines found by LF alone.
std::string rule_feed(const std::string& rule) {
  return ics_feed_text(ics_vevent("UID:i\r\nDTSTART:20250301T090000Z\r\nRRULE:" + rule + "\r\n" +
                                  cut_folded("DESCRIPTION:" + std::string(2 * ics::kLongestLine, 'd'))));
}

struct IntervalCase {
  const char* interval;
  const char* bad;  // the warning's reason, empty when the rule is read
};

constexpr const char* kWide = "INTERVAL above 32767";
const IntervalCase kIntervalCases[] = {
    {"65536", kWide}, {"65537", kWide}, {"65538", kWide}, {"131073", kWide}, {"0065537", kWide},
    {"+65537", kWide}, {"4294967297", kWide}, {"-65535", "parse RRULE"}, {"32768", kWide}, {"65535", kWide},
    {"40000", kWide}, {"32767", ""}, {"2", ""}, {"1", ""}};

struct RulePartCase {
  const char* rule;
  bool bad;
};

const RulePartCase kRulePartCases[] = {{"FREQ=DAILY;INTERVAL=1;INTERVAL=65537", true},
                                       {"FREQ=DAILY;INTERVAL=2;interval=1", true},
                                       {"FREQ=DAILY;WKST=MO;WKST=SU", true},
                                       {"FREQ=DAILY;BYHOUR=9;BYHOUR=10", true},
                                       {"FREQ=DAILY;COUNT=5;COUNT=9", true},
                                       {"FREQ=DAILY;INTERVAL=1;BYHOUR=9,9", false},
                                       {"FREQ=DAILY;WKST=MO", false}};

const nimbrel::testing::FeedFixtures kParserCutFeeds([] {
  std::vector<nimbrel::testing::FeedFixture> feeds;
  for (const auto& spelling : kSpellings)
    feeds.push_back({"700 values, " + spelling.exdate, long_lines_feed(spelling)});
  for (const auto& c : kIntervalCases)
    feeds.push_back(
        {std::string("INTERVAL=") + c.interval, rule_feed(std::format("FREQ=DAILY;Interval={}", c.interval))});
  for (const auto& c : kRulePartCases) feeds.push_back({c.rule, rule_feed(c.rule)});
  return feeds;
});

// libical keeps INTERVAL in a signed 16-bit field: 65,537 became 1 (every day) and 65,538 became
// 2, and 32,768 to 65,535 it refused as it refuses any rule it cannot read. Above 32,767 a rule is
// bad and the warning says why; a negative INTERVAL is a rule that cannot be read. DTSTART alone
// is listed, on its day.
TEST(IcsParserCuts, IntervalsWiderThanLibicalHoldsAreBadRules) {
  ScopedTz tz("UTC");
  for (const auto ends : kLineEnds)
  for (const auto& c : kIntervalCases) {
    SCOPED_TRACE(shown_ends(ends));
    const std::string text = with_line_ends(rule_feed(std::format("FREQ=DAILY;Interval={}", c.interval)), ends);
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
  ScopedTz tz("UTC");
  for (const auto ends : kLineEnds)
  for (const auto& c : kRulePartCases) {
    SCOPED_TRACE(shown_ends(ends));
    const std::string text = with_line_ends(rule_feed(c.rule), ends);
    const CutReading next_day = cut_read(text, day("2025-03-02"));
    EXPECT_EQ(cut_read(text, day("2025-03-01")).ids.size(), 1u) << c.rule;
    EXPECT_EQ(next_day.ids.size(), c.bad ? 0u : 1u) << c.rule;
    EXPECT_EQ(next_day.log, c.bad ? "ICS event i: bad recurrence rule: parse RRULE\n" : "") << c.rule;
  }
}

// A feed of any line ends and of any size is read whole: a feed whose lines end in a bare CR and
// that is longer than a folded line read as an empty calendar (a fold's LF joined all its lines).
// Every feed of a feed's own zones the tests hold (those up to 1 MiB) reads on its day as its
// CR LF text does (each event where that reads it, the same warnings), written with CR CR LF
// (a CR LF feed written once more: its zones were refused, each offset judged with the CR
// libical drops, and its meetings read in local time), with LF, and with bare CRs (but those that
// hold a CR before anything but an LF, whose CR-only text would end a line there).
TEST(IcsParserCuts, FeedsOfEveryLineEndReadTheirEvents) {
  ScopedTz tz("UTC");
  for (const auto ends : kLineEnds)
    for (const int count : {3, 60, 400}) {
      std::string body;
      for (int i = 0; i < count; ++i)
        body += ics_vevent(std::format("UID:e-{}\r\nSUMMARY:Meeting {}\r\nDTSTART:20250310T{:02}{:02}00Z\r\n"
                                       "DESCRIPTION:Agenda\\, notes\r\n",
                                       i, i, i / 60 % 24, i % 60));
      const std::string text = with_line_ends(ics_feed_text(body), ends);
      const CutReading reading = cut_read(text, day("2025-03-10"));
      EXPECT_EQ(reading.ids.size(), std::size_t(count))
          << shown_ends(ends) << ", " << text.size() << " bytes\n" << reading.log;
    }
  std::size_t zone_feeds = 0;
  for (const auto& feed : nimbrel::testing::registered_zone_feed_fixtures()) {
    if (feed.text.size() > 1024 * 1024) continue;
    ++zone_feeds;
    const IcsReading twin = read_ics_day(feed.text, feed.day);
    bool own_crs = false;
    for (std::size_t cr = feed.text.find('\r'); cr != std::string::npos && !own_crs; cr = feed.text.find('\r', cr + 1))
      own_crs = cr + 1 == feed.text.size() || feed.text[cr + 1] != '\n';
    for (const std::string_view ends : {"\r\r\n", "\n", "\r"}) {
      if (ends == "\r" && own_crs) continue;
      const IcsReading reading = read_ics_day(with_line_ends(feed.text, ends), feed.day);
      EXPECT_EQ(reading.events, twin.events) << feed.name << ", " << shown_ends(ends) << "\n" << reading.log;
      EXPECT_EQ(reading.log, twin.log) << feed.name << ", " << shown_ends(ends);
    }
  }
  EXPECT_GT(zone_feeds, 200u);
}

struct TwinCase {
  std::string name, lines;
  std::vector<std::pair<std::string, std::size_t>> days;  // a date, how many events it lists
};

std::vector<TwinCase> twin_cases() {
  const auto dates = [](const std::string& name, chr::sys_days first, int count) {
    std::string line = name + ':';
    for (int i = 0; i < count; ++i) line += std::format("{}{:%Y%m%d}T090000Z", i ? "," : "", first + chr::days{i});
    return line + "\r\n";
  };
  const chr::sys_days first{chr::year{2025} / 1 / 1};
  const auto nth = [&](int n) { return std::format("{:%F}", first + chr::days{n}); };
  const std::string daily = "UID:daily\r\nSUMMARY:Standup\r\nDTSTART:20250101T090000Z\r\nRRULE:FREQ=DAILY\r\n";
  return {
      {"a weekly series counted to 3",
       "UID:w\r\nDTSTART:20250106T090000Z\r\nDTEND:20250106T093000Z\r\n"
       "RRULE:FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,TU,WE,TH,FR;BYHOUR=9;BYMINUTE=0;WKST=MO;COUNT=3\r\n",
       {{"2025-01-06", 1}, {"2025-01-08", 1}, {"2025-01-09", 0}, {"2025-01-13", 0}}},
      {"a rule cut inside its BYDAY",
       "UID:b\r\nDTSTART:20250106T113000Z\r\n"
       "RRULE:FREQ=WEEKLY;WKST=MO;INTERVAL=1;BYHOUR=11;BYMINUTE=30;BYSECOND=00;BYDAY=MO,TU,WE,TH,FR\r\n",
       {{"2025-01-06", 1}, {"2025-01-10", 1}, {"2025-01-11", 0}, {"2025-03-03", 1}}},
      {"a title of 200 bytes",
       "UID:t\r\nSUMMARY:" + std::string(100, 'a') + std::string(100, 'b') + "\r\nDTSTART:20250106T100000Z\r\n",
       {{"2025-01-06", 1}}},
      {"an EXDATE line of 500 values", daily + dates("EXDATE", first, 500),
       {{nth(0), 0}, {nth(77), 0}, {nth(499), 0}, {nth(500), 1}}},
      {"an EXDATE line of 501 values", daily + dates("EXDATE", first, 501),
       {{nth(0), 0}, {nth(77), 0}, {nth(500), 0}, {nth(501), 1}}},
      {"an RDATE line of 500 values", "UID:extra\r\nDTSTART:20241201T090000Z\r\n" + dates("RDATE", first, 500),
       {{nth(0), 1}, {nth(77), 1}, {nth(499), 1}, {nth(500), 0}}},
  };
}

const nimbrel::testing::FeedFixtures kTwinFeeds([] {
  std::vector<nimbrel::testing::FeedFixture> feeds;
  for (const auto& c : twin_cases()) feeds.push_back({c.name, ics_feed_text(ics_vevent(c.lines))});
  return feeds;
});

// A line that ends in a bare CR is read whole, as the same feed written with CR LF reads it:
// libical read at most 78 bytes of such a line and lost the next, the rest a line of its own, so
// a long title was cut, a weekly series lost its COUNT and showed every weekday, a rule cut
// inside its BYDAY could not be read, and a long EXDATE or RDATE line lost its later dates (one of
// 501 values was already rewritten, one of 500 was cut). The feed's lines are not folded.
TEST(IcsParserCuts, LinesEndingInABareCrReadAsTheirCrLfTwins) {
  ScopedTz tz("UTC");
  for (const auto& c : twin_cases()) {
    const std::string crlf = ics_feed_text(ics_vevent(c.lines));
    const std::string cr = with_line_ends(crlf, "\r");
    for (const auto& [date, count] : c.days) {
      const CutReading twin = cut_read(crlf, day(date));
      EXPECT_EQ(twin.ids.size(), count) << c.name << ", " << date << "\n" << twin.log;
      EXPECT_EQ(twin.log, "") << c.name << ", " << date;
      EXPECT_TRUE(cut_read(cr, day(date)) == twin) << c.name << ", " << date << "\n" << cut_read(cr, day(date)).log;
    }
  }
}

// A title that begins with a blank ("SUMMARY: \u012E\u023F\u2026", folded at 76 bytes by the feed
// itself) is read as libical reads it, used plainly: libical drops the blanks that begin a value,
// and so the title comes without them, whatever the line ends and wherever the folds fall.
TEST(IcsParserCuts, TitlesAreWhatLibicalReads) {
  ScopedTz tz("UTC");
  std::string long_title = " ";
  while (long_title.size() < 200) long_title += "\u012E\u023F\u2026 ";
  for (const auto ends : kLineEnds)
    for (const std::string& title : {std::string(" \u012E\u023F\u2026"), std::string("  two blanks"),
                                     std::string("\tA tab"), long_title, std::string(" a\\, b\\n c")}) {
      SCOPED_TRACE(shown_ends(ends) + ": " + title);
      std::string line = "SUMMARY:" + title, folded;
      for (std::size_t at = 0; at < line.size(); at += 75) folded += (at ? "\r\n " : "") + line.substr(at, 75);
      const std::string text = with_line_ends(
          ics_feed_text(ics_vevent("UID:t\r\n" + folded + "\r\nDTSTART:20250310T090000Z\r\n")), ends);
      icalcomponent* root = icalparser_parse_string(text.c_str());
      ASSERT_NE(root, nullptr);
      icalcomponent* event = icalcomponent_get_first_component(
          icalcomponent_isa(root) == ICAL_VCALENDAR_COMPONENT
              ? root
              : icalcomponent_get_first_component(root, ICAL_VCALENDAR_COMPONENT),
          ICAL_VEVENT_COMPONENT);
      ASSERT_NE(event, nullptr);
      const std::string plain = icalproperty_get_summary(icalcomponent_get_first_property(event, ICAL_SUMMARY_PROPERTY));
      icalcomponent_free(root);
      auto events = ics::map_events(text, day("2025-03-10"));
      ASSERT_TRUE(events) << events.error().describe();
      ASSERT_EQ(events->size(), 1u);
      EXPECT_EQ((*events)[0].title, plain);
    }
}

// libical itself, used plainly: the components of a parse, each property's name and value as
// libical writes it, in order (one line each), or "none" when it yields nothing.
std::string libical_tree(const std::string& text) {
  icalcomponent* root = icalparser_parse_string(text.c_str());
  if (!root) return "none";
  std::string out;
  const auto walk = [&](auto& self, icalcomponent* c, int depth) -> void {
    const char* kind = icalcomponent_kind_to_string(icalcomponent_isa(c));
    out += std::string(2 * depth, ' ') + (kind ? kind : "?") + "\n";
    for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY)) {
      const char* name = icalproperty_get_property_name(p);
      const char* value = icalproperty_get_value(p) ? icalproperty_get_value_as_string(p) : nullptr;
      out += std::string(2 * depth + 1, ' ') + (name ? name : "?") + "=" + (value ? value : "(none)") + "\n";
    }
    for (icalcomponent* k = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); k;
         k = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
      self(self, k, depth + 1);
  };
  walk(walk, root, 0);
  icalcomponent_free(root);
  return out;
}

// A generated feed: events of short lines and of lines longer than a fold, some folded by the
// writer (at 75 bytes, or elsewhere), with blanks, escapes, characters of several bytes and stray
// CRs inside lines, written with the line ends given (a few: lines of mixed ends).
std::string generated_feed(std::mt19937& random, std::string_view ends) {
  const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  static constexpr std::string_view kPieces[] = {"a", "Z", "0", " ", "  ", "\t", ",", ";", ":", "\\,", "\\n", "\\\\",
                                                 "\"", "\u00E9", "\u20AC", "\U0001F600", "\u012E\u023F", "x y"};
  const auto words = [&](std::size_t size) {
    std::string out;
    while (out.size() < size) out += kPieces[static_cast<std::size_t>(pick(std::size(kPieces)))];
    return out;
  };
  const auto line = [&](std::string content) {
    // Stray CRs inside a line (content for libical where an LF ends the line), also just before
    // a fold's line break or the line's own (CR CR LF).
    const bool stray = ends != "\r" && pick(6) == 0;
    if (stray) content.insert(static_cast<std::size_t>(pick(static_cast<int>(content.size()))), "\r");
    if (pick(3) == 0) {  // folded by the writer
      const std::size_t width = pick(2) ? 74 : 20 + static_cast<std::size_t>(pick(120));
      std::string folded;
      for (std::size_t at = 0; at < content.size(); at += width)
        folded += (at ? (stray && pick(3) == 0 ? "\r" : "") + std::string(ends) + (pick(4) ? " " : "\t") : "") +
                  content.substr(at, width);
      content = folded;
    }
    if (stray && pick(2) == 0) content += '\r';
    return content + std::string(pick(25) == 0 ? (ends == "\n" ? "\r\n" : "\n") : ends);
  };
  const auto size = [&] {
    switch (pick(4)) {
      case 0: return static_cast<std::size_t>(pick(70));
      case 1: return static_cast<std::size_t>(70 + pick(300));
      case 2: return ics::kLongestLine - 20 + static_cast<std::size_t>(pick(40));
      default: return ics::kLongestLine + static_cast<std::size_t>(pick(static_cast<int>(2 * ics::kLongestLine)));
    }
  };
  std::string text = line("BEGIN:VCALENDAR") + line("VERSION:2.0") + line("PRODID:-//generated//EN");
  for (int e = 0, events = 1 + pick(5); e < events; ++e) {
    text += line("BEGIN:VEVENT") + line(std::format("UID:g-{}", e)) +
            line(std::format("DTSTART:202503{:02}T{:02}0000Z", 1 + pick(28), pick(24)));
    text += line("SUMMARY:" + words(size()));
    if (pick(2)) text += line("DESCRIPTION;LANGUAGE=en:" + words(size()));
    if (pick(3) == 0) text += line("X-NOTE;X-A=\"q:r,s\":" + words(size()));
    if (pick(4) == 0) text += line("ATTACH;ENCODING=BASE64;VALUE=BINARY:" + std::string(size(), 'A'));
    text += line("END:VEVENT");
  }
  // The last line: with or without its line break, or a line longer than a fold after the
  // calendar's end, with none.
  switch (pick(5)) {
    case 0: return text + "END:VCALENDAR";
    case 1: return text + line("END:VCALENDAR") + "X-TRAILER:" + words(ics::kLongestLine + size());
    default: return text + line("END:VCALENDAR");
  }
}

// The text libical reads as the mended one, its CR LF twin: each CR after the text's last LF
// (where libical ends a line at a bare CR) written as CR LF; in a text whose first line ends in a
// bare CR (a CR in it before the first LF other than those just before that LF), every CR not
// followed by an LF from the start. The text itself when it has no such CR.
std::string crlf_twin(const std::string& text) {
  const auto bare = [&](std::size_t at) { return text[at] == '\r' && (at + 1 == text.size() || text[at + 1] != '\n'); };
  const std::size_t first_lf = text.find('\n');
  bool first_ends_in_cr = false;
  for (std::size_t at = 0; at < std::min(first_lf, text.size()); ++at)
    if (text[at] == '\r' && text.find_first_not_of('\r', at) < first_lf) first_ends_in_cr = true;
  const std::size_t last_lf = text.rfind('\n');
  const std::size_t from = first_ends_in_cr || last_lf == std::string::npos ? 0 : last_lf + 1;
  std::string twin = text.substr(0, from);
  for (std::size_t at = from; at < text.size(); ++at) twin += bare(at) ? std::string("\r\n") : std::string(1, text[at]);
  return twin;
}

// What the text is mended with for the parser changes nothing libical reads: over the tests' feeds
// (the hostile ones, those of large answers, 3,000 own zones and those the calendar tests'
// files register; those without a NUL and small enough to parse quickly unmended) and generated
// ones, each
// written with CR LF, LF and bare-CR line ends, libical's parse of the mended text is its parse of
// the text itself wherever it parses the text, or, where the text's lines end in a bare CR, its
// parse of the same text written with CR LF.
TEST(IcsParserCuts, TheMendChangesNothingLibicalReads) {
  std::vector<std::pair<std::string, std::string>> feeds;  // name, text
  const auto date = chr::year{2025} / 3 / 10;
  const auto add = [&](const std::string& name, const std::string& text) {
    if (text.find('\0') == std::string::npos && text.size() <= 512 * 1024) feeds.emplace_back(name, text);
  };
  for (const auto& feed : nimbrel::testing::hostile_feeds(date)) add(feed.name, feed.text);
  for (const auto& feed : nimbrel::testing::large_answer_feeds(date)) add(feed.name, feed.text);
  feeds.emplace_back("3,000 own zones", nimbrel::testing::many_own_zones(date));
  for (const auto& feed : nimbrel::testing::registered_feed_fixtures()) add(feed.name, feed.text);
  std::vector<std::pair<std::string, std::string>> written;
  for (const auto& [name, text] : feeds)
    for (const auto ends : kLineEnds) written.emplace_back(name + ", " + shown_ends(ends), with_line_ends(text, ends));
  std::mt19937 random(20250310);
  for (int i = 0; i < 300; ++i) {
    const auto ends = kLineEnds[static_cast<std::size_t>(i % 3)];
    written.emplace_back(std::format("generated {}, {}", i, shown_ends(ends)), generated_feed(random, ends));
  }
  int mended = 0, compared = 0;
  for (const auto& [name, text] : written) {
    const std::string plain = libical_tree(crlf_twin(text));
    if (plain == "none") continue;
    ++compared;
    const auto fixed = ics::text_mend_bytes(text);
    if (!fixed) continue;
    ++mended;
    EXPECT_TRUE(libical_tree(*fixed) == plain) << name << ": " << text.size() << " bytes";
  }
  // The property held where it had something to hold on.
  EXPECT_GT(compared, 300);
  EXPECT_GT(mended, 100);
}

// The longest line of a text as libical finds its lines (up to an LF), its line break aside.
std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0;
  for (std::size_t line = 0; line < text.size();) {
    const std::size_t lf = std::min(text.find('\n', line), text.size());
    longest = std::max(longest, lf - line - (lf > line && text[lf - 1] == '\r'));
    line = lf + 1;
  }
  return longest;
}

// The last line is folded like the others, whether a line break follows it or not, and a run
// of NULs at the end (each a U+FFFD of 3 bytes) with it: the fold stopped at the text's last LF,
// and libical looks for an LF through the whole rest of the text for each 78 bytes it reads where
// none follows (a normal meeting and a last line of 8 MiB took tens of seconds to parse). The
// mended text reads the normal meeting.
TEST(IcsParserCuts, TheLastLineIsFoldedLikeTheOthers) {
  const auto date = chr::year{2025} / 3 / 10;
  const std::string normal = ics_feed_text(nimbrel::testing::normal_event(date));
  const std::string tail = "X-TRAILER:" + std::string(3 * ics::kLongestLine + 5, 'a');
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"a long last line, no line break", normal + tail},
      {"a long last line, CR LF", normal + tail + "\r\n"},
      {"a long last line, no line break, the feed's lines ending in a bare CR", with_line_ends(normal, "\r") + tail},
      {"1 MiB of NULs at the end", normal + std::string(1 << 20, '\0')},
      {"1 MiB of NULs at the end, the feed's lines ending in a bare CR",
       with_line_ends(normal, "\r") + std::string(1 << 20, '\0')},
  };
  ScopedTz tz("UTC");
  for (const auto& c : cases) {
    const auto mended = ics::text_mend_bytes(c.text);
    if (!mended) {
      ADD_FAILURE() << c.name << ": not mended";
      continue;
    }
    EXPECT_LE(longest_line(*mended), ics::kLongestLine) << c.name;
    const CutReading reading = cut_read(c.text, chr::year_month_day{date});
    EXPECT_EQ(reading.ids, std::vector<std::string>{"normal"}) << c.name << "\n" << reading.log;
  }
}

// At the mend's edges the mended text reads as the text itself, NULs written as U+FFFD and bare
// CRs after the last LF as CR LF, and has no line longer than `kLongestLine`: a last line of
// exactly that many bytes or one more, with no line break, CR LF, a bare CR or CR CR after it; a
// fold landing on a NUL run, on a character of several bytes or on an ill-formed byte; a line of
// NULs alone; a text of CRs alone, an empty text, a text of one line. The last line is an open
// event's, so what libical reads of it shows.
TEST(IcsParserCuts, TheMendAtItsEdges) {
  const std::size_t room = ics::kLongestLine - std::string_view("SUMMARY:").size();
  const std::string lines[] = {
      "SUMMARY:" + std::string(room, 'a'),
      "SUMMARY:" + std::string(room + 1, 'a'),
      "SUMMARY:" + std::string(room - 2, 'a') + std::string(5, '\0') + "z",
      "SUMMARY:" + std::string(room - 1, 'b') + "\u20AC" + "c",
      "SUMMARY:" + std::string(room, 'b') + "\xFF\xFE" + "c",
      std::string(3 * ics::kLongestLine, '\0'),
  };
  std::vector<std::string> texts = {"", "\r\r\r", "BEGIN:VCALENDAR", "BEGIN:VCALENDAR\r"};
  for (const auto ends : kLineEnds)
    for (const auto& line : lines)
      for (const char* tail : {"", "\r\n", "\r", "\r\r"})
        texts.push_back(with_line_ends("BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:x\r\n", ends) + line + tail);
  for (const auto& text : texts) {
    std::string held;
    for (const char c : text) held += c ? std::string(1, c) : std::string("\xEF\xBF\xBD");
    const std::string mended = ics::text_mend_bytes(text).value_or(text);
    const std::string shown = std::format("{} bytes, ending {:?}", text.size(),
                                          text.substr(text.size() - std::min<std::size_t>(text.size(), 12)));
    EXPECT_LE(longest_line(mended), ics::kLongestLine) << shown;
    EXPECT_EQ(mended.find('\0'), std::string::npos) << shown;
    EXPECT_TRUE(libical_tree(mended) == libical_tree(crlf_twin(held))) << shown;
  }
}

// A feed whose lines end in a bare CR, with a stray LF: inside a title, after its last line, after
// a CR (one CR LF among the CRs), folding a title (an LF and a space), inside a DTSTART, in two
// values; or going on in CR LF lines from its second event. It reads as its CR LF twin (every bare CR written as CR LF, the LFs as they are): the
// day's events and titles are those libical reads of the twin. It read as one line up to the LF,
// the calendar's BEGIN holding the rest: an empty calendar without a word, a successful read that
// would have replaced the engine's cached day; with the LF after its last line, "not an
// iCalendar document". What makes a text one of bare-CR lines is its first line's break, not how
// many bare CRs it holds.
TEST(IcsParserCuts, ACrOnlyFeedWithAStrayLfReadsAsItsCrLfTwin) {
  ScopedTz tz("UTC");
  const std::string crlf_feed =
      ics_feed_text(ics_vevent("UID:titled\r\nSUMMARY:Standup\r\nDESCRIPTION:Agenda\r\nDTSTART:20250310T090000Z\r\n"
                               "DTEND:20250310T100000Z\r\n") +
                    ics_vevent("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:20250310T150000Z\r\n"));
  const std::string plain = with_line_ends(crlf_feed, "\r");
  const std::size_t second = crlf_feed.rfind("BEGIN:VEVENT");
  // The plain text with `with` in place of the first `what`.
  const auto changed = [&](std::string_view what, std::string_view with) {
    std::string text = plain;
    return text.replace(text.find(what), what.size(), with);
  };
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> titles;  // the day's, as written by hand from the twin
  };
  const Case cases[] = {
      {"an LF inside a title", changed("Standup", "Stand\nup"), {"Stand", "Planning"}},
      {"an LF after the last line", plain + "\n", {"Standup", "Planning"}},
      {"an LF after a CR", changed("Standup\r", "Standup\r\n"), {"Standup", "Planning"}},
      {"an LF and a space folding a title", changed("Standup", "Stand\n up"), {"Standup", "Planning"}},
      {"an LF inside a DTSTART", changed("T090000Z", "T0\n90000Z"), {"Planning"}},
      {"LFs in a title and in a description", changed("Standup\rDESCRIPTION:Agenda", "Stand\nup\rDESCRIPTION:Age\nnda"),
       {"Stand", "Planning"}},
      {"its second event in CR LF lines", with_line_ends(crlf_feed.substr(0, second), "\r") + crlf_feed.substr(second),
       {"Standup", "Planning"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string twin = crlf_twin(c.text);
    const CutReading read = cut_read(c.text, day("2025-03-10"));
    EXPECT_EQ(read.titles, c.titles) << read.log;
    EXPECT_TRUE(read == cut_read(twin, day("2025-03-10"))) << read.log;
    EXPECT_EQ(libical_tree(ics::text_mend_bytes(c.text).value_or(c.text)), libical_tree(twin));
  }
  // Beside them, texts whose first line ends in a CR LF read as libical reads them, whatever bare
  // CRs their values hold: a description of more lines joined by bare CRs than the feed has lines
  // (one of them an END:VEVENT, another a DTSTART), and lines ending in CR CR LF.
  std::string notes = "DESCRIPTION:Notes";
  for (int i = 0; i < 40; ++i) notes += i == 10 ? "\rEND:VEVENT" : i == 20 ? "\rDTSTART:20250310T230000Z" : "\rpoint";
  const std::string crlf = ics_feed_text(
      ics_vevent("UID:titled\r\nSUMMARY:Standup\r\nDTSTART:20250310T090000Z\r\n" + notes + "\r\n") +
      ics_vevent("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:20250310T150000Z\r\n"));
  for (const auto& text : {crlf, with_line_ends(crlf, "\r\r\n")}) {
    SCOPED_TRACE(text.substr(0, 18));
    const CutReading read = cut_read(text, day("2025-03-10"));
    EXPECT_EQ(read.ids, (std::vector<std::string>{"titled", "normal"})) << read.log;
    EXPECT_EQ(libical_tree(ics::text_mend_bytes(text).value_or(text)), libical_tree(text));
  }
}

// A text whose first line ends in an LF and that goes on in bare CRs, an LF in a title among them
// (or an empty first line), is no text of bare-CR lines, and libical reads it as a calendar
// without its events: such a read fails with the reason, so that it replaces no day a cache
// holds, where an empty success would. Its CR LF twin reads both events.
TEST(IcsParserCuts, AFeedOfMixedLineBreaksThatHidesItsEventsFails) {
  ScopedTz tz("UTC");
  const std::string crlf_feed =
      ics_feed_text(ics_vevent("UID:titled\r\nSUMMARY:Standup\r\nDTSTART:20250310T090000Z\r\n") +
                    ics_vevent("UID:normal\r\nSUMMARY:Planning\r\nDTSTART:20250310T150000Z\r\n"));
  const std::string plain = with_line_ends(crlf_feed, "\r");
  std::string lf_first = plain;
  lf_first[lf_first.find('\r')] = '\n';
  const auto titled = [](std::string text) { return text.replace(text.find("Standup"), 7, "Stand\nup"); };
  const std::string cases[] = {titled(lf_first), "\n" + titled(plain),
                               titled(std::string(plain).insert(plain.find('\r'), "\n"))};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    EXPECT_EQ(cut_read(text, day("2025-03-10")).log, "its events could not be read: its line breaks are mixed");
  }
  const std::vector<std::string> twin_titles = {"Stand", "Planning"};
  std::string twin = crlf_feed;
  twin.replace(twin.find("Standup"), 7, "Stand\r\nup");
  EXPECT_EQ(cut_read(twin, day("2025-03-10")).titles, twin_titles);
  // A calendar that names no event reads as an empty day, whatever its line breaks.
  std::string empty = with_line_ends(ics_feed_text(""), "\r");
  empty[empty.find('\r')] = '\n';
  const CutReading read = cut_read(empty, day("2025-03-10"));
  EXPECT_TRUE(read.titles.empty());
  EXPECT_EQ(read.log, "");
}

// A text may hold several calendars (RFC 5545 3.4: a stream of one or more; two files joined): its
// first is read, whatever line ends it is written with. When that one holds no event but the text
// holds events elsewhere (a zone in the first calendar and the events in a second; events after
// the first calendar's END, in no calendar; an empty calendar before the one with events), the day
// fails with that reason, rather than as an empty day that would replace the day a cache holds,
// or with the blame on line breaks that are plain. So does a first calendar whose events lie inside
// another of its components (a zone that lacks its END, which libical reads as holding every
// component after it; a to-do around them), with its own reason (such a calendar read as an empty
// day, where the same events after its END failed). A first calendar with events reads them alone,
// a later one's left out; a text whose later calendar alone names no event reads as an empty day.
TEST(IcsParserCuts, AStreamOfCalendarsReadsItsFirst) {
  ScopedTz tz("UTC");
  const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:Plus one\r\nBEGIN:STANDARD\r\nDTSTART:20000101T000000\r\n"
                           "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\nEND:VTIMEZONE\r\n";
  const std::string meeting = ics_vevent("UID:zoned\r\nSUMMARY:Zoned\r\nDTSTART;TZID=Plus one:20250310T090000\r\n");
  const std::string planning = ics_vevent("UID:planning\r\nSUMMARY:Planning\r\nDTSTART:20250310T150000Z\r\n");
  const std::string open_zone = zone.substr(0, zone.find("END:VTIMEZONE"));
  constexpr const char* kOutside = "its events lie outside its first calendar";
  constexpr const char* kWithin = "its events lie inside another component";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<std::string>> titles;  // none: the day fails
    const char* failure = kOutside;
  };
  const Case cases[] = {
      {"the zone in the first calendar, the events in the second", ics_feed_text(zone) + ics_feed_text(meeting + planning),
       std::nullopt},
      {"the events after the first calendar's end", ics_feed_text(zone) + meeting + planning, std::nullopt},
      {"an empty calendar first", ics_feed_text("") + ics_feed_text(zone + meeting), std::nullopt},
      {"an event before the first calendar", planning + ics_feed_text(zone), std::nullopt},
      {"an event in another component after the first calendar",
       ics_feed_text(zone) + "BEGIN:X-WRAP\r\n" + planning + "END:X-WRAP\r\n", std::nullopt},
      {"events in both calendars", ics_feed_text(zone + meeting) + ics_feed_text(planning),
       std::vector<std::string>{"Zoned"}},
      {"events in the first calendar, another after its end", ics_feed_text(zone + meeting) + planning,
       std::vector<std::string>{"Zoned"}},
      {"no event in either", ics_feed_text(zone) + ics_feed_text(""), std::vector<std::string>{}},
      {"an event in another component of the first calendar",
       ics_feed_text(zone + "BEGIN:X-WRAP\r\n" + planning + "END:X-WRAP\r\n"), std::nullopt, kWithin},
      {"the events after a zone without its END", ics_feed_text(open_zone + meeting + planning + "END:VTIMEZONE\r\n"),
       std::nullopt, kWithin},
      {"an event in a to-do", ics_feed_text(zone + "BEGIN:VTODO\r\nUID:todo\r\n" + planning + "END:VTODO\r\n"),
       std::nullopt, kWithin},
      {"an event in a later calendar and one inside the first's components",
       ics_feed_text("BEGIN:X-WRAP\r\n" + planning + "END:X-WRAP\r\n") + ics_feed_text(meeting), std::nullopt},
      {"an event in another component of the first calendar, beside an event of its own",
       ics_feed_text(zone + meeting + "BEGIN:X-WRAP\r\n" + planning + "END:X-WRAP\r\n"),
       std::vector<std::string>{"Zoned"}},
  };
  for (const auto& c : cases)
    for (const std::string_view ends : {"\r\n", "\r\r\n", "\n", "\r"}) {
      SCOPED_TRACE(std::format("{}, {}", c.name, shown_ends(ends)));
      const CutReading read = cut_read(with_line_ends(c.text, ends), day("2025-03-10"));
      if (!c.titles) {
        EXPECT_EQ(read.log, c.failure);
        continue;
      }
      EXPECT_EQ(read.titles, *c.titles) << read.log;
      EXPECT_EQ(read.log, "");
    }
  // Its first calendar's zone read as its own: 08:00 UTC.
  const IcsReading zoned = read_ics_day(ics_feed_text(zone + meeting) + ics_feed_text(planning), day("2025-03-10"));
  EXPECT_EQ(zoned.events, std::vector<std::string>{"zoned 2025-03-10T08:00:00Z 2025-03-10T08:00:00Z"});
}

// Generated feeds whose lines end in a bare CR (the tests' generator), with one to four LFs put
// at random places (inside names, values, folds, beside a CR, at the very start or end): libical's
// parse of the mended text is its parse of the CR LF twin, and the day of each event reads as the
// twin's reads, titles byte for byte.
TEST(IcsParserCuts, CrOnlyTextsWithStrayLfsReadAsTheirTwins) {
  ScopedTz tz("UTC");
  std::mt19937 random(20250311);
  int compared = 0, with_events = 0;
  for (int i = 0; i < 200; ++i) {
    std::string text = generated_feed(random, "\r");
    std::vector<std::string> dates;
    for (auto at = text.find("DTSTART:202503"); at != std::string::npos; at = text.find("DTSTART:202503", at + 1))
      dates.push_back("2025-03-" + text.substr(at + 14, 2));
    const std::size_t lfs = 1 + random() % 4;
    for (std::size_t k = 0; k < lfs; ++k) text.insert(random() % (text.size() + 1), "\n");
    const std::string twin = crlf_twin(text);
    SCOPED_TRACE(std::format("generated {}, {} bytes, {} LFs", i, text.size(), lfs));
    const std::string plain = libical_tree(twin);
    EXPECT_TRUE(libical_tree(ics::text_mend_bytes(text).value_or(text)) == plain);
    if (plain == "none") continue;
    ++compared;
    for (const auto& date : dates) {
      const CutReading read = cut_read(text, day(date));
      with_events += !read.ids.empty();
      EXPECT_TRUE(read == cut_read(twin, day(date))) << date << "\n" << read.log;
    }
  }
  // The property held where it had something to hold on.
  EXPECT_GT(compared, 150);
  EXPECT_GT(with_events, 150);
}

}  // namespace
