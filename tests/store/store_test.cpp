// Day files: the line format, the time text, the reader, appending, rewriting and loading.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <format>
#include <thread>

#include "tests/support/special_files.hpp"
#include "tests/support/store_fixture.hpp"

using namespace store_test;
using nimbrel::format_message;
using nimbrel::format_rfc3339;
using nimbrel::LocalTime;
using nimbrel::parse_rfc3339;
using nimbrel::Record;
using nimbrel::TranscriptLine;
namespace store = nimbrel::store;

namespace {

// ---- Time text ---------------------------------------------------------------------------------

struct TimeCase {
  // Each test installs this zone through ScopedTz, so one instant can be checked under several
  // offsets and daylight-saving rules.
  const char* tz;
  const char* instant;  // any offset
  const char* text;     // as written in the machine's zone
  // Differs from the RFC 3339 text in three ways: a space instead of T, a space before the offset,
  // and +00:00 where the other form writes Z.
  const char* message;
};

// Holds no state of its own; the cases are the parameters instantiated below, and the zone is set
// inside the test body.
class TimeText : public ::testing::TestWithParam<TimeCase> {};

// Checks the round trip for one case: instant to local time, local time to both texts, and the RFC
// 3339 text back to the same local time.
TEST_P(TimeText, WrittenInTheLocalOffset) {
  const auto& c = GetParam();
  // The zone has to be in place before lt runs, because the offset that both texts show is the one
  // the zone gives for that instant.
  ScopedTz tz(c.tz);
  LocalTime t = lt(c.instant);
  EXPECT_EQ(format_rfc3339(t), c.text);
  EXPECT_EQ(format_message(t), c.message);
  // The expected text is parsed rather than the formatter's output, so a formatter and a parser
  // with the same mistake cannot cancel each other out.
  auto back = parse_rfc3339(c.text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t) << "the text keeps instant and offset";
}

// The fraction is written with no digits, or with three, six or nine, whichever is the shortest
// group that loses nothing: .2504 becomes .250400, while .100 keeps its zeros. On the New York
// autumn day 05:30Z and 06:30Z both read 01:30 locally, and just the offset, -04:00 or -05:00,
// tells them apart. In Prague one second of real time goes from 01:59:59 +01:00 to 03:00:00
// +02:00.
INSTANTIATE_TEST_SUITE_P(
    Store, TimeText,
    ::testing::Values(
        TimeCase{"Europe/Prague", "2025-03-14T08:30:15Z", "2025-03-14T09:30:15+01:00",
                 "2025-03-14 09:30:15 +01:00"},
        TimeCase{"Europe/Prague", "2025-03-14T08:30:15.250Z", "2025-03-14T09:30:15.250+01:00",
                 "2025-03-14 09:30:15.250 +01:00"},
        TimeCase{"America/New_York", "2025-03-14T14:30:15.2504Z", "2025-03-14T10:30:15.250400-04:00",
                 "2025-03-14 10:30:15.250400 -04:00"},
        TimeCase{"UTC", "2025-03-14T09:30:15.000000001+01:00", "2025-03-14T08:30:15.000000001Z",
                 "2025-03-14 08:30:15.000000001 +00:00"},
        TimeCase{"Asia/Kolkata", "2025-03-14T04:00:15.100Z", "2025-03-14T09:30:15.100+05:30",
                 "2025-03-14 09:30:15.100 +05:30"},
        // Daylight-saving days: Prague springs forward at 02:00, New York falls back at 02:00.
        TimeCase{"Europe/Prague", "2025-03-30T00:59:59Z", "2025-03-30T01:59:59+01:00",
                 "2025-03-30 01:59:59 +01:00"},
        TimeCase{"Europe/Prague", "2025-03-30T01:00:00Z", "2025-03-30T03:00:00+02:00",
                 "2025-03-30 03:00:00 +02:00"},
        TimeCase{"America/New_York", "2025-11-02T05:30:00Z", "2025-11-02T01:30:00-04:00",
                 "2025-11-02 01:30:00 -04:00"},
        TimeCase{"America/New_York", "2025-11-02T06:30:00Z", "2025-11-02T01:30:00-05:00",
                 "2025-11-02 01:30:00 -05:00"}),
    [](const auto& info) { return "Case" + std::to_string(info.index); });

// The range is judged on the UTC instant and not on the written date: 2262-04-08T23:30:00-00:31 is
// 00:01 UTC on 9 April and is refused, although its text still says 8 April. The other entries
// cover a missing time or offset, a day that does not exist, hour 24, a point with no digits after
// it, an offset without its colon, a one-digit month, and extra characters at either end.
TEST(TimeTextParse, RejectsWhatIsNoDateTime) {
  for (const char* bad : {"", "2025-03-14", "2025-03-14T09:30:15", "2025-02-30T09:30:15Z",
                          // out of range, also once the offset is taken off
                          "1440-08-20T00:00:00Z", "9999-12-31T23:59:59Z", "2262-04-09T00:30:00-01:00",
                          "2262-04-08T23:30:00-00:31", "1677-09-23T23:59:59Z",
                          "2025-03-14T24:00:00Z", "2025-03-14T09:30:15.Z", "2025-03-14T09:30:15+0100",
                          "2025-03-14T09:30:15Zjunk", "2025-3-14T09:30:15Z", "x025-03-14T09:30:15Z"})
    EXPECT_FALSE(parse_rfc3339(bad)) << bad;
  // The parser is wider than the writer: lower-case t and z, a space between date and time, and
  // more than nine fraction digits are accepted, though format_rfc3339 produces none of these in
  // the cases above.
  for (const char* good : {"2025-03-14t09:30:15z", "2025-03-14 09:30:15+01:00", "2025-03-14T09:30:15.1234567891Z"})
    EXPECT_TRUE(parse_rfc3339(good)) << good;
}

// ---- The line format ---------------------------------------------------------------------------

TEST(RecordFormat, ByteForByte) {
  // Prague makes +01:00 the local offset on this March day, so the expected bytes can hold the
  // same time text that is passed in.
  ScopedTz tz("Europe/Prague");
  Record r{lt("2025-03-14T09:30:15.250+01:00"), 1500, "a\"b\\c\n\t\r\b\f\x01\x1f/ é 😀", "en", std::nullopt,
           std::nullopt};
  // The whole line is compared, so key order and the absence of spaces are part of the format.
  // Empty optionals leave their key out instead of writing null.
  EXPECT_EQ(store::record_json(r),
            R"({"t":"2025-03-14T09:30:15.250+01:00","d":1500,"text":"a\"b\\c\n\t\r\b\f\u0001\u001f/ é 😀","lang":"en"})");

  // Here the values are empty rather than absent: a duration of 0, an empty text and empty notes
  // are still written, while the missing language is not.
  Record m{lt("2025-03-14T09:30:15+01:00"), 0, "", std::nullopt,
           store::SpanStart{"2025-03-14T093015.000", "Stand-up", "", lt("2025-03-14T10:00:00+01:00"),
                            store::SpanSource::Calendar, "google:abc"},
           "2025-03-14T080000.000"};
  EXPECT_EQ(store::record_json(m),
            R"({"t":"2025-03-14T09:30:15+01:00","d":0,"text":"","span_start":{"id":"2025-03-14T093015.000","title":"Stand-up","notes":"","created_at":"2025-03-14T10:00:00+01:00","source":"calendar","event_id":"google:abc"},"span_end":"2025-03-14T080000.000"})");
  // Reading the written line back must give an equal record, nested span start included, so
  // nothing is lost between record_json and parse_record.
  auto back = store::parse_record(store::record_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, m);
  // User is the source that goes unwritten. With the event id cleared too, the span start has
  // neither key, and a search for the bare word finds nothing in the line.
  m.span_start->source = store::SpanSource::User;
  m.span_start->event_id.reset();
  EXPECT_EQ(store::record_json(m).find("source"), std::string::npos);
}

TEST(RecordFormat, InvalidUtf8IsReplacedOnWrite) {
  // Two kinds of broken UTF-8: \xC3 announces a second byte but a space follows, and \xE2\x82 is a
  // three-byte sequence cut off after two.
  Record r{lt("2025-03-14T09:30:15Z"), 1, "ok \xC3 then \xE2\x82", std::nullopt, std::nullopt, std::nullopt};
  auto line = store::record_json(r);
  // The cut-off pair becomes one replacement character, EF BF BD, and not two: the search text has
  // the closing quote right after a single one.
  EXPECT_NE(line.find("ok \xEF\xBF\xBD then \xEF\xBF\xBD\""), std::string::npos) << line;
  // The reader refuses lines holding invalid UTF-8, as the InvalidUtf8 case below shows, so a
  // writer that let the bytes through would make lines that could not be loaded again.
  EXPECT_TRUE(store::parse_record(line));
}

// ---- The reader -------------------------------------------------------------------------------

struct ReaderCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // characters GoogleTest allows there, which rules out spaces and dashes.
  const char* name;
  std::string line;  // put between two good lines
  // Decides whether two or three records are expected, and whether the line must survive a rewrite
  // byte for byte.
  bool readable;
};

// StoreTest already brings GoogleTest's Test base along with the folder and the store, so the
// parameter comes in through WithParamInterface; TestWithParam would add a second Test base.
class Reader : public StoreTest, public ::testing::WithParamInterface<ReaderCase> {};

// Runs the odd line through both paths that meet it: reading the file, and a rewrite caused by
// changing the line before it.
TEST_P(Reader, SkipsWhatCannotBeRead) {
  ScopedTz tz("Europe/Prague");
  const auto& c = GetParam();
  fs::create_directories(dir);
  auto path = store::day_path(dir, day("2025-03-14"));
  // Both good lines are spelled just as the writer spells them, with its key order, no spaces and
  // the Prague offset. That lets the last line be compared unchanged after the rewrite has written
  // it anew.
  std::string first = R"({"t":"2025-03-14T09:00:00+01:00","d":10,"text":"first"})";
  std::string last = R"({"t":"2025-03-14T09:02:00+01:00","d":10,"text":"last"})";
  write_file(path, first + "\n" + c.line + "\n" + last + "\n");
  auto records = store::read_records(path);
  ASSERT_TRUE(records) << records.error().describe();
  // Stops the test on a wrong count, so front and back below are not taken from an empty list.
  ASSERT_EQ(records->size(), c.readable ? 3u : 2u);
  EXPECT_EQ(records->front().text, "first");
  EXPECT_EQ(records->back().text, "last");

  // A rewrite keeps an unreadable line verbatim in its place (readers still skip it) and drops
  // a blank one.
  ASSERT_TRUE(store->update_line(lt("2025-03-14T09:00:00+01:00"), "first!", 11));
  // Reading again shows that the rewrite neither brought an unreadable line to life nor lost a
  // readable one.
  auto again = store::read_records(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), records->size());
  std::string written = read_file(path);
  // Covers the empty line and the one made of spaces and a tab, since find_first_not_of gives npos
  // for both.
  const bool blank = c.line.find_first_not_of(" \t") == std::string::npos;
  // Newlines stand for lines here: three when the middle line is kept, two when it was blank and
  // dropped.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), blank ? 2 : 3);
  // Readable lines are left out of the byte comparison because a rewrite writes them anew from the
  // record. The line with the speaker key, for one, would come back without it.
  if (!c.readable && !blank) {
    const std::string rewritten_first = R"({"t":"2025-03-14T09:00:00+01:00","d":11,"text":"first!"})";
    EXPECT_EQ(written, rewritten_first + "\n" + c.line + "\n" + last + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Store, Reader,
    ::testing::Values(
        ReaderCase{"Blank", "", false}, ReaderCase{"Spaces", "  \t ", false},
        ReaderCase{"NotJson", "hello", false}, ReaderCase{"Array", "[1,2]", false},
        ReaderCase{"NegativeD", R"({"t":"2025-03-14T09:01:00+01:00","d":-1,"text":"x"})", false},
        ReaderCase{"FractionalD", R"({"t":"2025-03-14T09:01:00+01:00","d":1.5,"text":"x"})", false},
        ReaderCase{"ExponentD", R"({"t":"2025-03-14T09:01:00+01:00","d":1e3,"text":"x"})", false},
        ReaderCase{"HugeD", R"({"t":"2025-03-14T09:01:00+01:00","d":18446744073709551616,"text":"x"})", false},
        ReaderCase{"MaxD", R"({"t":"2025-03-14T09:01:00+01:00","d":18446744073709551615,"text":"x"})", true},
        ReaderCase{"MissingD", R"({"t":"2025-03-14T09:01:00+01:00","text":"x"})", false},
        ReaderCase{"MissingText", R"({"t":"2025-03-14T09:01:00+01:00","d":1})", false},
        ReaderCase{"DuplicateKey", R"({"t":"2025-03-14T09:01:00+01:00","d":1,"text":"x","text":"y"})", false},
        ReaderCase{"BadTime", R"({"t":"yesterday","d":1,"text":"x"})", false},
        // Instants the program cannot represent (their local time would wrap around).
        ReaderCase{"NearTheLastInstant", R"({"t":"2262-04-11T23:00:00Z","d":1,"text":"x"})", false},
        ReaderCase{"NearTheFirstInstant", R"({"t":"1677-09-21T01:00:00+01:00","d":1,"text":"x"})", false},
        ReaderCase{"CreatedOutOfRange",
                   R"({"t":"2025-03-14T09:01:00+01:00","d":1,"text":"x","span_start":{"id":"a","title":"b","created_at":"9999-12-31T00:00:00Z"}})",
                   false},
        ReaderCase{"TrailingText", R"({"t":"2025-03-14T09:01:00+01:00","d":1,"text":"x"} x)", false},
        ReaderCase{"UnknownSource",
                   R"({"t":"2025-03-14T09:01:00+01:00","d":1,"text":"x","span_start":{"id":"a","title":"b","created_at":"2025-03-14T09:01:00+01:00","source":"robot"}})",
                   false},
        ReaderCase{"StartWithoutTitle",
                   R"({"t":"2025-03-14T09:01:00+01:00","d":1,"text":"x","span_start":{"id":"a","created_at":"2025-03-14T09:01:00+01:00"}})",
                   false},
        ReaderCase{"InvalidUtf8", "{\"t\":\"2025-03-14T09:01:00+01:00\",\"d\":1,\"text\":\"\xC3(\"}", false},
        ReaderCase{"LoneSurrogate", R"({"t":"2025-03-14T09:01:00+01:00","d":1,"text":"\ud800"})", false},
        ReaderCase{"Crlf", "{\"t\":\"2025-03-14T09:01:00+01:00\",\"d\":1,\"text\":\"x\"}\r", true},
        ReaderCase{"UnknownKeyAndNulls",
                   R"({ "t" : "2025-03-14T08:01:00Z", "d":1, "text":"x", "speaker":{"a":[1,2.5e3,null]}, "lang":null, "span_start":null, "span_end":null })",
                   true},
        ReaderCase{"EscapedKey", R"({"\u0074":"2025-03-14T09:01:00+01:00","d":1,"text":"x\ud83d\ude00"})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Two things a file from elsewhere may have: a final line with no newline, and offsets that are
// not the local ones.
TEST_F(StoreTest, ReaderTakesALastLineWithoutNewlineAndConvertsOffsets) {
  ScopedTz tz("Europe/Prague");
  fs::create_directories(dir);
  auto path = store::day_path(dir, day("2025-03-14"));
  // In Prague 08:00Z is 09:00, and 04:00 at -05:00 is 09:00Z and so 10:00. Neither line is written
  // in the offset it will be shown in.
  write_file(path, R"({"t":"2025-03-14T08:00:00Z","d":10,"text":"a"})"
             "\n"
             R"({"t":"2025-03-14T04:00:00-05:00","d":10,"text":"b","extra":1})");
  auto lines = store->load_day(day("2025-03-14"));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(format_rfc3339(lines->at(0).t), "2025-03-14T09:00:00+01:00");
  EXPECT_EQ(format_rfc3339(lines->at(1).t), "2025-03-14T10:00:00+01:00");

  // The next rewrite writes local offsets and drops the unknown key.
  ASSERT_TRUE(store->update_line(lt("2025-03-14T09:00:00+01:00"), "a", 10));
  // The update finds its line by instant, as the file still said 08:00Z while the call passes
  // 09:00+01:00. The line that was not asked for is normalised as well, and the file now ends with
  // a newline.
  EXPECT_EQ(read_file(path), R"({"t":"2025-03-14T09:00:00+01:00","d":10,"text":"a"})"
                         "\n"
                         R"({"t":"2025-03-14T10:00:00+01:00","d":10,"text":"b"})"
                         "\n");
}

// Keeps two outcomes apart: a path that is there but cannot be read is an error, while a day with
// no file is an empty list.
TEST_F(StoreTest, ReadErrorsAreReturned) {
  fs::create_directories(store::day_path(dir, day("2025-03-14")));  // a folder where the file belongs
  auto lines = store->load_day(day("2025-03-14"));
  ASSERT_FALSE(lines);
  // The text is the system's own message with its number; 21 is EISDIR on Linux.
  EXPECT_EQ(lines.error().message(), "Is a directory (os error 21)");
  auto missing = store->load_day(day("2025-03-15"));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
}

// ---- Appending --------------------------------------------------------------------------------

// A TZ holding a POSIX rule rather than a zone name files lines by the day libc gives them.
TEST_F(StoreTest, AppendFollowsAPosixTzRule) {
  // In a POSIX rule the sign runs the other way: CET-1 is one hour ahead of UTC. Summer time lasts
  // from the last Sunday of March to the last Sunday of October, so 22:30Z on 1 July is 00:30 on 2
  // July at +02:00.
  ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  auto line = store->append(lt("2025-07-01T22:30:00Z"), 10, "after midnight", std::nullopt);
  ASSERT_TRUE(line) << line.error().describe();
  EXPECT_EQ(format_rfc3339(line->t), "2025-07-02T00:30:00+02:00");
  // The local date picks the file, so the line lands in 2 July although its UTC date is 1 July.
  EXPECT_EQ(read_file(store::day_path(dir, day("2025-07-02"))),
            R"({"t":"2025-07-02T00:30:00+02:00","d":10,"text":"after midnight"})" "\n");
}

// A day file that is a symbolic link is never followed: readers skip it, writers refuse it or
// find nothing to change, each with a warning, and listings, search and span reads go on
// without it. The file the link points to stays as it was.
TEST_F(StoreTest, DayFilesAreNotFollowedThroughLinks) {
  // With UTC as the zone, the times in the texts, the file names and the span id all agree without
  // conversion.
  ScopedTz tz("UTC");
  fs::create_directories(dir);
  // The line is valid and opens a span, so if a link were followed it would show up in the day,
  // the range, the span list, the search and the detail alike.
  const std::string outside =
      R"({"t":"2025-03-14T09:00:00Z","d":10,"text":"outside","span_start":{"id":"2025-03-14T090000.000","title":"Outside","created_at":"2025-03-14T09:00:00Z"}})"
      "\n";
  write_file(root / "outside.jsonl", outside);
  fs::create_symlink(root / "outside.jsonl", dir / "2025-03-14.jsonl");
  fs::create_symlink(root / "missing.jsonl", dir / "2025-03-15.jsonl");  // dangling
  // One real day with a line and a span gives the listings something to find, so a listing that
  // gave up at a link would fail here instead of passing as empty.
  ASSERT_TRUE(store->append(lt("2025-03-13T09:00:00Z"), 10, "inside", std::nullopt));
  ASSERT_TRUE(store->open_span_with(lt("2025-03-13T09:00:00Z"), "Inside", "", store::SpanSource::User, std::nullopt));
  // Capturing starts after the setup, so the warning looked for at the end comes from the calls
  // under test.
  nimbrel::testing::CapturedLog log("nimbrel::store");

  // Readers: as if the days had no file.
  EXPECT_EQ(store->list_days(), std::vector<store::Day>{day("2025-03-13")});
  EXPECT_EQ(store->load_day(day("2025-03-14")), std::vector<TranscriptLine>{});
  // The range covers both the link with a target and the dangling one.
  EXPECT_EQ(store->load_range(lt("2025-03-14T00:00:00Z"), lt("2025-03-16T00:00:00Z")), std::vector<TranscriptLine>{});
  auto spans = store->list_spans();
  ASSERT_TRUE(spans) << spans.error().describe();
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ(spans->front().title, "Inside");
  auto page = store->search_spans(std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->spans.size(), 1u);
  auto detail = store->get_span_detail("2025-03-14T090000.000");
  // The call succeeds and holds an empty optional: a span that is not found is no error, unlike a
  // day that cannot be read.
  ASSERT_TRUE(detail);
  EXPECT_FALSE(detail->has_value());
  // The inner parentheses keep the macro from splitting the braced list at its comma. An
  // unreadable link still gives the requested two buckets, both zero.
  EXPECT_EQ(store->minimap_buckets(day("2025-03-14"), 2), (std::vector<std::uint16_t>{0, 0}));

  // Writers: refused, or nothing found to change.
  for (const char* at : {"2025-03-14T10:00:00Z", "2025-03-15T10:00:00Z"}) {
    // The second day is the dangling link. Creating a file through it would make missing.jsonl
    // outside the folder, which is checked for below.
    auto appended = store->append(lt(at), 10, "through the link?", "en");
    ASSERT_FALSE(appended) << at;
    EXPECT_EQ(appended.error().message(),
              store::day_path(dir, lt(at).date()).string() + " is a symbolic link; day files are not written through links");
  }
  // Here the day counts as having no file, so the result is the ordinary message for a line that
  // is not there, and not the refusal that append gives.
  auto updated = store->update_line(lt("2025-03-14T09:00:00Z"), "changed", 1);
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "no transcript line at 2025-03-14 09:00:00 +00:00");
  // Purging reports success with nothing removed, for the range over both links and for the single
  // day.
  EXPECT_EQ(store->purge_range(lt("2025-03-14T00:00:00Z"), lt("2025-03-15T23:00:00Z")), 0u);
  EXPECT_EQ(store->purge_day(day("2025-03-14")), 0u);
  EXPECT_EQ(store->delete_span("2025-03-14T090000.000"), false);

  // Compares the whole target after all the writers have run, then checks that the links
  // themselves were neither removed nor replaced by regular files.
  EXPECT_EQ(read_file(root / "outside.jsonl"), outside);
  EXPECT_TRUE(fs::is_symlink(dir / "2025-03-14.jsonl"));
  EXPECT_TRUE(fs::is_symlink(dir / "2025-03-15.jsonl"));
  EXPECT_FALSE(fs::exists(root / "missing.jsonl"));
  EXPECT_NE(log.text().find("a day file that is a symbolic link is not followed"), std::string::npos) << log.text();
}

// Transcripts are the user's alone: new folders 0700, new day files 0600; a rewrite keeps the
// mode the file has.
TEST_F(StoreTest, TranscriptsAreTheUsersOnly) {
  ScopedTz tz("UTC");
  // The store sits two levels down so that the mode is checked on the parent folder as well as on
  // the one holding the day files.
  auto nested = nimbrel::Store::create(root / "a" / "meetings");
  ASSERT_TRUE(nested->append(lt("2025-03-14T09:00:00Z"), 10, "one", std::nullopt));
  const auto file = store::day_path(root / "a" / "meetings", day("2025-03-14"));
  // The comparison is for equality, so any bit for group or others fails it, and so would a
  // missing bit for the owner.
  for (const fs::path& made : {root / "a", root / "a" / "meetings"})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);

  // 0640 differs from the 0600 a new file gets. A rewrite that put a fresh file in place without
  // carrying the mode over would be noticed.
  const auto group_reads = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read;
  fs::permissions(file, group_reads);
  ASSERT_TRUE(nested->update_line(lt("2025-03-14T09:00:00Z"), "one!", 10));
  EXPECT_EQ(fs::status(file).permissions(), group_reads);

  // Calls the writing function directly for a day that has no file yet, where there is no earlier
  // mode to keep and the private default must apply.
  const auto written = store::day_path(root / "a" / "meetings", day("2025-03-15"));
  ASSERT_TRUE(store::write_records_atomic(written, {Record{lt("2025-03-15T09:00:00Z"), 1, "x", {}, {}, {}}}));
  EXPECT_EQ(fs::status(written).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

// The language works as a running state of the day: a line names it when it differs from the last
// one written, and lines without the key leave it as it was.
TEST_F(StoreTest, LanguageIsWrittenOnlyWhenItChanges) {
  ScopedTz tz("Europe/Prague");
  struct Step {
    const char* t;
    std::optional<std::string_view> lang;
    // What the returned line carries. It agrees with the flag below in each step, so the caller
    // learns from the result whether the language was written.
    std::optional<std::string> returned;
    bool written;
  };
  // The fourth step passes no language and must not clear the remembered one: the fifth passes de
  // again and still writes nothing, because de from the third step holds.
  std::vector<Step> steps = {
      {"2025-03-14T09:00:00+01:00", "en", "en", true},
      {"2025-03-14T09:00:01+01:00", "en", std::nullopt, false},
      {"2025-03-14T09:00:02+01:00", "de", "de", true},
      {"2025-03-14T09:00:03+01:00", std::nullopt, std::nullopt, false},
      {"2025-03-14T09:00:04+01:00", "de", std::nullopt, false},
  };
  for (const auto& s : steps) {
    auto line = store->append(lt(s.t), 500, "hello", s.lang);
    ASSERT_TRUE(line) << line.error().describe();
    EXPECT_EQ(line->lang, s.returned) << s.t;
  }
  // Checks the file itself as well, since the returned lines alone would not show what was stored.
  auto records = store::read_records(store::day_path(dir, day("2025-03-14")));
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), steps.size());
  for (size_t i = 0; i < steps.size(); ++i) EXPECT_EQ(records->at(i).lang.has_value(), steps[i].written) << i;

  // After a restart the first append reads the day's last language.
  auto restarted = nimbrel::Store::create(dir);
  // The new store has no memory of the appends. The last two lines in the file carry no language,
  // so it has to go back to the third one to learn that de holds, and then leaves it out here.
  auto same = restarted->append(lt("2025-03-14T09:00:05+01:00"), 1, "x", "de");
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->lang);
  // The language known from the file changes, so it is written.
  auto other = restarted->append(lt("2025-03-14T09:00:06+01:00"), 1, "x", "en");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->lang, "en");
  // Another day starts without a language.
  auto next = restarted->append(lt("2025-03-15T09:00:00+01:00"), 1, "x", "en");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->lang, "en");
}

// The zone decides both the file name and the time text, so each case compares the entire file
// under the name expected for the local date.
TEST_F(StoreTest, AppendWritesTheExactLineToTheDayOfItsLocalStart) {
  struct Case {
    const char* tz;
    const char* t;
    const char* file;
    const char* line;
  };
  // The same rule in both directions: 02:00Z on the 15th is 22:00 on the 14th in New York, and
  // 19:00Z on the 14th is 00:30 on the 15th in Kolkata. The last case keeps the zeros of a
  // six-digit fraction.
  for (const auto& c : std::vector<Case>{
           {"Europe/Prague", "2025-03-14T23:59:59.900+01:00", "2025-03-14.jsonl",
            R"({"t":"2025-03-14T23:59:59.900+01:00","d":500,"text":"late","lang":"en"})"},
           {"America/New_York", "2025-03-15T02:00:00Z", "2025-03-14.jsonl",
            R"({"t":"2025-03-14T22:00:00-04:00","d":500,"text":"late","lang":"en"})"},
           {"Asia/Kolkata", "2025-03-14T19:00:00Z", "2025-03-15.jsonl",
            R"({"t":"2025-03-15T00:30:00+05:30","d":500,"text":"late","lang":"en"})"},
           {"UTC", "2025-03-14T09:30:15.250400Z", "2025-03-14.jsonl",
            R"({"t":"2025-03-14T09:30:15.250400Z","d":500,"text":"late","lang":"en"})"},
       }) {
    ScopedTz tz(c.tz);
    // Three of the cases write to 2025-03-14.jsonl, so a file left by the one before would spoil
    // the comparison of the whole content.
    fs::remove_all(dir);
    // A new store is needed as well: one that remembered en for the day would leave the language
    // out, and the expected lines contain it.
    auto s = nimbrel::Store::create(dir);
    auto line = s->append(lt(c.t), 500, "late", "en");
    ASSERT_TRUE(line) << line.error().describe();
    EXPECT_EQ(read_file(dir / c.file), std::string(c.line) + "\n") << c.tz;
  }
}

TEST_F(StoreTest, AppendAfterATornLineStartsOnANewLine) {
  ScopedTz tz("UTC");
  ASSERT_TRUE(store->append(lt("2025-03-14T09:00:00Z"), 1, "one", std::nullopt));
  auto path = store::day_path(dir, day("2025-03-14"));
  {
    // Imitates a write that broke off in mid-text: no closing quote or brace and no newline. The
    // block closes the stream, so the bytes are in the file before the store appends again.
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << R"({"t":"2025-03-14T09:00:01Z","d":1,"te)";
  }
  // The append has to see that the file does not end in a newline and add one first. Otherwise the
  // new line would be glued to the torn one and both would be unreadable. It is the same store as
  // before, so a check made just once at opening would not do.
  ASSERT_TRUE(store->append(lt("2025-03-14T09:00:02Z"), 1, "two", std::nullopt));
  auto lines = store->load_day(day("2025-03-14"));
  ASSERT_TRUE(lines);
  // The torn line stays in the file but is skipped, which leaves the first and the new one.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(lines->at(1).text, "two");
}

TEST_F(StoreTest, InvalidUtf8TextIsStoredReplaced) {
  ScopedTz tz("UTC");
  auto line = store->append(lt("2025-03-14T09:00:00Z"), 1, "split \xE2\x82", "en");
  ASSERT_TRUE(line);
  // The caller gets the text as it was stored, not as it was passed in, so what it shows matches a
  // later load.
  EXPECT_EQ(line->text, "split \xEF\xBF\xBD");
  // The language goes through the same replacement as the text; a bad byte there would make the
  // line just as unreadable.
  ASSERT_TRUE(store->append(lt("2025-03-14T09:00:01Z"), 1, "fine", "\xFF"));
  auto lines = store->load_day(day("2025-03-14"));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(lines->at(0), *line);
  EXPECT_EQ(lines->at(1).lang, "\xEF\xBF\xBD");
  // An update cleans its text too: \xC0 becomes one replacement character and the x after it is
  // kept.
  auto updated = store->update_line(lt("2025-03-14T09:00:00Z"), "\xC0x", 2);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->text, "\xEF\xBF\xBDx");
}

TEST_F(StoreTest, AppendFailsWhenTheFolderCannotBeMade) {
  ScopedTz tz("UTC");
  // A regular file under the folder's name makes creating the folder fail, whatever rights the
  // test runs with.
  write_file(dir, "a file where the folder belongs");
  auto line = store->append(lt("2025-03-14T09:00:00Z"), 1, "x", "en");
  ASSERT_FALSE(line);
  EXPECT_EQ(line.error().kind(), nimbrel::Error::Kind::Io);
  // The cache did not take the language: after the folder is fixed "en" is written.
  fs::remove(dir);
  // The language may be remembered only once the line is written. If the failed append had stored
  // it, this line would leave en out and the day would never name its language.
  auto again = store->append(lt("2025-03-14T09:00:00Z"), 1, "x", "en");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->lang, "en");
}

// ---- Rewriting a line -------------------------------------------------------------------------

TEST_F(StoreTest, UpdateLineMatchesTheInstantToTheNanosecond) {
  ScopedTz tz("Europe/Prague");
  // The language is given on the first line alone, so the update below can show that it is kept.
  ASSERT_TRUE(store->append(lt("2025-03-14T09:30:15.250+01:00"), 100, "one", "en"));
  ASSERT_TRUE(store->append(lt("2025-03-14T09:30:16+01:00"), 100, "two", std::nullopt));
  struct Case {
    const char* at;
    const char* error;  // none: found
  };
  // One nanosecond to either side finds nothing, while 08:30:15.250Z is found because it is the
  // same instant as 09:30:15.250+01:00. The last case asks for a day that has no file.
  for (const auto& c : std::vector<Case>{
           {"2025-03-14T09:30:15.250000001+01:00", "no transcript line at 2025-03-14 09:30:15.250000001 +01:00"},
           {"2025-03-14T09:30:15.249999999+01:00", "no transcript line at 2025-03-14 09:30:15.249999999 +01:00"},
           {"2025-03-14T08:30:15.250Z", nullptr},
           {"2025-03-15T09:30:15.250+01:00", "no transcript line at 2025-03-15 09:30:15.250 +01:00"},
       }) {
    auto r = store->update_line(lt(c.at), "changed", 900);
    if (c.error) {
      ASSERT_FALSE(r) << c.at;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().describe();
      EXPECT_EQ(r->text, "changed");
      EXPECT_EQ(r->d, 900u);
      // An update replaces text and duration and carries the language over. Dropping it would
      // change what the following lines without the key mean.
      EXPECT_EQ(r->lang, "en");
    }
  }
  EXPECT_FALSE(fs::exists(store::day_path(dir, day("2025-03-15")))) << "a failed update creates no file";
  auto lines = store->load_day(day("2025-03-14"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->at(0).text, "changed");
  EXPECT_EQ(lines->at(1).text, "two");
}

// A rewrite goes through a temporary file beside the day file, so a failure before the swap must
// leave the old content whole.
TEST_F(StoreTest, FailedRewriteLeavesTheDayFile) {
  ScopedTz tz("UTC");
  ASSERT_TRUE(store->append(lt("2025-03-14T09:00:00Z"), 1, "one", std::nullopt));
  auto path = store::day_path(dir, day("2025-03-14"));
  std::string before = read_file(path);
  fs::create_directories(dir / "2025-03-14.jsonl.tmp");  // the temporary file cannot be made
  auto r = store->update_line(lt("2025-03-14T09:00:00Z"), "two", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  // Equality of the full content also rules out a day file that was opened for writing and emptied
  // before the failure.
  EXPECT_EQ(read_file(path), before);

  // A stale temporary file is truncated by the next rewrite.
  fs::remove(dir / "2025-03-14.jsonl.tmp");
  // Much longer than the one line to be written, so without truncation a tail of x would be left
  // after it.
  write_file(dir / "2025-03-14.jsonl.tmp", std::string(10000, 'x'));
  ASSERT_TRUE(store->update_line(lt("2025-03-14T09:00:00Z"), "two", 1));
  EXPECT_EQ(read_file(path), "{\"t\":\"2025-03-14T09:00:00Z\",\"d\":1,\"text\":\"two\"}\n");
  // The temporary name is gone after a successful rewrite, so nothing is left over for the next
  // one.
  EXPECT_FALSE(fs::exists(dir / "2025-03-14.jsonl.tmp"));
}

// ---- Loading ----------------------------------------------------------------------------------

TEST_F(StoreTest, LoadRangeIncludesFromAndExcludesTo) {
  ScopedTz tz("America/New_York");
  // Each line carries its own start as its text, so the expected lists below can be read as times.
  // The starts sit on both midnights and just beside them.
  for (const char* t : {"2025-03-13T23:59:00-04:00", "2025-03-14T00:00:00-04:00", "2025-03-14T12:00:00-04:00",
                        "2025-03-15T00:00:00-04:00", "2025-03-15T00:00:01-04:00"})
    ASSERT_TRUE(store->append(lt(t), 1, t, std::nullopt));
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> texts;
  };
  // The start is included and the end is not: the second case ends at the last line's own start
  // and leaves that line out. A range of one nanosecond still finds the noon line, as 16:00Z is
  // 12:00 at -04:00. A range whose end lies before its start gives an empty list and no error, and
  // the ten-year one passes over days without files.
  for (const auto& c : std::vector<Case>{
           {"2025-03-14T00:00:00-04:00", "2025-03-15T00:00:00-04:00",
            {"2025-03-14T00:00:00-04:00", "2025-03-14T12:00:00-04:00"}},
           {"2025-03-13T23:59:00-04:00", "2025-03-15T00:00:01-04:00",
            {"2025-03-13T23:59:00-04:00", "2025-03-14T00:00:00-04:00", "2025-03-14T12:00:00-04:00",
             "2025-03-15T00:00:00-04:00"}},
           {"2025-03-14T16:00:00Z", "2025-03-14T16:00:00.000000001Z", {"2025-03-14T12:00:00-04:00"}},
           {"2025-03-15T00:00:00-04:00", "2025-03-14T00:00:00-04:00", {}},
           {"2020-01-01T00:00:00Z", "2030-01-01T00:00:00Z",
            {"2025-03-13T23:59:00-04:00", "2025-03-14T00:00:00-04:00", "2025-03-14T12:00:00-04:00",
             "2025-03-15T00:00:00-04:00", "2025-03-15T00:00:01-04:00"}},
       }) {
    auto lines = store->load_range(lt(c.from), lt(c.to));
    ASSERT_TRUE(lines);
    std::vector<std::string> texts;
    for (const auto& l : *lines) texts.push_back(l.text);
    EXPECT_EQ(texts, c.texts) << c.from << " " << c.to;
  }
}

// A clock set back writes earlier starts after later ones: a range takes every line whose start
// lies in it, in file order, wherever it stands, and skips unreadable lines alike whether or not
// their start can be read on its own.
TEST_F(StoreTest, LoadRangeOfADayOutOfTimeOrder) {
  ScopedTz tz("UTC");
  fs::create_directories(dir);
  write_file(dir / "2025-03-14.jsonl",
             "{\"t\":\"2025-03-14T10:00:00Z\",\"d\":1,\"text\":\"ten\"}\n"
             "{\"t\":\"2025-03-14T11:00:00Z\",\"d\":1,\"text\":\"eleven\"}\n"
             "{\"t\":\"2025-03-14T09:00:00Z\",\"d\":1,\"text\":\"nine, after the clock went back\"}\n"
             "{\"d\":1,\"text\":\"ten thirty, start not first\",\"t\":\"2025-03-14T10:30:00Z\"}\n"
             "{\"t\":\"\\u0032025-03-14T10:15:00Z\",\"d\":1,\"text\":\"ten fifteen, start escaped\"}\n"
             "{\"t\":\"2025-03-14T08:00:00Z\",\"t\":\"2025-03-14T10:20:00Z\",\"d\":1,\"text\":\"key twice\"}\n"
             "{\"t\":\"2025-03-14T10:20:00Z\",\"d\":-1,\"text\":\"bad duration\"}\n"
             "{\"t\":\"2025-03-14T10:40:00+01:00\",\"d\":1,\"text\":\"nine forty in another offset\"}\n"
             "{\"t\":\"2025-03-14T10:45:00Z\",\"d\":1,\"text\":\"ten forty-five\"}\n");
  struct Case {
    const char* from;
    const char* to;
    std::vector<std::string> texts;
  };
  // Stopping at the first start past the end would lose lines: eleven stands second in the file,
  // yet four later lines matter to the first two ranges. The range from eight to nine is empty
  // because the one start in it belongs to the line with the key twice.
  for (const auto& c : std::vector<Case>{
           {"2025-03-14T10:00:00Z", "2025-03-14T11:00:00Z",
            {"ten", "ten thirty, start not first", "ten fifteen, start escaped", "ten forty-five"}},
           {"2025-03-14T09:00:00Z", "2025-03-14T10:00:00Z",
            {"nine, after the clock went back", "nine forty in another offset"}},
           {"2025-03-14T08:00:00Z", "2025-03-14T09:00:00Z", {}},
           {"2025-03-14T00:00:00Z", "2025-03-15T00:00:00Z",
            {"ten", "eleven", "nine, after the clock went back", "ten thirty, start not first",
             "ten fifteen, start escaped", "nine forty in another offset", "ten forty-five"}},
       }) {
    auto lines = store->load_range(lt(c.from), lt(c.to));
    ASSERT_TRUE(lines);
    std::vector<std::string> texts;
    for (const auto& l : *lines) texts.push_back(l.text);
    EXPECT_EQ(texts, c.texts) << c.from << " " << c.to;
  }
}

TEST_F(StoreTest, ListsOnlyCanonicalDayFiles) {
  {
    // Runs before the folder is made, since a store may be asked for its days before anything was
    // written.
    auto none = store->list_days();
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << "a missing folder has no days";
  }
  fs::create_directories(dir);
  // Names must be a real date in the exact ten-character form plus the suffix: month 13, 30
  // February, a one-digit month, a leading letter and a .tmp ending are passed over. The files are
  // empty, so a day is listed by its name even without lines.
  for (const char* name : {"2025-03-14.jsonl", "2024-12-31.jsonl", "notes.txt", "2025-03-14.jsonl.tmp",
                           "2025-13-01.jsonl", "2025-3-14.jsonl", "2025-02-30.jsonl", "x2025-03-14.jsonl"})
    write_file(dir / name, "");
  auto days = store->list_days();
  ASSERT_TRUE(days);
  // The result is in date order, although the later day was created first.
  EXPECT_EQ(*days, (std::vector<nimbrel::store::Day>{day("2024-12-31"), day("2025-03-14")}));
}

TEST(TranscriptLineJson, KeysInOrderAndLangLeftOut) {
  ScopedTz tz("UTC");
  // The ordered type keeps keys in the order they were added, so the dump can be compared as text.
  // A fraction of .5 comes out as .500.
  nlohmann::ordered_json with = TranscriptLine{lt("2025-03-14T09:00:00.5Z"), 3, "hi", "en"};
  EXPECT_EQ(with.dump(), R"({"t":"2025-03-14T09:00:00.500Z","d":3,"text":"hi","lang":"en"})");
  nlohmann::ordered_json without = TranscriptLine{lt("2025-03-14T09:00:00Z"), 3, "\x01", std::nullopt};
  // A missing language leaves out the key instead of giving null, and the control character is
  // escaped.
  EXPECT_EQ(without.dump(), R"({"t":"2025-03-14T09:00:00Z","d":3,"text":"\u0001"})");
}

TEST(TranscriptLineJson, LinesWrittenAsTextAreTheirCompactDump) {
  ScopedTz tz("Europe/Prague");
  // Picked so that the two ways could differ: quotes, control characters and raw UTF-8 in the
  // text, three-digit and six-digit fractions, the largest duration, and a July line at +02:00
  // after March lines at +01:00.
  const std::vector<TranscriptLine> lines = {
      {lt("2025-03-14T09:00:00.5Z"), 3, "hi \"there\"\n\t\\ \x01 \xC3\xA9", "en"},
      {lt("2025-03-14T09:00:01.000250Z"), 0, "", std::nullopt},
      {lt("2025-07-01T23:59:59Z"), 18446744073709551615ull, "\xF0\x9F\x98\x80", "de"}};
  // lines_json must match the general JSON library byte for byte, so the library's dump serves as
  // the reference.
  EXPECT_EQ(store::lines_json(lines), nlohmann::ordered_json(lines).dump());
  EXPECT_EQ(store::lines_json({}), "[]");
}

// Readers take no lock that appends wait for; each read still sees whole lines: every load
// while lines are appended gives a prefix of what was appended, in order.
TEST_F(StoreTest, ReadsDuringAppendsSeeWholeLines) {
  ScopedTz tz("UTC");
  const auto d = day("2025-03-14");
  const LocalTime t0 = lt("2025-03-14T09:00:00Z");
  constexpr int kLines = 150;
  auto text = [](int i) { return std::format("line {} {}", i, std::string(static_cast<std::size_t>(i % 97) * 40, 'x')); };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(store->append(t0.plus_ms(1000ull * i), 500, text(i), "en"));
    done = true;
  });
  // seen is the size of the previous load. Lines are only added here, so a later load with fewer
  // lines would mean that one was missed.
  std::size_t seen = 0, loads = 0;
  // The second condition gives at least one load even when the writer finishes before the loop
  // starts.
  while (!done || loads == 0) {
    auto lines = store->load_day(d);
    ASSERT_TRUE(lines) << lines.error().describe();
    ASSERT_GE(lines->size(), seen);
    // Comparing from the first line on proves a prefix: a gap, a swapped pair or a cut-off text
    // would fail at its index.
    for (std::size_t i = 0; i < lines->size(); ++i) ASSERT_EQ((*lines)[i].text, text(static_cast<int>(i)));
    seen = lines->size();
    ++loads;
  }
  writer.join();
  // Loads once more after the join, since the last load in the loop may have been made before the
  // final append.
  auto lines = store->load_day(d);
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), std::size_t{kLines});
}

TEST_F(StoreTest, ALineOfBadUtf8DoesNotBlockTheDay) {
  ScopedTz tz("UTC");
  fs::create_directories(dir);
  // The second line is cut inside a three-byte character and names de, so the language the store
  // takes from the day shows whether that line was counted.
  write_file(store::day_path(dir, day("2025-03-14")),
       "{\"t\":\"2025-03-14T09:00:00Z\",\"d\":1,\"text\":\"ok\",\"lang\":\"en\"}\n"
       "{\"t\":\"2025-03-14T09:00:01Z\",\"d\":1,\"text\":\"bro\xE2\x82\",\"lang\":\"de\"}\n");
  // After a restart the first append reads the day for its language: the bad line is skipped.
  auto line = store->append(lt("2025-03-14T09:00:02Z"), 1, "next", "en");
  ASSERT_TRUE(line) << line.error().describe();
  // The last readable language is en, so nothing is written. Had the bad line counted, de would
  // hold and en would be returned here.
  EXPECT_FALSE(line->lang);
  auto lines = store->load_day(day("2025-03-14"));
  ASSERT_TRUE(lines);
  // The first line and the new one; the bad line between them is still skipped.
  EXPECT_EQ(lines->size(), 2u);
}

// A FIFO in a day file's place (made by hand while the program runs) is a day file that cannot
// be read: that day's reads and appends fail at once with "not a regular file", nothing is
// written into it, listings and searches pass over it, and every other day reads and takes
// lines as before; no reader or writer is left waiting behind it.
TEST_F(StoreTest, AFifoInADayFilesPlaceFailsAtOnceAndHoldsNothingUp) {
  ScopedTz tz("UTC");
  const auto fifo_day = day("2025-03-14");
  const fs::path fifo = store::day_path(dir, fifo_day);
  ASSERT_TRUE(store->append(lt("2025-03-13T09:00:00Z"), 10, "other day", "en"));
  // Gives the other day a span as well as a line, so that the span list, the search and the detail
  // have something to return later.
  auto other = store->create_span_with(lt("2025-03-13T09:00:00Z"), lt("2025-03-13T09:00:00Z"), "Other day", "",
                                       store::SpanSource::User, std::nullopt);
  ASSERT_TRUE(other) << other.error().describe();
  // The day's language is known before the file is swapped, so an append goes straight to the
  // file; a store started afresh reads the day first.
  ASSERT_TRUE(store->append(lt("2025-03-14T09:00:00Z"), 10, "before", "en"));
  fs::remove(fifo);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This store has not seen the day, so its append meets the FIFO when it reads the language,
  // while the older store meets it when it writes.
  auto fresh = nimbrel::Store::create(dir);

  // Turns any result into text, so a call that succeeds by mistake shows as "success" in the
  // failure message and its missing error is never touched.
  auto not_regular = [](const auto& result) {
    return result ? std::string("success") : result.error().message();
  };
  // Each store tries twice: the second call shows that a failed append leaves nothing held that
  // would stop the next.
  for (auto* s : {store.get(), fresh.get()}) {
    EXPECT_EQ(not_regular(s->append(lt("2025-03-14T10:00:00Z"), 10, "into the pipe?", "en")), "not a regular file");
    EXPECT_EQ(not_regular(s->append(lt("2025-03-14T10:00:01Z"), 10, "again?", "de")), "not a regular file");
  }
  // Nothing went into the pipe.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  // Opened without blocking, read gives 0 when no writer has the FIFO open and -1 when one has but
  // there is nothing to read. Just a stored byte would give 1.
  EXPECT_LE(::read(fd, &byte, 1), 0) << "something was written into the FIFO";
  ::close(fd);

  // Unlike a link, which counts as no file, the FIFO gives the reading error itself in place of a
  // message that the line was not found.
  EXPECT_EQ(not_regular(store->update_line(lt("2025-03-14T09:00:00Z"), "changed", 10)), "not a regular file");
  EXPECT_EQ(not_regular(store->load_day(fifo_day)), "not a regular file");
  EXPECT_EQ(not_regular(store->load_range(lt("2025-03-14T00:00:00Z"), lt("2025-03-15T00:00:00Z"))),
            "not a regular file");
  EXPECT_EQ(not_regular(store->get_span_detail("2025-03-14T090000.000")), "not a regular file");
  EXPECT_EQ(not_regular(store->minimap_buckets(fifo_day, 2)), "not a regular file");
  // symlink_status looks at the entry itself. A rewrite that renamed a new file over the name
  // would have turned it into a regular file.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(fifo)));

  // The other day loads, takes lines and gives its span.
  ASSERT_TRUE(store->append(lt("2025-03-13T09:01:00Z"), 10, "later", "en"));
  auto lines = store->load_day(day("2025-03-13"));
  ASSERT_TRUE(lines) << lines.error().describe();
  // Two lines, as creating the span on the first one's start added none of its own.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ(lines->back().text, "later");
  auto detail = store->get_span_detail(other->id);
  ASSERT_TRUE(detail) << detail.error().describe();
  ASSERT_TRUE(detail->has_value());
  EXPECT_EQ((*detail)->span.title, "Other day");
  auto days = store->list_days();
  ASSERT_TRUE(days);
  EXPECT_EQ(*days, (std::vector<store::Day>{day("2025-03-13")}));
  auto spans = store->list_spans();
  ASSERT_TRUE(spans) << spans.error().describe();
  ASSERT_EQ(spans->size(), 1u);
  EXPECT_EQ(spans->front().title, "Other day");
  auto page = store->search_spans(std::nullopt, std::nullopt, 20);
  ASSERT_TRUE(page) << page.error().describe();
  ASSERT_EQ(page->spans.size(), 1u);
  EXPECT_EQ(page->spans.front().title, "Other day");
}

// An entry named like a day that is not a file (a FIFO, a socket, a folder) is passed over by
// every listing, as a link is, with a warning naming it each time the folder is listed anew:
// the days, the spans and the search show every other day. Reading that day itself still fails
// with its error. A day file that is a regular file but cannot be read still fails them all.
TEST_F(StoreTest, AnEntryThatIsNoFileIsPassedOverByTheListings) {
  using nimbrel::testing::EntryKind;
  ScopedTz tz("UTC");
  // The expected error goes with each kind, because a folder fails with the system's message and
  // the other two with the store's own.
  const std::pair<const EntryKind*, std::string> kinds[] = {
      {&nimbrel::testing::kFifoEntry, "not a regular file"},
      {&nimbrel::testing::kSocketEntry, "not a regular file"},
      {&nimbrel::testing::kFolderEntry, "Is a directory (os error 21)"},
  };
  for (const auto& [kind, error] : kinds) {
    SCOPED_TRACE(std::string("a ") + kind->name + " named like a day");
    // Clears the entry of the previous kind, and the new store below starts without anything
    // remembered from it.
    fs::remove_all(dir);
    auto fresh = nimbrel::Store::create(dir);
    // One good day on each side of the bad entry: a listing that stopped there, from whichever end
    // it came, would miss one of them.
    for (const char* at : {"2025-12-02T09:00:00Z", "2025-12-04T09:00:00Z"}) {
      ASSERT_TRUE(fresh->append(lt(at), 10, "a line", "en"));
      ASSERT_TRUE(fresh->create_span_with(lt(at), lt(at), std::string("Meeting ") + at, "", store::SpanSource::User,
                                          std::nullopt));
    }
    const fs::path entry = dir / "2025-12-03.jsonl";
    kind->make(entry);
    nimbrel::testing::CapturedLog log("nimbrel::store");

    auto days = fresh->list_days();
    ASSERT_TRUE(days) << days.error().describe();
    EXPECT_EQ(*days, (std::vector<store::Day>{day("2025-12-02"), day("2025-12-04")}));
    auto spans = fresh->list_spans();
    ASSERT_TRUE(spans) << spans.error().describe();
    ASSERT_EQ(spans->size(), 2u);
    // Spans come newest first, while the days above are listed oldest first.
    EXPECT_EQ(spans->at(0).title, "Meeting 2025-12-04T09:00:00Z");
    EXPECT_EQ(spans->at(1).title, "Meeting 2025-12-02T09:00:00Z");
    // Runs the paging once without a query and once with a lower-case word that must match the
    // capitalised titles.
    for (std::optional<std::string_view> query : {std::optional<std::string_view>(), std::optional<std::string_view>("meeting")}) {
      auto page = fresh->search_spans(query, std::nullopt, 1);
      ASSERT_TRUE(page) << page.error().describe();
      ASSERT_EQ(page->spans.size(), 1u);
      ASSERT_TRUE(page->next_cursor);
      // With one span per page the cursor leads from 4 December to 2 December, so the second page
      // has to cross the entry between them. It is the last page and carries no cursor.
      auto next = fresh->search_spans(query, std::string_view(*page->next_cursor), 1);
      ASSERT_TRUE(next) << next.error().describe();
      ASSERT_EQ(next->spans.size(), 1u);
      EXPECT_EQ(next->spans.front().title, "Meeting 2025-12-02T09:00:00Z");
      EXPECT_FALSE(next->next_cursor);
    }
    // The warning names the path and the kind of entry, which tells the user what to clear away.
    const std::string warning = "skipped " + entry.string() + ": a day file that is a " + kind->name;
    EXPECT_NE(log.text().find(warning), std::string::npos) << log.text();

    // The day itself.
    auto lines = fresh->load_day(day("2025-12-03"));
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().message(), error);
    // The id begins with the day, and the detail gives that day's reading error instead of an
    // empty result.
    auto detail = fresh->get_span_detail("2025-12-03T090000.000");
    ASSERT_FALSE(detail);
    EXPECT_EQ(detail.error().message(), error);

    // A day file that cannot be read fails the listings as before.
    nimbrel::testing::LeasedFile unreadable(dir / "2025-12-04.jsonl");
    // The file is still a regular one, so it is not passed over: the whole call fails, and no list
    // with the other day's span alone is given that could be taken for complete.
    auto failed = fresh->list_spans();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), nimbrel::testing::LeasedFile::kRefused);
    auto failed_search = fresh->search_spans(std::nullopt, std::nullopt, 20);
    ASSERT_FALSE(failed_search);
    EXPECT_EQ(failed_search.error().message(), nimbrel::testing::LeasedFile::kRefused);
  }
}

}  // namespace
