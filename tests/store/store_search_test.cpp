// Span search with paging, purging a range or a day, and the minimap counts.
#include <gtest/gtest.h>

#include <format>

#include "core/text_case.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/store_fixture.hpp"

using namespace store_test;
using nimbrel::Span;
using nimbrel::store::SpanPage;
namespace store = nimbrel::store;

namespace {

// One day-file line at `time` ("HH:MM:SS" or "HH:MM:SS.fff") of `day`, in UTC, lasting 30 s.
std::string line(std::string_view day_key, std::string_view time, std::string_view extra = "",
                 std::string_view text = "words") {
  // Doubled braces are literal braces to std::format. The extra text lands right after the closing
  // quote of the text value, so it must start with its own comma, as the marker helpers below do.
  // Nothing is JSON-escaped, so a quote or backslash in the text would make the line unreadable.
  return std::format(R"({{"t":"{}T{}Z","d":30000,"text":"{}"{}}})", day_key, time, text, extra) + "\n";
}

// Builds an id from a start time by dropping the colons and giving milliseconds three digits:
// "09:05:00" on 2025-03-10 becomes "2025-03-10T090500.000", and "09:05:00.250" ends in ".250".
// Position 8 is the dot, so the fraction is taken from position 9.
std::string span_id(std::string_view day_key, std::string_view time) {
  std::string hms;
  for (char c : time.substr(0, 8))
    if (c != ':') hms += c;
  std::string ms = time.size() > 8 ? std::string(time.substr(9)) : "000";
  return std::format("{}T{}.{}", day_key, hms, ms);
}

// The leading comma lets the result be passed straight to line() as its extra text, alone or
// followed by end_mark. Empty notes are still written, as an empty string.
std::string start_mark(std::string_view id, std::string_view title, std::string_view notes = "") {
  return std::format(
      R"(,"span_start":{{"id":"{}","title":"{}","notes":"{}","created_at":"2025-01-01T00:00:00Z"}})", id,
      title, notes);
}

// An end marker holds just the id, so it closes a span only when the id equals the one in that
// span's start marker.
std::string end_mark(std::string_view id) { return std::format(R"(,"span_end":"{}")", id); }

// A one-line span at `time`: its line carries both markers.
std::string one_line_span(std::string_view day_key, std::string_view time, std::string_view title,
                          std::string_view notes = "") {
  const std::string id = span_id(day_key, time);
  return line(day_key, time, start_mark(id, title, notes) + end_mark(id));
}

// Keeps the order of the spans, so comparing its result also checks the sort order of a search or
// listing.
std::vector<std::string> titles(const std::vector<Span>& spans) {
  std::vector<std::string> out;
  for (const auto& s : spans) out.push_back(s.title);
  return out;
}

// Pins the zone to UTC so that the day keys in file names and the Z times in the lines name the
// same day on any machine.
class SearchTest : public StoreTest {
 protected:
  ScopedTz tz{"UTC"};

  // `counts[i]` one-line spans on day 2025-03-(10+i), titled "D<day> #<n>", one a minute.
  void fill(const std::vector<int>& counts) {
    // Needed on each call, because the paging test removes the whole folder between its cases.
    fs::create_directories(dir);
    for (std::size_t i = 0; i < counts.size(); ++i) {
      const std::string key = std::format("2025-03-{:02}", 10 + i);
      if (counts[i] == 0) continue;  // no day file
      std::string data;
      // The count becomes the minute, so a day can hold at most 60 spans before the time stops
      // being valid. Within a day the highest number is the newest span.
      for (int n = 0; n < counts[i]; ++n)
        data += one_line_span(key, std::format("09:{:02}:00", n), std::format("D{} #{}", 10 + i, n));
      write_file(dir / (key + ".jsonl"), data);
    }
  }
};

}  // namespace

// A cursor is a day and a zero-based index counted from that day's newest span. With 8, 9 and 8
// spans, a page of 20 takes 8 from the 12th, 9 from the 11th and 3 from the 10th (#7, #6, #5). The
// next one is #4, at index 3, hence "2025-03-10:3".
TEST_F(SearchTest, Paging) {
  struct Case {
    std::vector<int> counts;  // spans per day, oldest day first
    std::optional<std::string> cursor;
    std::size_t page_size;
    std::size_t want_count;
    std::optional<std::string> want_first;
    std::optional<std::string> want_next;
  };
  const std::vector<Case> cases = {
      // 25 spans: 20 newest, then the last 5.
      {{8, 9, 8}, std::nullopt, 20, 20, "D12 #7", "2025-03-10:3"},
      {{8, 9, 8}, "2025-03-10:3", 20, 5, "D10 #4", std::nullopt},
      // Exactly 20: one page, no cursor.
      {{10, 10}, std::nullopt, 20, 20, "D11 #9", std::nullopt},
      // A leading plus sign in the index reads as the number.
      {{10, 10}, "2025-03-11:+4", 20, 16, "D11 #5", std::nullopt},
      // The cursor's day has no file any more: the next older day from its first span.
      {{5, 0, 5}, "2025-03-11:3", 20, 5, "D10 #4", std::nullopt},
      // A cursor past the end of its day goes on with the older days.
      {{5, 5}, "2025-03-11:9", 3, 3, "D10 #4", "2025-03-10:3"},
  };
  for (const auto& c : cases) {
    // The cases share one store, so the day files of the previous case must go first; a leftover
    // day would add spans to the counts.
    fs::remove_all(dir);
    fill(c.counts);
    // The search takes a view, which here points into the case's own string; that string lives as
    // long as the table, so the view stays valid through the call.
    std::optional<std::string_view> cursor;
    if (c.cursor) cursor = *c.cursor;
    auto page = store->search_spans(std::nullopt, cursor, c.page_size);
    ASSERT_TRUE(page) << page.error().describe();
    EXPECT_EQ(page->spans.size(), c.want_count) << c.cursor.value_or("-");
    if (c.want_first && !page->spans.empty()) {
      EXPECT_EQ(page->spans.front().title, *c.want_first);
    }
    EXPECT_EQ(page->next_cursor, c.want_next) << c.cursor.value_or("-");
  }
}

// A page reads the days from its cursor on only as far as it needs: a day file that cannot be
// read, older than what the first page shows, fails only the page that reaches it.
TEST_F(SearchTest, APageReadsOnlyTheDaysItNeeds) {
  // Twelve days from the 10th to the 21st with three spans each. The first page uses up six days
  // (18 spans) and two spans of the 15th, which leaves the cursor at index 2 of that day.
  fill({3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3});
  // The tenth day, newest first: a regular file that cannot be opened.
  nimbrel::testing::LeasedFile bad(dir / "2025-03-12.jsonl");
  auto first = store->search_spans(std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_EQ(first->spans.size(), 20u);
  EXPECT_EQ(first->next_cursor, "2025-03-15:2");
  // This page starts with the last span of the 15th and the six of the 14th and 13th. That is 7 of
  // the 20 wanted, so it goes on to the 12th and meets the refused file. The whole page is then an
  // error; the seven spans already found are not returned.
  auto second = store->search_spans(std::nullopt, std::string_view(*first->next_cursor), 20);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), nimbrel::testing::LeasedFile::kRefused);
}

// Joins both pages and compares them with the full listing, which catches a span repeated or
// skipped at the page border as well as any difference in order between the two calls.
TEST_F(SearchTest, TwoPagesCoverEverySpanOnce) {
  fill({8, 9, 8});
  auto first = store->search_spans(std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(first && first->next_cursor);
  auto second = store->search_spans(std::nullopt, std::string_view(*first->next_cursor), 20);
  ASSERT_TRUE(second);
  auto all = titles(first->spans);
  for (auto& t : titles(second->spans)) all.push_back(t);
  auto listed = store->list_spans();
  ASSERT_TRUE(listed);
  EXPECT_EQ(all, titles(*listed));
}

TEST_F(SearchTest, BadCursors) {
  fill({3});
  // Covers a missing index, a non-numeric or negative one, trailing characters, an impossible or
  // unpadded date, an empty day and a number too large for 64 bits. One plus sign is accepted, as
  // the paging cases show, but two are not. The error repeats the cursor exactly as it was given.
  for (std::string cursor : {"2025-03-10", "2025-03-10:", "2025-03-10:x", "2025-03-10:-1", "2025-03-10:1a",
                             "2025-03-40:0", "2025-3-10:0", ":0", "2025-03-10:99999999999999999999",
                             "2025-03-10:++1"}) {
    auto page = store->search_spans(std::nullopt, std::string_view(cursor), 20);
    ASSERT_FALSE(page) << cursor;
    EXPECT_EQ(page.error().message(), "bad cursor: " + cursor);
  }
}

// Matches in the title and in the notes come back in one list, newest start first: "sync" gives
// 11:00, 10:00, then 09:00, although the 10:00 span matches by its notes alone. A span matching in
// both places is listed once. The 14:00 line has the word in its text but no marker, so it is no
// span.
TEST_F(SearchTest, QueryMatchesTitleThenNotesIgnoringCase) {
  fs::create_directories(dir);
  const std::string key = "2025-03-10";
  write_file(dir / (key + ".jsonl"),
       one_line_span(key, "09:00:00", "Weekly SYNC", "nothing") +
           one_line_span(key, "10:00:00", "Planning", "sync with ops") +
           one_line_span(key, "11:00:00", "Sync sync", "SYNC again") +
           one_line_span(key, "12:00:00", "Ärger im Büro", "") +
           one_line_span(key, "13:00:00", "Lunch", "") + line(key, "14:00:00", "", "sync in the text only"));
  struct Case {
    std::optional<std::string> query;
    std::vector<std::string> want;
  };
  // An empty query behaves like no query and returns every span, while one that matches nothing
  // gives an empty page and no error. The umlaut cases need case folding beyond ASCII.
  const std::vector<Case> cases = {
      {"sync", {"Sync sync", "Planning", "Weekly SYNC"}},
      {"SYNC", {"Sync sync", "Planning", "Weekly SYNC"}},
      {"ÄRGER", {"Ärger im Büro"}},
      {"büro", {"Ärger im Büro"}},
      {"", {"Lunch", "Ärger im Büro", "Sync sync", "Planning", "Weekly SYNC"}},
      {std::nullopt, {"Lunch", "Ärger im Büro", "Sync sync", "Planning", "Weekly SYNC"}},
      {"nomatch", {}},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> q;
    if (c.query) q = *c.query;
    auto page = store->search_spans(q, std::nullopt, 20);
    ASSERT_TRUE(page) << page.error().describe();
    EXPECT_EQ(titles(page->spans), c.want) << c.query.value_or("(none)");
    EXPECT_FALSE(page->next_cursor);
  }
}

// Newest first applies to different start times; spans with the same start stay in the order of
// their lines. A sort that simply reversed the file would put "second" before "first". Both also
// share one id, which must not merge them into one span.
TEST_F(SearchTest, EqualStartsKeepFileOrder) {
  fs::create_directories(dir);
  const std::string key = "2025-03-10";
  const std::string id = span_id(key, "09:00:00");
  write_file(dir / (key + ".jsonl"), line(key, "09:00:00", start_mark(id, "first") + end_mark(id)) +
                                   line(key, "09:00:00", start_mark(id, "second") + end_mark(id)) +
                                   one_line_span(key, "08:00:00", "earlier"));
  auto page = store->search_spans(std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(titles(page->spans), (std::vector<std::string>{"first", "second", "earlier"}));
}

// The search reads only the lines that can carry markers; it must find exactly what a full read
// finds, also in files written by hand.
TEST_F(SearchTest, SameSpansAsAFullRead) {
  fs::create_directories(dir);
  const std::string a = "2025-03-10", b = "2025-03-11", c = "2025-03-12";
  // The four expected spans are "escaped" and "open one" on the 10th, "one line" on the 11th and
  // the open one on the 12th. The end marker at 10:02 on the 11th names an id that no start marker
  // has, so it adds no span.
  const std::string id1 = span_id(a, "09:00:00"), id2 = span_id(a, "09:05:00");
  // Escaped key, CRLF, a marker on an unreadable line, marker words in the text, an open span
  // whose day ends on a line after an unreadable last line, no final newline.
  write_file(dir / (a + ".jsonl"),
       std::format(R"({{"t":"{}T09:00:00Z","d":1000,"text":"x","span\u005fstart":{{"id":"{}","title":"escaped","created_at":"2025-01-01T00:00:00Z"}}}})",
                   a, id1) +
           "\r\n" + line(a, "09:01:00", "", "the word span_start in text") +
           line(a, "09:02:00", end_mark(id1)) + R"({"t":"bad","span_start":{"id":"x"}})" "\n" +
           line(a, "09:05:00", start_mark(id2, "open one")) + line(a, "09:06:00") + line(a, "09:07:00") +
           "{broken\n");
  write_file(dir / (b + ".jsonl"), line(b, "10:00:00") + one_line_span(b, "10:01:00", "one line") +
                                 line(b, "10:02:00", end_mark("2025-03-11T999999.000")));
  write_file(dir / (c + ".jsonl"), line(c, "11:00:00", start_mark(span_id(c, "11:00:00"), "open, no newline")) +
                                 std::format(R"({{"t":"{}T11:30:00Z","d":5000,"text":"last"}})", c));
  auto page = store->search_spans(std::nullopt, std::nullopt, 100);
  ASSERT_TRUE(page) << page.error().describe();
  auto listed = store->list_spans();
  ASSERT_TRUE(listed) << listed.error().describe();
  EXPECT_EQ(page->spans, *listed);
  EXPECT_EQ(page->spans.size(), 4u);
  for (const auto& s : page->spans)
    if (s.title == "open one") {
      // An open span ends with the last readable line of its day: 09:07:00 plus 30 s gives
      // 09:07:30. That line has no marker and is followed by an unreadable one, so looking at
      // marker lines alone would give too early an end.
      EXPECT_EQ(nimbrel::format_rfc3339(s.ts_end), "2025-03-10T09:07:30Z");
    }
}

// Lower case can depend on position and can change the length: the capital sigma at the end of a
// word becomes the final form, and the dotted capital I, two bytes in UTF-8, becomes "i" plus a
// combining dot, three bytes. Offsets into the lowered text therefore need not fit the original.
TEST(TextCase, UnicodeLowerCase) {
  EXPECT_EQ(nimbrel::to_lower("Weekly SYNC"), "weekly sync");
  EXPECT_EQ(nimbrel::to_lower("ÄRGER im BÜRO"), "ärger im büro");
  EXPECT_EQ(nimbrel::to_lower("ΟΔΟΣ"), "οδος");
  EXPECT_EQ(nimbrel::to_lower("İ"), "i\xCC\x87");
}

// Without a further page the cursor key is still written, with the value null. The ordered JSON
// type keeps keys in insertion order, which makes the comparison with an exact string possible.
TEST(SpanPageJson, KeysAndNullCursor) {
  SpanPage page;
  nlohmann::ordered_json j = page;
  EXPECT_EQ(j.dump(), R"({"spans":[],"next_cursor":null})");
  page.next_cursor = "2025-03-14:2";
  j = page;
  EXPECT_EQ(j.dump(), R"({"spans":[],"next_cursor":"2025-03-14:2"})");
}

// ---- Purge -------------------------------------------------------------------------------------

namespace {

class PurgeTest : public StoreTest {
 protected:
  ScopedTz tz{"UTC"};
  const std::string key = "2025-03-14";
  fs::path file() const { return dir / (key + ".jsonl"); }
  void write_day(const std::string& data) {
    fs::create_directories(dir);
    write_file(file(), data);
  }
  nimbrel::LocalTime at(std::string_view time) const { return lt(key + "T" + std::string(time) + "Z"); }
  // Uses EXPECT because ASSERT returns without a value and so can't be used in a function that
  // returns one. On a failed listing the test is marked as failed and gets an empty list to go on
  // with.
  std::vector<Span> spans() {
    auto s = store->list_spans();
    EXPECT_TRUE(s) << s.error().describe();
    return s ? *s : std::vector<Span>{};
  }
};

// Ten lines 09:00 .. 09:09, each 30 s; `marks` adds raw markers by line index.
std::string ten_lines(const std::string& key, const std::map<int, std::string>& marks) {
  // Line i starts at 09:0i:00 and ends 30 s later, so the gaps between lines let a test put a
  // purge bound where no line starts.
  std::string data;
  for (int i = 0; i < 10; ++i) {
    auto m = marks.find(i);
    data += line(key, std::format("09:{:02}:00", i), m == marks.end() ? "" : m->second,
                 std::format("line {}", i));
  }
  return data;
}

}  // namespace

// When a marked line is purged, a start marker moves to the next surviving line of the span and an
// end marker to the previous one. Purging 09:01 to 09:02 makes A start at 09:03:00; purging 09:05
// to 09:06 makes it end at 09:04:30. Lines are chosen by their start with both bounds included, so
// a purge from 09:06:30 spares the 09:06:00 line, which is still running up to that instant.
TEST_F(PurgeTest, ReanchorsMarkers) {
  const std::string a = span_id(key, "09:02:00"), b = span_id(key, "09:07:00");
  struct Case {
    std::string name;
    std::string from, to;
    std::uint64_t removed;
    // Expected spans after the purge: title, ts_start time, ts_end time, open.
    std::vector<std::tuple<std::string, std::string, std::string, bool>> want;
  };
  // A is closed on lines 2..5; B is open from line 7 (the day ends at 09:09:30).
  const std::vector<Case> cases = {
      {"start line purged", "09:01:00", "09:02:00", 2,
       {{"B", "09:07:00", "09:09:30", true}, {"A", "09:03:00", "09:05:30", false}}},
      {"end line purged", "09:05:00", "09:06:00", 2,
       {{"B", "09:07:00", "09:09:30", true}, {"A", "09:02:00", "09:04:30", false}}},
      {"inner lines only", "09:03:00", "09:04:00", 2,
       {{"B", "09:07:00", "09:09:30", true}, {"A", "09:02:00", "09:05:30", false}}},
      {"every line of A", "09:02:00", "09:05:00", 4, {{"B", "09:07:00", "09:09:30", true}}},
      {"open span from its start on", "09:07:00", "09:09:00", 3, {{"A", "09:02:00", "09:05:30", false}}},
      {"open span keeps a later line", "09:06:30", "09:08:00", 2,
       {{"B", "09:09:00", "09:09:30", true}, {"A", "09:02:00", "09:05:30", false}}},
      {"last line of the day", "09:09:00", "09:09:00", 1,
       {{"B", "09:07:00", "09:08:30", true}, {"A", "09:02:00", "09:05:30", false}}},
      {"between lines", "09:00:01", "09:00:59", 0,
       {{"B", "09:07:00", "09:09:30", true}, {"A", "09:02:00", "09:05:30", false}}},
  };
  for (const auto& c : cases) {
    // Each case writes the day afresh, since the purge before it has changed the file. Expected
    // spans are listed newest first, so B comes before A.
    write_day(ten_lines(key, {{2, start_mark(a, "A", "notes of A")}, {5, end_mark(a)}, {7, start_mark(b, "B")}}));
    auto r = store->purge_range(at(c.from), at(c.to));
    ASSERT_TRUE(r) << c.name << ": " << r.error().describe();
    EXPECT_EQ(*r, c.removed) << c.name;
    auto got = spans();
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const auto& [title, ts_start, ts_end, open] = c.want[i];
      EXPECT_EQ(got[i].title, title) << c.name;
      EXPECT_EQ(nimbrel::format_rfc3339(got[i].ts_start), key + "T" + ts_start + "Z") << c.name;
      EXPECT_EQ(nimbrel::format_rfc3339(got[i].ts_end), key + "T" + ts_end + "Z") << c.name;
      EXPECT_EQ(got[i].open, open) << c.name;
      // The id and the rest of the marker stay as made.
      EXPECT_EQ(got[i].id, title == "A" ? a : b) << c.name;
      if (title == "A") {
        EXPECT_EQ(got[i].notes, "notes of A") << c.name;
      }
    }
  }
}

// A purge cannot place an unreadable line in time: it keeps one only between two lines it keeps,
// and drops blank lines and a torn tail. A day left with no readable line goes.
TEST_F(PurgeTest, UnreadableLinesStayOnlyBetweenKeptLines) {
  // The names tell where each unreadable line sits. Two of them are valid JSON objects that still
  // don't count as records: one has a time but no duration, the other has neither.
  const std::string head = "torn head", between = R"({"t":"2025-03-14T09:00:30Z","text":"no d"})",
                    before_purged = "[1,2]", after_purged = "not json", between_too = "{\"v\":2}",
                    tail = R"({"t":"2025-03-14T09:05:00Z","d":1,"te)";
  write_day(head + "\n" + line(key, "09:00:00") + between + "\n \n" + line(key, "09:01:00") + before_purged + "\n" +
            line(key, "09:02:00") + after_purged + "\n" + line(key, "09:03:00") + between_too + "\n" +
            line(key, "09:04:00") + tail);
  auto r = store->purge_range(at("09:02:00"), at("09:02:00"));
  ASSERT_TRUE(r) << r.error().describe();
  // The count covers readable lines only; the torn head, the two neighbours of the purged line,
  // the blank line and the tail vanish without being counted.
  EXPECT_EQ(*r, 1u);
  EXPECT_EQ(read_file(file()), line(key, "09:00:00") + between + "\n" + line(key, "09:01:00") +
                                   line(key, "09:03:00") + between_too + "\n" + line(key, "09:04:00"));

  r = store->purge_range(at("09:00:00"), at("09:04:00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 4u);
  EXPECT_FALSE(fs::exists(file())) << "no readable line is left";
}

// The marker sits on the 09:03 line, which survives. Removing the 09:00 line makes the day file
// get rewritten, and an end marker without a matching start is left out of the new file.
TEST_F(PurgeTest, OrphanEndMarkerIsNotWrittenBack) {
  write_day(ten_lines(key, {{3, end_mark("2025-03-14T010101.000")}}));
  ASSERT_TRUE(store->purge_range(at("09:00:00"), at("09:00:00")));
  EXPECT_EQ(read_file(file()).find("span_end"), std::string::npos);
}

// With nothing to remove, the file must stay the same byte for byte. It holds an orphan end marker
// and an unreadable last line, both of which a rewrite would drop, so a needless rewrite shows up
// here.
TEST_F(PurgeTest, DayWithoutRemovedLinesIsLeftAlone) {
  const std::string data = ten_lines(key, {{3, R"(,"extra":1)"}, {4, end_mark("2025-03-14T010101.000")}});
  write_day(data + "not json\n");
  auto r = store->purge_range(at("10:00:00"), at("11:00:00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(read_file(file()), data + "not json\n");
}

// Equal bounds are a valid range and take both lines that start at that instant. The second purge
// removes the last line, and the file is deleted, not left empty.
TEST_F(PurgeTest, WholeDayDeletesTheFileAndEqualBoundsTakeOneInstant) {
  write_day(line(key, "09:00:00") + line(key, "09:00:00") + line(key, "09:00:01"));
  auto r = store->purge_range(at("09:00:00"), at("09:00:00"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(read_file(file()), line(key, "09:00:01"));
  r = store->purge_range(at("00:00:00"), at("23:59:59"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1u);
  EXPECT_FALSE(fs::exists(file()));
}

// One line goes from each day file, and the result is the sum over both days.
TEST_F(PurgeTest, RangeAcrossMidnight) {
  fs::create_directories(dir);
  write_file(dir / "2025-03-13.jsonl", line("2025-03-13", "23:00:00") + line("2025-03-13", "23:30:00"));
  write_file(dir / "2025-03-14.jsonl", line("2025-03-14", "00:30:00") + line("2025-03-14", "01:30:00"));
  auto r = store->purge_range(lt("2025-03-13T23:15:00Z"), lt("2025-03-14T01:00:00Z"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(read_file(dir / "2025-03-13.jsonl"), line("2025-03-13", "23:00:00"));
  EXPECT_EQ(read_file(dir / "2025-03-14.jsonl"), line("2025-03-14", "01:30:00"));
}

TEST_F(PurgeTest, EndBeforeStartIsRefused) {
  write_day(line(key, "09:00:00"));
  auto r = store->purge_range(at("09:00:01"), at("09:00:00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "purge range ends before it starts");
  EXPECT_EQ(read_file(file()), line(key, "09:00:00"));
}

// A surviving line that followed a purged language change keeps that language.
TEST_F(PurgeTest, LanguageMovesToTheNextSurvivingLine) {
  write_day(line(key, "09:00:00", R"(,"lang":"en")") + line(key, "09:01:00") +
            line(key, "09:02:00", R"(,"lang":"de")") + line(key, "09:03:00") + line(key, "09:04:00") +
            line(key, "09:05:00", R"(,"lang":"en")"));
  ASSERT_TRUE(store->purge_range(at("09:02:00"), at("09:02:00")));
  EXPECT_EQ(read_file(file()), line(key, "09:00:00", R"(,"lang":"en")") + line(key, "09:01:00") +
                               line(key, "09:03:00", R"(,"lang":"de")") + line(key, "09:04:00") +
                               line(key, "09:05:00", R"(,"lang":"en")"));
  auto lines = store->load_day(day(key));
  ASSERT_TRUE(lines);
  EXPECT_EQ((*lines)[2].lang, "de");
}

// Append writes a language only when it differs from the day's last one, which the store
// remembers. If the purge left "de" remembered, the next "de" line would be written without it and
// would read as "en".
TEST_F(PurgeTest, LanguageCacheIsForgotten) {
  write_day(line(key, "09:00:00", R"(,"lang":"en")"));
  // Fills the cache with "de" for the day.
  ASSERT_TRUE(store->append(at("09:01:00"), 1000, "hallo", "de"));
  ASSERT_TRUE(store->purge_range(at("09:01:00"), at("09:01:00")));
  // The file's last language is "en" again, so "de" must be written.
  auto l = store->append(at("09:02:00"), 1000, "noch mal", "de");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->lang, "de");
}

TEST_F(PurgeTest, TwoSpansOnOneSurvivingLineAreRefused) {
  const std::string a = span_id(key, "09:01:00"), b = span_id(key, "09:03:00");
  const std::string data = ten_lines(key, {{1, start_mark(a, "A")}, {3, start_mark(b, "B")}, {5, end_mark(a)}, {8, end_mark(b)}});
  write_day(data);
  auto r = store->purge_range(at("09:01:00"), at("09:03:00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "can't purge 2025-03-14: two spans would start on the same line; delete one of them first");
  EXPECT_EQ(read_file(file()), data);

  // B (lines 3..6) loses its end line, so its end would move onto line 5, where A ends.
  const std::string ends = ten_lines(key, {{1, start_mark(a, "A")}, {3, start_mark(b, "B")}, {5, end_mark(a)}, {6, end_mark(b)}});
  write_day(ends);
  r = store->purge_range(at("09:06:00"), at("09:06:00"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "can't purge 2025-03-14: two spans would end on the same line; delete one of them first");
  EXPECT_EQ(read_file(file()), ends);
}

// A day without a file counts as zero removed lines, not as an error. The unreadable line goes
// with the file but is not counted, so four lines give 3.
TEST_F(PurgeTest, PurgeDayCounts) {
  auto r = store->purge_day(day(key));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  write_day(line(key, "09:00:00") + "garbage\n" + line(key, "09:01:00") + line(key, "09:02:00"));
  r = store->purge_day(day(key));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 3u);
  EXPECT_FALSE(fs::exists(file()));
}

// The folder is empty, and a plain filesystem remove would delete it; the purge must report an
// error and leave it in place.
TEST_F(PurgeTest, PurgeDayOfAFolderFails) {
  fs::create_directories(file());
  auto r = store->purge_day(day(key));
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(file()));
}

// ---- Minimap -----------------------------------------------------------------------------------

TEST_F(StoreTest, MinimapBuckets) {
  ScopedTz tz("Europe/Prague");
  const std::string key = "2025-03-14";
  fs::create_directories(dir);
  // Local wall-clock starts; the 12:00 line is written in UTC and still counts at 12:00 local.
  write_file(dir / (key + ".jsonl"),
       R"({"t":"2025-03-14T00:00:00+01:00","d":1,"text":"a"})" "\n"
       R"({"t":"2025-03-14T11:00:00Z","d":1,"text":"noon"})" "\n"
       R"({"t":"2025-03-14T23:59:59.999+01:00","d":1,"text":"late"})" "\n");
  struct Case {
    std::uint64_t n;
    std::size_t size;
    std::vector<std::pair<std::size_t, std::uint16_t>> nonzero;
  };
  // A line's bucket is its share of the local day times the bucket count, rounded down. Noon with
  // 65535 buckets is 32767.5, so bucket 32767; a millisecond before midnight lands in the last
  // one. Zero buckets is taken as one, which holds all three lines.
  const std::vector<Case> cases = {
      {24, 24, {{0, 1}, {12, 1}, {23, 1}}},
      {0, 1, {{0, 3}}},
      {1, 1, {{0, 3}}},
      {2, 2, {{0, 1}, {1, 2}}},
      {65535, 65535, {{0, 1}, {32767, 1}, {65534, 1}}},
      {100000, 100000, {{0, 1}, {50000, 1}, {99999, 1}}},
  };
  for (const auto& c : cases) {
    auto b = store->minimap_buckets(day(key), c.n);
    ASSERT_TRUE(b) << c.n;
    ASSERT_EQ(b->size(), c.size);
    std::vector<std::pair<std::size_t, std::uint16_t>> nonzero;
    for (std::size_t i = 0; i < b->size(); ++i)
      if ((*b)[i]) nonzero.push_back({i, (*b)[i]});
    EXPECT_EQ(nonzero, c.nonzero) << c.n;
  }
  // 100000 is the largest count accepted. The huge values must be refused before any arithmetic or
  // allocation with them, as multiplying them by the length of a day would overflow 64 bits.
  for (std::uint64_t n : {std::uint64_t{100001}, std::uint64_t{1} << 62, ~std::uint64_t{0}}) {
    auto b = store->minimap_buckets(day(key), n);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), std::format("too many minimap buckets: {} (at most 100000)", n));
  }
  // A day without a file is a quiet day: all buckets are there, with zeros.
  auto missing = store->minimap_buckets(day("2025-03-15"), 4);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, (std::vector<std::uint16_t>{0, 0, 0, 0}));

  // Day files named far outside the lines they hold count without overflow: the lines lie
  // before the first day's midnight and after the last day's end.
  write_file(dir / "9999-12-31.jsonl", R"({"t":"2025-03-14T11:00:00Z","d":1,"text":"noon"})" "\n");
  write_file(dir / "0001-01-01.jsonl", R"({"t":"2025-03-14T11:00:00Z","d":1,"text":"noon"})" "\n");
  // Times outside the day are clamped and still counted: a line before the day goes into the first
  // bucket, one after it into the last.
  EXPECT_EQ(store->minimap_buckets(day("9999-12-31"), 4), (std::vector<std::uint16_t>{1, 0, 0, 0}));
  EXPECT_EQ(store->minimap_buckets(day("0001-01-01"), 4), (std::vector<std::uint16_t>{0, 0, 0, 1}));
}

// Buckets are 16 bits wide and stop at 65535. The day has 65537 lines, so a counter that wrapped
// would show 1, making a very busy stretch look almost empty.
TEST_F(StoreTest, MinimapBucketSaturates) {
  ScopedTz tz("UTC");
  fs::create_directories(dir);
  std::string data;
  const std::string one = R"({"t":"2025-03-14T10:00:00Z","d":1,"text":"x"})" "\n";
  data.reserve(one.size() * 65537);
  for (int i = 0; i < 65537; ++i) data += one;
  write_file(dir / "2025-03-14.jsonl", data);
  auto b = store->minimap_buckets(day("2025-03-14"), 1);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, std::vector<std::uint16_t>{65535});
}
