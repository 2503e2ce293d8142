// Spans: derivation from markers, listing, detail, and every editing check in its order.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include <format>
#include <functional>
#include <sstream>

#include "tests/support/special_files.hpp"
#include "tests/support/store_fixture.hpp"

using namespace store_test;
using nimbrel::format_rfc3339;
using nimbrel::LocalTime;
using nimbrel::Record;
using nimbrel::Result;
using nimbrel::Span;
using nimbrel::SpanStart;
namespace store = nimbrel::store;
using store::SpanSource;

namespace {

// A line with no markers; the tests then set span_start and span_end on it directly. The duration
// d is in milliseconds: 2500 on a line at 09:00:10 makes it end at 09:00:12.500.
Record line(const char* t, std::uint64_t d, const char* text) {
  return Record{lt(t), d, text, std::nullopt, std::nullopt, std::nullopt};
}

// The id is taken as given and not derived from the line the marker is put on, so a test can plant
// an id that disagrees with its line. The creation time is a fixed noon, which keeps the marker
// independent of the clock.
SpanStart start(const char* id, const char* title, SpanSource source = SpanSource::User,
                std::optional<std::string> event = std::nullopt) {
  return SpanStart{id, title, "", lt("2025-03-14T12:00:00+01:00"), source, event};
}

// Times are printed with their offsets, so a comparison of briefs also catches a right instant
// shown at a wrong offset. Title, notes, source and creation time are left out and need checks of
// their own.
std::string brief(const Span& s) {
  return s.id + " " + format_rfc3339(s.ts_start) + ".." + format_rfc3339(s.ts_end) + (s.open ? " open" : "");
}

std::vector<std::string> briefs(const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(brief(s));
  return out;
}

// ---- Derivation -------------------------------------------------------------------------------

TEST(SpanId, LocalStartToTheMillisecond) {
  ScopedTz tz("America/New_York");
  // New York is at -04:00 on this date, so 13:30:15Z becomes 09:30:15 local. The fraction .250999
  // is cut to .250, not rounded to .251.
  EXPECT_EQ(store::span_id(lt("2025-03-14T13:30:15.250999Z")), "2025-03-14T093015.250");
  // A whole second still gets its three zeros, so ids keep one width. 04:05:06Z is 00:05:06 local,
  // still on the 14th.
  EXPECT_EQ(store::span_id(lt("2025-03-14T04:05:06Z")), "2025-03-14T000506.000");
  EXPECT_EQ(store::day_of_span_id("2025-03-14T093015.250"), day("2025-03-14"));
  // These fail on their day part: nothing at all, nine characters, a month of one digit, a 30
  // February, and text that starts with a two-byte character. What follows the day is not judged
  // here; the editing cases below take 2025-03-14Tnothing as an id with a good day and then find
  // no span for it.
  for (const char* bad : {"", "2025-03-1", "2025-3-14T0930", "2025-02-30T093015.250", "\xC3\xA9xxxxxxxxxxxxx"})
    EXPECT_FALSE(store::day_of_span_id(bad)) << bad;
}

// One input file as records and the briefs of the spans expected from it, in the order they must
// come out.
struct DeriveCase {
  const char* name;
  // A function rather than a ready vector: the table is built when the tests are registered, while
  // this runs inside the test body, after ScopedTz has set the zone.
  std::function<std::vector<Record>()> records;
  std::vector<std::string> spans;
};

class Derive : public ::testing::TestWithParam<DeriveCase> {};

TEST_P(Derive, SpansFromMarkers) {
  ScopedTz tz("Europe/Prague");
  EXPECT_EQ(briefs(store::spans_in_records(GetParam().records())), GetParam().spans);
}

INSTANTIATE_TEST_SUITE_P(
    Store, Derive,
    ::testing::Values(
        DeriveCase{"Empty", [] { return std::vector<Record>{}; }, {}},
        DeriveCase{"OpenEndsWithTheLastLine",
                   [] {
                     // With no end marker the span stays open and runs to the end of the last
                     // line, not to its start: 09:00:10 plus 2500 ms is 09:00:12.500.
                     std::vector<Record> r{line("2025-03-14T09:00:00+01:00", 1000, "a"),
                                           line("2025-03-14T09:00:10+01:00", 2500, "b")};
                     r[0].span_start = start("A", "t");
                     return r;
                   },
                   {"A 2025-03-14T09:00:00+01:00..2025-03-14T09:00:12.500+01:00 open"}},
        DeriveCase{"OpenOnTheLastLine",
                   [] {
                     // The line with the start marker is also the last one, so the open span gets
                     // its end from its own line: 09:00:00 plus 1000 ms.
                     std::vector<Record> r{line("2025-03-14T09:00:00+01:00", 1000, "a")};
                     r[0].span_start = start("A", "t");
                     return r;
                   },
                   {"A 2025-03-14T09:00:00+01:00..2025-03-14T09:00:01+01:00 open"}},
        DeriveCase{"OneLine",
                   [] {
                     // A line may hold both markers of one span. The end is then that line's own
                     // end, 09:00:01, and the later line b plays no part.
                     std::vector<Record> r{line("2025-03-14T09:00:00+01:00", 1000, "a"),
                                           line("2025-03-14T09:00:10+01:00", 1000, "b")};
                     r[0].span_start = start("A", "t");
                     r[0].span_end = "A";
                     return r;
                   },
                   {"A 2025-03-14T09:00:00+01:00..2025-03-14T09:00:01+01:00"}},
        DeriveCase{"LastEndMarkerInFileOrderWins",
                   [] {
                     // The second end marker stands later in the file but earlier in time.
                     // Position decides, so the span ends at 09:00:10 and not at 09:00:30.
                     std::vector<Record> r{line("2025-03-14T09:00:00+01:00", 0, "a"),
                                           line("2025-03-14T09:00:30+01:00", 0, "b"),
                                           line("2025-03-14T09:00:10+01:00", 0, "c")};
                     r[0].span_start = start("A", "t");
                     r[1].span_end = "A";
                     r[2].span_end = "A";
                     return r;
                   },
                   {"A 2025-03-14T09:00:00+01:00..2025-03-14T09:00:10+01:00"}},
        DeriveCase{"OrphanEndYieldsNothing",
                   [] {
                     // An end marker whose id no start marker carries makes no span and no error.
                     std::vector<Record> r{line("2025-03-14T09:00:00+01:00", 0, "a")};
                     r[0].span_end = "X";
                     return r;
                   },
                   {}},
        DeriveCase{"StartsAndEndsShareALine",
                   [] {
                     // The middle line ends A and starts B at once. Both markers count: A closes
                     // at 09:00:10, and B, left open, runs to the last line at 09:00:20.
                     std::vector<Record> r{line("2025-03-14T09:00:00+01:00", 0, "a"),
                                           line("2025-03-14T09:00:10+01:00", 0, "b"),
                                           line("2025-03-14T09:00:20+01:00", 0, "c")};
                     r[0].span_start = start("A", "t");
                     r[1].span_end = "A";
                     r[1].span_start = start("B", "t");
                     r[0].span_start->id = "A";
                     return r;
                   },
                   {"A 2025-03-14T09:00:00+01:00..2025-03-14T09:00:10+01:00",
                    "B 2025-03-14T09:00:10+01:00..2025-03-14T09:00:20+01:00 open"}},
        // A duration past the end of representable time ends at its last instant.
        DeriveCase{"HugeDurationSaturates",
                   [] {
                     // The first duration is the largest unsigned 64-bit value. The second,
                     // multiplied by 1000, is 9223372036854776000, just past the signed 64-bit
                     // maximum of 9223372036854775807. Neither may wrap round, which could put the
                     // end before the start. Both stop at the same instant, 23:59:59.999999999 UTC
                     // on 8 April 2262, shown at Prague's summer offset of +02:00.
                     std::vector<Record> r{line("2025-03-14T09:00:00+01:00", 18446744073709551615u, "a"),
                                           line("2025-03-14T09:00:10+01:00", 9223372036854776u, "b")};
                     r[0].span_start = start("A", "t");
                     r[0].span_end = "A";
                     r[1].span_start = start("B", "t");
                     return r;
                   },
                   {"A 2025-03-14T09:00:00+01:00..2262-04-09T01:59:59.999999999+02:00",
                    "B 2025-03-14T09:00:10+01:00..2262-04-09T01:59:59.999999999+02:00 open"}},
        DeriveCase{"TwoStartsWithOneId",
                   [] {
                     // Each start marker gives a span even when the id repeats, and both find the
                     // same end marker because ends are matched by id. The first runs from
                     // 09:00:00 to 09:00:10; the second starts and ends at 09:00:10, as its line
                     // has no duration.
                     std::vector<Record> r{line("2025-03-14T09:00:00+01:00", 0, "a"),
                                           line("2025-03-14T09:00:10+01:00", 0, "b")};
                     r[0].span_start = start("A", "t");
                     r[1].span_start = start("A", "u");
                     r[1].span_end = "A";
                     return r;
                   },
                   {"A 2025-03-14T09:00:00+01:00..2025-03-14T09:00:10+01:00",
                    "A 2025-03-14T09:00:10+01:00..2025-03-14T09:00:10+01:00"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SpanJson, KeysInOrderSourceAndEventLeftOutForUserSpans) {
  ScopedTz tz("UTC");
  // The end is given as half a second and must be printed as .500, while whole seconds are printed
  // with no fraction. A user span must show neither source nor event_id.
  Span user{"2025-03-14T090000.000", "T", lt("2025-03-14T09:00:00Z"), lt("2025-03-14T09:30:00.5Z"),
            lt("2025-03-14T10:00:00Z"), "n", false, SpanSource::User, std::nullopt};
  EXPECT_EQ(nlohmann::ordered_json(user).dump(),
            R"({"id":"2025-03-14T090000.000","title":"T","ts_start":"2025-03-14T09:00:00Z","ts_end":"2025-03-14T09:30:00.500Z","created_at":"2025-03-14T10:00:00Z","notes":"n","open":false})");
  // A copy with three fields changed, so a difference in the text can come only from them. The two
  // extra keys follow open, and ordered_json keeps the order of insertion, so comparing the dumped
  // text also compares the order of keys.
  Span cal = user;
  cal.open = true;
  cal.source = SpanSource::Calendar;
  cal.event_id = "ics:1";
  // With no lines, the detail must still carry the key, as an empty array.
  nimbrel::SpanDetail detail{cal, {}};
  EXPECT_EQ(nlohmann::ordered_json(detail).dump(),
            R"({"span":{"id":"2025-03-14T090000.000","title":"T","ts_start":"2025-03-14T09:00:00Z","ts_end":"2025-03-14T09:30:00.500Z","created_at":"2025-03-14T10:00:00Z","notes":"n","open":true,"source":"calendar","event_id":"ics:1"},"lines":[]})");
}

// ---- Listing and detail -----------------------------------------------------------------------

class SpanStore : public StoreTest {
 protected:
  // Writes the day file directly, past the checks of the store's editing calls, so a test can set
  // up states those calls would refuse. Nothing here compares the records with the day in key. A
  // failed ASSERT in this helper leaves the helper alone; the calling test runs on.
  void write(const char* key, const std::vector<Record>& records) {
    ASSERT_TRUE(store::write_records_atomic(store::day_path(dir, day(key)), records));
  }
};

TEST_F(SpanStore, ListsNewestFirstAndReadsDetailAcrossMidnight) {
  ScopedTz tz("Europe/Prague");
  // The last line starts at 23:59:59.900 and lasts 500 ms, so the open span Late ends at
  // 00:00:00.400 on the next day although its markers are all in this file.
  std::vector<Record> d14{line("2025-03-14T09:00:00+01:00", 1000, "morning"),
                          line("2025-03-14T09:00:10+01:00", 1000, "more"),
                          line("2025-03-14T23:59:00+01:00", 1000, "late"),
                          line("2025-03-14T23:59:59.900+01:00", 500, "over midnight")};
  d14[0].span_start = start("2025-03-14T090000.000", "Morning");
  d14[1].span_end = "2025-03-14T090000.000";
  d14[2].span_start = start("2025-03-14T235900.000", "Late");
  // Three positions around the end of Late, 00:00:00.400: a line before it belongs to the detail,
  // a line starting exactly on it does not, and the last belongs to the next span.
  std::vector<Record> d15{line("2025-03-15T00:00:00.100+01:00", 100, "inside"),
                          line("2025-03-15T00:00:00.400+01:00", 100, "at the end"),
                          line("2025-03-15T08:00:00+01:00", 0, "next")};
  d15[2].span_start = start("2025-03-15T080000.000", "Next", SpanSource::Calendar, "google:7");
  write("2025-03-14", d14);
  write("2025-03-15", d15);

  auto spans = store->list_spans();
  ASSERT_TRUE(spans) << spans.error().describe();
  // Newest start first, across files. The open span of the 14th ends with the last line of its own
  // day and does not run on to the last line of the 15th.
  EXPECT_EQ(briefs(*spans), (std::vector<std::string>{
                                "2025-03-15T080000.000 2025-03-15T08:00:00+01:00..2025-03-15T08:00:00+01:00 open",
                                "2025-03-14T235900.000 2025-03-14T23:59:00+01:00..2025-03-15T00:00:00.400+01:00 open",
                                "2025-03-14T090000.000 2025-03-14T09:00:00+01:00..2025-03-14T09:00:11+01:00"}));
  EXPECT_EQ(spans->front().source, SpanSource::Calendar);
  EXPECT_EQ(spans->front().event_id, "google:7");

  struct Case {
    const char* id;
    std::vector<std::string> texts;  // empty: none expected
    bool found;
  };
  // The first case needs the next day's file as well as its own. The last two differ in kind, a
  // well-formed id with no span and text that names no day, yet both must give the same answer.
  for (const auto& c : std::vector<Case>{
           {"2025-03-14T235900.000", {"late", "over midnight", "inside"}, true},
           {"2025-03-14T090000.000", {"morning", "more"}, true},
           {"2025-03-14T090000.001", {}, false},
           {"nonsense", {}, false},
       }) {
    auto detail = store->get_span_detail(c.id);
    ASSERT_TRUE(detail);
    // Two layers: the Result says whether reading worked, the optional inside it whether the span
    // exists. An unknown id is a success holding nothing.
    ASSERT_EQ(detail->has_value(), c.found) << c.id;
    if (!c.found) continue;
    std::vector<std::string> texts;
    for (const auto& l : (*detail)->lines) texts.push_back(l.text);
    EXPECT_EQ(texts, c.texts) << c.id;
  }
}

TEST_F(SpanStore, DetailLeavesOutAZeroLengthEndLine) {
  ScopedTz tz("UTC");
  // The end line has no duration, so the span ends at 09:00:10, exactly where that line starts. A
  // detail takes lines that start before the span's end, which leaves out the very line that
  // carries the end marker.
  std::vector<Record> d{line("2025-03-14T09:00:00Z", 1000, "a"), line("2025-03-14T09:00:10Z", 0, "end")};
  d[0].span_start = start("2025-03-14T090000.000", "A");
  d[1].span_end = "2025-03-14T090000.000";
  write("2025-03-14", d);
  auto detail = store->get_span_detail("2025-03-14T090000.000");
  ASSERT_TRUE(detail && *detail);
  ASSERT_EQ((*detail)->lines.size(), 1u);
  EXPECT_EQ((*detail)->lines[0].text, "a");
}

// A day file that cannot be read (a regular file that cannot be opened) fails the listing with
// the system's error.
TEST_F(SpanStore, AnUnreadableDayFailsTheListing) {
  ScopedTz tz("UTC");
  write("2025-03-14", {line("2025-03-14T09:00:00Z", 0, "a")});
  write("2025-03-15", {line("2025-03-15T09:00:00Z", 0, "b")});
  // While this object lives, opening the file is refused; it must outlive both calls below.
  nimbrel::testing::LeasedFile unreadable(store::day_path(dir, day("2025-03-15")));
  auto spans = store->list_spans();
  ASSERT_FALSE(spans);
  EXPECT_EQ(spans.error().message(), nimbrel::testing::LeasedFile::kRefused);
  // The day this id names can be read but holds no such span. The search then goes on to the full
  // listing, which meets the unreadable 15th. The answer must be the error and not "no such span",
  // since not every day was seen.
  EXPECT_FALSE(store->get_span_detail("2025-03-14T090000.000"));
}

TEST_F(SpanStore, DetailReadsTheDayItsIdNamesFirst) {
  ScopedTz tz("UTC");
  std::vector<Record> d14{line("2025-03-14T09:00:00Z", 1000, "a"), line("2025-03-14T09:00:10Z", 1000, "b")};
  d14[0].span_start = start("2025-03-14T090000.000", "Here");
  d14[1].span_end = "2025-03-14T090000.000";
  write("2025-03-14", d14);
  // A day that cannot be read: only the full listing would read it.
  write("2025-03-15", {line("2025-03-15T09:00:00Z", 1000, "x")});
  // Held by pointer so that it can be released halfway through the test, before the file is
  // removed.
  auto unreadable = std::make_unique<nimbrel::testing::LeasedFile>(store::day_path(dir, day("2025-03-15")));
  auto detail = store->get_span_detail("2025-03-14T090000.000");
  ASSERT_TRUE(detail) << detail.error().describe();
  ASSERT_TRUE(*detail);
  EXPECT_EQ((*detail)->span.title, "Here");
  EXPECT_EQ((*detail)->lines.size(), 2u);
  // Proves that the 15th really was unreadable during the detail call above, which therefore
  // cannot have gone through the full listing.
  EXPECT_FALSE(store->list_spans());
  unreadable.reset();
  fs::remove(store::day_path(dir, day("2025-03-15")));

  // An id written by hand into another day than the one it names is found by the full listing.
  std::vector<Record> d16{line("2025-03-16T10:00:00Z", 1000, "c")};
  // The id names the 12th, which has no file, while the marker stands in the file of the 16th. The
  // lines must come from the day where the span really is.
  d16[0].span_start = start("2025-03-12T080000.000", "Elsewhere");
  write("2025-03-16", d16);
  detail = store->get_span_detail("2025-03-12T080000.000");
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ((*detail)->span.title, "Elsewhere");
  EXPECT_EQ((*detail)->lines.size(), 1u);
}

// Spans remembered between listings are used only while the day file is the one they came
// from: the store's own writes and changes by hand are both seen at the next listing.
TEST_F(SpanStore, ListingSeesEveryChangeOfADayFile) {
  ScopedTz tz("UTC");
  std::vector<Record> d{line("2025-03-14T09:00:00Z", 1000, "a"), line("2025-03-14T09:00:10Z", 1000, "b")};
  d[0].span_start = start("2025-03-14T090000.000", "Alpha");
  write("2025-03-14", d);
  const fs::path path = store::day_path(dir, day("2025-03-14"));
  // Lists afresh at each call and expects a single span. The empty Span returned for an empty list
  // lets the test fail on its expectations instead of reading the front of an empty vector.
  auto only = [&] {
    auto spans = store->list_spans();
    EXPECT_TRUE(spans) << spans.error().describe();
    EXPECT_EQ(spans->size(), 1u);
    return spans->empty() ? Span{} : spans->front();
  };
  EXPECT_EQ(only().title, "Alpha");

  // The store's own rewrite, then its own append (which moves the open span's end).
  ASSERT_TRUE(store->edit_span("2025-03-14T090000.000", "Gamma", ""));
  EXPECT_EQ(only().title, "Gamma");
  // The span is open, so the new last line moves its end: 09:00:20 plus 5000 ms is 09:00:25.
  ASSERT_TRUE(store->append(lt("2025-03-14T09:00:20Z"), 5000, "c", std::nullopt));
  EXPECT_EQ(format_rfc3339(only().ts_end), "2025-03-14T09:00:25Z");

  // By hand, in place: the same size and file, another modification time.
  std::string text = read_file(path);
  // Gamma and Omega have five letters each, so the size stays the same, and "r+" writes into the
  // existing file without replacing or truncating it.
  text.replace(text.find("Gamma"), 5, "Omega");
  {
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_TRUE(f);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
  // Sets a fixed modification time far in the past. It differs for certain from the one seen
  // before, however coarse the file system's clock is, and since it is older, a test for a newer
  // time alone would miss the change.
  const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  EXPECT_EQ(only().title, "Omega");

  // By hand, a line appended and the file replaced.
  write_file(path, text + R"({"t":"2025-03-14T09:01:00Z","d":1000,"text":"d"})" "\n");
  EXPECT_EQ(format_rfc3339(only().ts_end), "2025-03-14T09:01:01Z");
  // With the file gone, what was remembered from it must go too, and a store without day files
  // lists as empty rather than as an error.
  fs::remove(path);
  auto none = store->list_spans();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SpanStore, ListingWithWorkersOrWithoutGivesTheSameSpans) {
  ScopedTz tz("UTC");
  for (int i = 0; i < 40; ++i) {
    const std::string key = nimbrel::format_day(std::chrono::year_month_day{
        std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + std::chrono::days{i}});
    // Both lines of a day have the same start time, so time alone cannot order their spans; only
    // the position in the file can.
    std::vector<Record> recs{line((key + "T09:00:00Z").c_str(), 1000, "a"),
                             line((key + "T09:00:00Z").c_str(), 1000, "b")};
    recs[0].span_start = start((key + "T090000.000").c_str(), "First");
    recs[1].span_start = start((key + "T090000.001").c_str(), "Same start, later in the file");
    write(key.c_str(), recs);
  }
  // Two separate stores on one directory, so neither can answer from spans the other remembered.
  // The first reads with no workers, the second with three.
  auto alone = nimbrel::Store::create(dir, {.scan_workers = 0})->list_spans();
  auto shared = nimbrel::Store::create(dir, {.scan_workers = 3})->list_spans();
  ASSERT_TRUE(alone && shared);
  EXPECT_EQ(alone->size(), 80u);
  EXPECT_EQ(briefs(*alone), briefs(*shared));
  // Days run newest first, but equal starts keep file order: the list begins with the last day's
  // 090000.000 and not its 090000.001. Sorting by id in descending order would turn each pair
  // round.
  EXPECT_EQ(alone->front().title, "First");
}

// ---- Editing ----------------------------------------------------------------------------------

// The day every editing case starts from (Europe/Prague):
//   L0 09:00:00  L1 09:00:10 start A  L2 09:00:20 end A  L3 09:00:30 start B (open)
//   L4 09:00:40 start C  L5 09:00:50 end C, an unreadable line between L2 and L3 and a torn
//   last line (both kept verbatim in place by every rewrite, skipped by every reader).
constexpr const char* A = "2025-03-14T090010.000";
// The id fits the line the marker is on, as span_id would give it. B has no end marker, so until a
// test closes it, it runs to the end of L5 at 09:00:51.
constexpr const char* B = "2025-03-14T090030.000";
constexpr const char* C = "2025-03-14T090040.000";

class SpanEdit : public SpanStore {
 protected:
  void SetUp() override {
    std::vector<Record> r;
    // Lines ten seconds apart, each one second long, so there are gaps: 09:00:35 falls on no line,
    // and a span that ends on the line at 09:00:20 has its end at 09:00:21.
    for (int i = 0; i < 6; ++i) {
      std::string t = std::format("2025-03-14T09:00:{:02}+01:00", i * 10);
      r.push_back(line(t.c_str(), 1000, "line"));
    }
    r[1].span_start = start(A, "A");
    r[2].span_end = A;
    r[3].span_start = start(B, "B");
    r[4].span_start = start(C, "C");
    r[5].span_end = C;
    write("2025-03-14", r);
    std::string data = read_file(path());
    std::size_t after_l2 = 0;
    // Each round steps past one line feed, so after three the offset is the first byte of the
    // fourth line, and inserting there puts the unreadable line at index 3.
    for (int i = 0; i < 3; ++i) after_l2 = data.find('\n', after_l2) + 1;
    data.insert(after_l2, std::string(kUnreadable) + "\n");
    // The torn line goes in without a line feed, as the very last bytes of the file.
    write_file(path(), data + kTorn);
    before = read_file(path());
  }
  fs::path path() const { return store::day_path(dir, day("2025-03-14")); }
  std::vector<Record> records() const { return store::read_records(path()).value(); }
  // Counts the markers in the file itself. The derived span shows only the last one in file order,
  // so an old marker left behind by a move could go unseen in a listing.
  size_t count_ends(std::string_view id) const {
    auto r = records();
    return std::count_if(r.begin(), r.end(), [&](const Record& x) { return x.span_end == id; });
  }

  // As a member it is set before SetUp runs and holds for the whole test, so the file is built and
  // edited in one zone.
  ScopedTz tz{"Europe/Prague"};
  // The file's lines, without their line feeds.
  std::vector<std::string> file_lines() const {
    // getline also returns a last line that has no line feed, so the torn line counts and the
    // starting file gives eight: six records, the unreadable line and the torn one.
    std::vector<std::string> out;
    std::istringstream in(read_file(path()));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Whole, and ended by a line feed when inserted, unlike kTorn, which stops in the middle of a
  // key. The two cover a bad line inside the file and one at its end.
  static constexpr const char* kUnreadable = R"({"t":"2025-03-14T09:00:25+01:00","d":1,"text":"newer","v":2,"d":2})";
  static constexpr const char* kTorn = R"({"t":"2025-03-14T09:00:55+01:00","d":1,"te)";
  // The file's bytes as SetUp left them: what a refused or failed edit must leave behind, and what
  // a test can restore to start again.
  std::string before;
};

struct EditFailure {
  const char* name;
  std::function<Result<Span>(nimbrel::Store&)> op;
  // The full text, compared exactly. Times in it are local with their offset, and a fraction
  // appears only when it is not zero: 09:00:05.250, but 09:00:15.
  std::string message;
};

class SpanEditFailure : public SpanEdit, public ::testing::WithParamInterface<EditFailure> {};

TEST_P(SpanEditFailure, RefusedWithItsMessageAndTheFileUntouched) {
  auto r = GetParam().op(*store);
  // The streamed brief is evaluated only if the assertion fails, and then r does hold a span.
  ASSERT_FALSE(r) << brief(*r);
  EXPECT_EQ(r.error().message(), GetParam().message);
  EXPECT_EQ(read_file(path()), before);
}

// A macro because it joins string literals, so t must be a literal: AT("09:00:20") is
// 2025-03-14T09:00:20+01:00. The offset is fixed and right for Prague on that winter date.
#define AT(t) lt("2025-03-14T" t "+01:00")
// Many cases break several rules at once, which pins the order of the checks; moving one changes a
// message. CreateEndBeforeStart begins on A's start line and ends where no line is, yet reports
// the order. CreateOnAStartLine also ends on C's end line, yet names the start. CloseClosed gives
// a time before A's start with no line, yet reports that A is closed. CloseOtherDay names no
// existing span, yet reports the day.
INSTANTIATE_TEST_SUITE_P(
    Store, SpanEditFailure,
    ::testing::Values(
        // create: each check wins over the ones after it
        EditFailure{"CreateEndBeforeStart",
                    [](auto& s) { return s.create_span_with(AT("09:00:10"), AT("09:00:09.999"), "x", "", SpanSource::User, std::nullopt); },
                    "end before start"},
        EditFailure{"CreateAcrossMidnight",
                    [](auto& s) { return s.create_span_with(AT("23:59:00"), lt("2025-03-15T00:01:00+01:00"), "x", "", SpanSource::User, std::nullopt); },
                    "span must stay within one local day"},
        EditFailure{"CreateNoStartLine",
                    [](auto& s) { return s.create_span_with(AT("09:00:05.250"), AT("09:00:07"), "x", "", SpanSource::User, std::nullopt); },
                    "no transcript line at 2025-03-14 09:00:05.250 +01:00"},
        EditFailure{"CreateNoEndLineAfterStart",
                    [](auto& s) { return s.create_span_with(AT("09:00:10"), AT("09:00:15"), "x", "", SpanSource::User, std::nullopt); },
                    "no transcript line at 2025-03-14 09:00:15 +01:00"},
        EditFailure{"CreateOnAStartLine",
                    [](auto& s) { return s.create_span_with(AT("09:00:10"), AT("09:00:50"), "x", "", SpanSource::User, std::nullopt); },
                    "another span already starts on that line"},
        EditFailure{"CreateOnAnEndLine",
                    [](auto& s) { return s.create_span_with(AT("09:00:00"), AT("09:00:20"), "x", "", SpanSource::User, std::nullopt); },
                    "another span already ends on that line"},
        // open
        EditFailure{"OpenNoLine",
                    [](auto& s) { return s.open_span_with(AT("09:00:01"), "x", "", SpanSource::User, std::nullopt); },
                    "no transcript line at 2025-03-14 09:00:01 +01:00"},
        EditFailure{"OpenOnAStartLine",
                    [](auto& s) { return s.open_span_with(AT("09:00:30"), "x", "", SpanSource::User, std::nullopt); },
                    "another span already starts on that line"},
        // close
        EditFailure{"CloseBadId", [](auto& s) { return s.close_span("2025-3-14", AT("09:00:50")); },
                    "bad span id: 2025-3-14"},
        EditFailure{"CloseOtherDay", [](auto& s) { return s.close_span("2025-03-14Tnothing", lt("2025-03-15T09:00:00+01:00")); },
                    "end must stay within the span's local day"},
        EditFailure{"CloseNoSpan", [](auto& s) { return s.close_span("2025-03-14T090030.001", AT("09:00:50")); },
                    "no span 2025-03-14T090030.001"},
        EditFailure{"CloseClosed", [](auto& s) { return s.close_span(A, AT("09:00:01")); },
                    "span 2025-03-14T090010.000 is already closed"},
        EditFailure{"CloseBeforeStart", [](auto& s) { return s.close_span(B, AT("09:00:29")); },
                    "end before span start"},
        EditFailure{"CloseNoLine", [](auto& s) { return s.close_span(B, AT("09:00:35")); },
                    "no transcript line at 2025-03-14 09:00:35 +01:00"},
        EditFailure{"CloseOnAnEndLine", [](auto& s) { return s.close_span(B, AT("09:00:50")); },
                    "another span already ends on that line"},
        // append
        EditFailure{"AppendBadId", [](auto& s) { return s.append_to_span("", AT("09:00:50")); }, "bad span id: "},
        EditFailure{"AppendOtherDay", [](auto& s) { return s.append_to_span("2025-03-14Tnothing", lt("2025-03-13T09:00:00+01:00")); },
                    "end must stay within the span's local day"},
        EditFailure{"AppendNoSpan", [](auto& s) { return s.append_to_span("2025-03-14Tnothing", AT("09:00:35")); },
                    "no span 2025-03-14Tnothing"},
        EditFailure{"AppendBeforeStart", [](auto& s) { return s.append_to_span(A, AT("09:00:00")); },
                    "end before span start"},
        EditFailure{"AppendNoLine", [](auto& s) { return s.append_to_span(A, AT("09:00:35")); },
                    "no transcript line at 2025-03-14 09:00:35 +01:00"},
        EditFailure{"AppendOnAnotherEnd", [](auto& s) { return s.append_to_span(A, AT("09:00:50")); },
                    "another span already ends on that line"},
        // prepend
        EditFailure{"PrependBadId", [](auto& s) { return s.prepend_to_span("2025-02-30T090000.000", AT("09:00:00")); },
                    "bad span id: 2025-02-30T090000.000"},
        EditFailure{"PrependOtherDay", [](auto& s) { return s.prepend_to_span("2025-03-14Tnothing", lt("2025-03-15T09:00:00+01:00")); },
                    "start must stay within the span's local day"},
        EditFailure{"PrependNoSpan", [](auto& s) { return s.prepend_to_span("2025-03-14Tnothing", AT("09:00:00")); },
                    "no span 2025-03-14Tnothing"},
        EditFailure{"PrependAfterEnd", [](auto& s) { return s.prepend_to_span(A, AT("09:00:20.001")); },
                    "start after span end"},
        EditFailure{"PrependNoLine", [](auto& s) { return s.prepend_to_span(A, AT("09:00:05")); },
                    "no transcript line at 2025-03-14 09:00:05 +01:00"},
        EditFailure{"PrependOnAnotherStart", [](auto& s) { return s.prepend_to_span(B, AT("09:00:10")); },
                    "another span already starts on that line"},
        // edit
        EditFailure{"EditBadId", [](auto& s) { return s.edit_span("short", "t", "n"); }, "bad span id: short"},
        EditFailure{"EditNoSpan", [](auto& s) { return s.edit_span("2025-03-14T090020.000", "t", "n"); },
                    "no span 2025-03-14T090020.000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SpanEdit, CreateAndOpen) {
  // A span may start on the line where another ends, and start and end may share a line.
  auto on_end = store->create_span_with(AT("09:00:20"), AT("09:00:30"), "Sync", "notes", SpanSource::User, std::nullopt);
  ASSERT_TRUE(on_end) << on_end.error().describe();
  // The end is that of the line at 09:00:30, so one second later than the time asked for. That
  // line also starts B, which does not stand in the way of an end.
  EXPECT_EQ(brief(*on_end), "2025-03-14T090020.000 2025-03-14T09:00:20+01:00..2025-03-14T09:00:31+01:00");
  EXPECT_EQ(on_end->title, "Sync");
  EXPECT_EQ(on_end->notes, "notes");
  EXPECT_LE((LocalTime::now().utc - on_end->created_at.utc), std::chrono::seconds(60));

  // The start is written in UTC and the end at +01:00, yet they are one instant. Lines are found
  // by instant, and the id comes from the local time, 090000.000.
  auto one_line = store->create_span_with(lt("2025-03-14T08:00:00Z"), AT("09:00:00"), "One", "", SpanSource::Calendar, "ics:9");
  ASSERT_TRUE(one_line) << one_line.error().describe();
  EXPECT_EQ(brief(*one_line), "2025-03-14T090000.000 2025-03-14T09:00:00+01:00..2025-03-14T09:00:01+01:00");
  auto r = records();
  EXPECT_EQ(r[0].span_start->id, "2025-03-14T090000.000");
  EXPECT_EQ(r[0].span_end, "2025-03-14T090000.000");
  // Creating spans puts markers on existing lines; it must add none.
  EXPECT_EQ(r.size(), 6u);

  // Source and event id come back unchanged from every later operation.
  auto edited = store->edit_span("2025-03-14T090000.000", "New", "n2");
  ASSERT_TRUE(edited);
  EXPECT_EQ(edited->source, SpanSource::Calendar);
  EXPECT_EQ(edited->event_id, "ics:9");
  // The creation time belongs to the span and not to its last edit, so a rename must leave it
  // alone.
  EXPECT_EQ(edited->created_at, one_line->created_at);
  EXPECT_EQ(edited->title, "New");

  // Reopening a closed span's end line for a new open span.
  auto opened = store->open_span_with(AT("09:00:50"), "Open", "", SpanSource::User, std::nullopt);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->open);
  EXPECT_EQ(format_rfc3339(opened->ts_end), "2025-03-14T09:00:51+01:00");
}

// Two spans never share an id: every operation finds a span and its end markers by id.
TEST_F(SpanStore, ANewSpanNeverTakesAnIdInUse) {
  ScopedTz tz("Europe/Prague");
  // The repeated hour of the clock change: 02:30 twice, first at +02:00, then at +01:00.
  write("2025-10-26", {line("2025-10-26T02:30:00+02:00", 1000, "summer"), line("2025-10-26T02:30:00+01:00", 1000, "winter"),
                       line("2025-10-26T03:00:00+01:00", 1000, "later")});
  auto first = store->create_span_with(lt("2025-10-26T02:30:00+02:00"), lt("2025-10-26T02:30:00+02:00"), "First", "",
                                       SpanSource::User, std::nullopt);
  ASSERT_TRUE(first) << first.error().describe();
  // An id holds local time without an offset, so both 02:30 lines map to this one although they
  // are an hour apart.
  const std::string id = "2025-10-26T023000.000";
  ASSERT_EQ(first->id, id);
  const auto file = store::day_path(dir, day("2025-10-26"));
  const std::string written = read_file(file);

  const auto refused = "another span already has the id " + id;
  const auto winter = lt("2025-10-26T02:30:00+01:00"), later = lt("2025-10-26T03:00:00+01:00");
  // The winter line exists and carries no marker, so the id is the one thing that stands in the
  // way. Both ways of making a span must refuse it and leave the file's bytes as they were.
  for (auto op : std::vector<std::function<Result<Span>()>>{
           [&] { return store->create_span_with(winter, later, "Second", "", SpanSource::User, std::nullopt); },
           [&] { return store->open_span_with(winter, "Second", "", SpanSource::Calendar, "ics:2"); }}) {
    auto r = op();
    ASSERT_FALSE(r) << brief(*r);
    EXPECT_EQ(r.error().message(), refused);
    EXPECT_EQ(read_file(file), written);
  }
  // The first span is untouched, and deleting it removes it alone.
  auto detail = store->get_span_detail(id);
  ASSERT_TRUE(detail && *detail);
  EXPECT_EQ(brief((*detail)->span), id + " 2025-10-26T02:30:00+02:00..2025-10-26T02:30:01+02:00");
  // The line at 02:30:00+01:00 shows the same clock time but comes an hour later, outside a span
  // that ends at 02:30:01+02:00.
  EXPECT_EQ((*detail)->lines.size(), 1u);

  // A start moved earlier leaves its id on a line that is free again.
  write("2025-10-27", {line("2025-10-27T09:00:00+01:00", 1000, "a"), line("2025-10-27T09:00:10+01:00", 1000, "b")});
  const std::string moved = "2025-10-27T090010.000";
  ASSERT_TRUE(store->open_span_with(lt("2025-10-27T09:00:10+01:00"), "Moved", "", SpanSource::User, std::nullopt));
  // The start marker moves to 09:00:00 and keeps its id, 090010.000. The line at 09:00:10 now has
  // no start marker, so a test of that line alone would let a new span take the same id.
  ASSERT_TRUE(store->prepend_to_span(moved, lt("2025-10-27T09:00:00+01:00")));
  const auto file27 = store::day_path(dir, day("2025-10-27"));
  const std::string before = read_file(file27);
  for (auto op : std::vector<std::function<Result<Span>()>>{
           [&] { return store->open_span_with(lt("2025-10-27T09:00:10+01:00"), "New", "", SpanSource::User, std::nullopt); },
           [&] {
             return store->create_span_with(lt("2025-10-27T09:00:10+01:00"), lt("2025-10-27T09:00:10+01:00"), "New", "",
                                            SpanSource::User, std::nullopt);
           }}) {
    auto r = op();
    ASSERT_FALSE(r) << brief(*r);
    EXPECT_EQ(r.error().message(), "another span already has the id " + moved);
    EXPECT_EQ(read_file(file27), before);
  }
  // Removes the span of the 26th. The one left on the 27th still has its old id, starts at
  // 09:00:00 and, being open, runs to the end of its last line at 09:00:11.
  auto deleted = store->delete_span(id);
  ASSERT_TRUE(deleted && *deleted);
  auto spans = store->list_spans();
  ASSERT_TRUE(spans);
  EXPECT_EQ(briefs(*spans), std::vector<std::string>{moved + " 2025-10-27T09:00:00+01:00..2025-10-27T09:00:11+01:00 open"});
}

// A rename, a span save, every other span change and a line update keep the lines they cannot
// read, verbatim and in place.
TEST_F(SpanEdit, EveryRewriteKeepsUnreadableLinesInPlace) {
  // Each operation is chosen to succeed on the starting file, since a refused one would keep the
  // lines without rewriting anything. Deletion goes through value_or because it can succeed with
  // false, which here must count as a failure too.
  const std::vector<std::pair<const char*, std::function<bool(nimbrel::Store&)>>> ops = {
      {"rename", [](nimbrel::Store& s) { return bool(s.edit_span(A, "Renamed", "n")); }},
      {"save", [](nimbrel::Store& s) {
         return bool(s.create_span_with(AT("09:00:00"), AT("09:00:00"), "S", "", SpanSource::User, std::nullopt));
       }},
      {"open", [](nimbrel::Store& s) { return bool(s.open_span_with(AT("09:00:20"), "O", "", SpanSource::User, std::nullopt)); }},
      {"close", [](nimbrel::Store& s) { return bool(s.close_span(B, AT("09:00:30"))); }},
      {"append", [](nimbrel::Store& s) { return bool(s.append_to_span(A, AT("09:00:30"))); }},
      {"prepend", [](nimbrel::Store& s) { return bool(s.prepend_to_span(A, AT("09:00:00"))); }},
      {"delete", [](nimbrel::Store& s) { return s.delete_span(C).value_or(false); }},
      {"update line", [](nimbrel::Store& s) { return bool(s.update_line(AT("09:00:30"), "changed", 5)); }},
  };
  for (const auto& [name, op] : ops) {
    // Puts the starting bytes back, so each operation acts on the original spans and not on what
    // the one before it left.
    write_file(path(), before);
    ASSERT_TRUE(op(*store)) << name;
    auto lines = file_lines();
    // Besides the two lines at their old indexes, the total must stay eight, so nothing was
    // dropped, doubled or joined to the torn line.
    ASSERT_EQ(lines.size(), 8u) << name;
    EXPECT_EQ(lines[3], kUnreadable) << name;
    EXPECT_EQ(lines[7], kTorn) << name;
    EXPECT_EQ(records().size(), 6u) << name;
  }
}

TEST_F(SpanEdit, CloseAppendAndPrepend) {
  // close at exactly the start line: a span of one line
  auto closed = store->close_span(B, AT("09:00:30"));
  ASSERT_TRUE(closed) << closed.error().describe();
  EXPECT_EQ(brief(*closed), std::string(B) + " 2025-03-14T09:00:30+01:00..2025-03-14T09:00:31+01:00");

  // append: the same end line is accepted; moving leaves exactly one end marker
  ASSERT_TRUE(store->append_to_span(A, AT("09:00:20")));
  // The new end line also starts C, which is allowed. The marker at 09:00:20 must go as the one at
  // 09:00:40 is set, hence the count of one.
  auto moved = store->append_to_span(A, AT("09:00:40"));
  ASSERT_TRUE(moved) << moved.error().describe();
  EXPECT_EQ(format_rfc3339(moved->ts_end), "2025-03-14T09:00:41+01:00");
  EXPECT_EQ(count_ends(A), 1u);
  // An end may also move back, as far as the span's own start line; the span is then that one line
  // and ends at 09:00:11.
  auto earlier = store->append_to_span(A, AT("09:00:10"));
  ASSERT_TRUE(earlier);
  EXPECT_EQ(format_rfc3339(earlier->ts_end), "2025-03-14T09:00:11+01:00");

  // prepend: to the line that already has the marker writes nothing
  std::string now = read_file(path());
  auto same = store->prepend_to_span(C, AT("09:00:40"));
  ASSERT_TRUE(same);
  EXPECT_EQ(read_file(path()), now);
  // a start at exactly the end line's time is accepted; the id keeps the creation time
  auto later = store->prepend_to_span(C, AT("09:00:50"));
  ASSERT_TRUE(later) << later.error().describe();
  EXPECT_EQ(later->id, C);
  EXPECT_EQ(format_rfc3339(later->ts_start), "2025-03-14T09:00:50+01:00");
  auto first = store->prepend_to_span(C, AT("09:00:00"));
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(format_rfc3339(first->ts_start), "2025-03-14T09:00:00+01:00");
  EXPECT_EQ(first->title, "C");
}

// Appending needs no earlier end marker: on an open span it sets the first one, and the span comes
// back closed.
TEST_F(SpanEdit, AppendClosesAnOpenSpan) {
  auto r = store->append_to_span(B, AT("09:00:40"));
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->open);
  EXPECT_EQ(count_ends(B), 1u);
}

TEST_F(SpanEdit, OrphanEndMarkerNamesNoSpan) {
  auto r = records();
  r[0].span_end = "2025-03-14T085959.000";
  write("2025-03-14", r);
  // The time falls on a line that exists and comes after the orphan marker, so the missing start
  // marker is what makes this fail.
  auto closed = store->close_span("2025-03-14T085959.000", AT("09:00:40"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message(), "no span 2025-03-14T085959.000");
}

TEST_F(SpanEdit, Delete) {
  struct Case {
    const char* id;
    bool removed;
  };
  // Deleting what is not there succeeds with false: for a bad id, a day without a file, an id no
  // span has, and a span already deleted. The other editing calls report an error for a bad or
  // unknown id.
  for (const auto& c : std::vector<Case>{{"bad", false},
                                         {"2025-03-20T090000.000", false},
                                         {"2025-03-14T090010.001", false},
                                         {A, true},
                                         {A, false}}) {
    auto r = store->delete_span(c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(*r, c.removed) << c.id;
  }
  EXPECT_FALSE(fs::exists(store::day_path(dir, day("2025-03-20")))) << "no file is created";
  auto spans = store->list_spans();
  ASSERT_TRUE(spans);
  EXPECT_EQ(spans->size(), 2u);
  // Both markers must go. An end marker left behind would be matched by id to any later span that
  // got the same id.
  EXPECT_EQ(count_ends(A), 0u);
}

// A link left at the day's temporary name (to a file outside, or to nothing) is not written
// through: an edit removes the link and writes a file of its own, so the file the link points
// to stays as it was and the day file stays a regular file, with the edit in it.
TEST_F(SpanEdit, ALinkAtTheTemporaryNameIsNotFollowed) {
  // The name is spelled out here, so it must follow any change to how the store names its
  // temporary file.
  const fs::path temp = dir / "2025-03-14.jsonl.tmp";
  write_file(root / "outside.txt", "outside\n");
  // Writing through the first link would overwrite the file outside; writing through the second
  // would create one. The title differs in each round, so a result of the first cannot pass for
  // the second.
  for (const fs::path& target : {root / "outside.txt", root / "missing.txt"}) {
    SCOPED_TRACE("a link to " + target.string());
    fs::create_symlink(target, temp);
    const std::string title = "Renamed after " + target.filename().string();
    auto r = store->edit_span(A, title, "notes");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->title, title);
    EXPECT_EQ(read_file(root / "outside.txt"), "outside\n");
    // symlink_status looks at the name itself and does not follow it, so a link that points
    // nowhere would still count as present here and at the checks below.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "missing.txt")));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path())));
    EXPECT_FALSE(fs::exists(fs::symlink_status(temp)));
    auto spans = store->list_spans();
    ASSERT_TRUE(spans) << spans.error().describe();
    EXPECT_EQ(std::count_if(spans->begin(), spans->end(), [&](const Span& s) { return s.id == A && s.title == title; }),
              1);
  }
}

TEST_F(SpanEdit, FailedWriteLeavesTheFile) {
  // A directory at the temporary name makes the write fail before the day file is replaced, so the
  // day file must keep its bytes.
  fs::create_directories(dir / "2025-03-14.jsonl.tmp");
  auto r = store->edit_span(A, "x", "y");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(path()), before);
}

TEST_F(SpanEdit, OverlappingSpansAreBothListed) {
  // Starts inside A (on its end line) and ends after it; a second one lies inside C's span.
  ASSERT_TRUE(store->create_span_with(AT("09:00:20"), AT("09:00:40"), "Over", "", SpanSource::User, std::nullopt));
  ASSERT_TRUE(store->create_span_with(AT("09:00:00"), AT("09:00:30"), "Around", "", SpanSource::User, std::nullopt));
  auto spans = store->list_spans();
  ASSERT_TRUE(spans);
  std::vector<std::string> titles;
  for (const auto& s : *spans) titles.push_back(s.title);
  // Ordered by start time, newest first: 09:00:40, :30, :20, :10 and :00. Neither the order of
  // creation nor the overlap changes that.
  EXPECT_EQ(titles, (std::vector<std::string>{"C", "B", "Over", "A", "Around"}));
}

TEST(SpanEnd, TakesTheOffsetThatAppliesAtTheEnd) {
  ScopedTz tz("Europe/Prague");
  // Two seconds after 01:59:59+01:00 the clocks have gone from 02:00 to 03:00. Keeping the start's
  // offset would give 02:00:01+01:00, a local time that did not exist that night.
  std::vector<Record> r{line("2025-03-30T01:59:59+01:00", 2000, "across the change")};
  r[0].span_start = start("2025-03-30T015959.000", "t");
  auto spans = store::spans_in_records(r);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(format_rfc3339(spans[0].ts_end), "2025-03-30T03:00:01+02:00");
}

}  // namespace
