/*
 * Runs transcript, span and storage commands by name through the dispatcher against a real store
 * in a temporary folder, and compares each answer, as exact JSON text or as the failure's message,
 * with the expected one. The fixture fills a fresh store before each test. The two table tests
 * then run their cases in order on that one store, so a case sees what the earlier ones saved or
 * removed, and moving or dropping a case changes later answers. The last two tests check failures
 * coming from the file system and moving the whole folder.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/special_files.hpp"

using nlohmann::json;

namespace {

// A store with two days of lines, in Prague time.
class StoreCommands : public nimbrel::testing::CommandFixture {
 protected:
  void SetUp() override {
    ::setenv("TZ", "Europe/Prague", 1);
    // The time zone has to be set before the lines go in: `add` converts each instant to local
    // time, and the expected texts carry +01:00 and local day names.
    state->store = nimbrel::Store::create(tmp.path() / "t");
    // The second argument is a length in milliseconds, which gives the span ends below: the line
    // at 09:31:00.250 lasts 800, so a span ending on it ends at 09:31:01.050.
    add("2025-03-14T09:30:15+01:00", 1200, "hello", "en");
    add("2025-03-14T09:31:00.250+01:00", 800, "second", "en");
    add("2025-03-14T10:00:00+01:00", 500, "third", "en");
    add("2025-03-14T10:05:00+01:00", 500, "fourth", "en");
    // The only line of the second day, so purging that day removes exactly one line and takes the
    // day off the list.
    add("2025-03-15T12:00:00+01:00", 100, "next day", "de");
  }

  // A failed ASSERT leaves only this helper, so `SetUp` goes on to its next line; GoogleTest then
  // skips the test body because `SetUp` had a fatal failure.
  void add(const std::string& t, std::uint64_t d, const std::string& text, const std::string& lang) {
    auto at = nimbrel::parse_rfc3339(t);
    ASSERT_TRUE(at);
    ASSERT_TRUE(state->store->append(at->in_local_zone(), d, text, lang));
  }
};

const std::string kLine1 = R"({"t":"2025-03-14T09:30:15+01:00","d":1200,"text":"hello","lang":"en"})";
// All four lines of the day are added with "en", yet only the first one shows `lang`; the later
// ones with the same language come back without it.
const std::string kLine2 = R"({"t":"2025-03-14T09:31:00.250+01:00","d":800,"text":"second"})";
const std::string kLine3 = R"({"t":"2025-03-14T10:00:00+01:00","d":500,"text":"third"})";

TEST_F(StoreCommands, TranscriptCommands) {
  struct Case {
    std::string name;
    json args;
    std::string answer;  // the JSON text, or the failure text prefixed with "! "
  };
  // Both minimaps count the day's four lines, which lie between 09:30 and 10:05: with 4 buckets of
  // six hours they all fall into the second, and a count of 0 gives a single bucket. The refused
  // purges must leave the store whole, since the purge after them still finds its line. That one
  // has start equal to end, 08:31:00.250Z or 09:31:00.250 in Prague, and removes 1, so both ends
  // are inclusive. The final load therefore lacks `kLine2`.
  const std::vector<Case> cases = {
      {"list_days", json::object(), R"(["2025-03-14","2025-03-15"])"},
      {"load_transcript", {{"date", "2025-03-14"}},
       "[" + kLine1 + "," + kLine2 + "," + kLine3 + R"(,{"t":"2025-03-14T10:05:00+01:00","d":500,"text":"fourth"}])"},
      {"load_transcript", {{"date", "2025-03-16"}}, "[]"},
      {"load_transcript", {{"date", "2025-02-30"}}, "! input is out of range"},
      {"load_transcript", {{"date", "14.3.2025"}}, "! input contains invalid characters"},
      {"load_minimap", {{"date", "2025-03-14"}, {"bucketCount", 4}}, "[0,4,0,0]"},
      {"load_minimap", {{"date", "2025-03-14"}, {"bucketCount", 0}}, "[4]"},
      {"load_minimap", {{"date", "2025-03-14"}, {"bucketCount", 18446744073709551615ull}},
       "! too many minimap buckets: 18446744073709551615 (at most 100000)"},
      {"load_minimap", {{"date", "2025-03"}, {"bucketCount", 4}}, "! premature end of input"},
      // An unparsable end fails before anything is removed, even with a valid start.
      {"purge_range", {{"start", "2025-03-14T00:00:00Z"}, {"end", "tomorrow"}},
       "! input contains invalid characters"},
      {"purge_range", {{"start", "2025-03-14T09:00:00+01:00"}, {"end", "yesterday"}},
       "! input contains invalid characters"},
      // Instants the program cannot represent are refused, and nothing is removed.
      {"purge_range", {{"start", "1440-08-20T00:00:00Z"}, {"end", "1440-08-30T00:00:00Z"}},
       "! input is out of range"},
      {"purge_range", {{"start", "2025-03-14T00:00:00Z"}, {"end", "9999-03-14T00:00:00Z"}},
       "! input is out of range"},
      {"purge_range", {{"start", "9999-03-14T00:00:00Z"}, {"end", "2025-03-14T00:00:00Z"}},
       "! input is out of range"},
      {"load_transcript", {{"date", "9999-12-31"}}, "! input is out of range"},
      {"purge_range", {{"start", "2025-03-14T08:31:00.250Z"}, {"end", "2025-03-14T08:31:00.250Z"}}, "1"},
      {"purge_day", {{"date", "2025-03-15"}}, "1"},
      {"purge_day", {{"date", "2025-03-15"}}, "0"},
      {"list_days", json::object(), R"(["2025-03-14"])"},
      {"load_transcript", {{"date", "2025-03-14"}},
       "[" + kLine1 + "," + kLine3 + R"(,{"t":"2025-03-14T10:05:00+01:00","d":500,"text":"fourth"}])"},
  };
  for (const auto& c : cases) {
    // The outer result must be set in every case, even for an expected failure; the inner one
    // holds either the answer or the error.
    auto r = dispatcher->call(c.name, c.args);
    ASSERT_TRUE(r) << c.name;
    std::string got = *r ? (*r)->dump() : "! " + r->error();
    EXPECT_EQ(got, c.answer) << c.name << " " << c.args.dump();
  }
}

TEST_F(StoreCommands, SpanCommands) {
  // The id is the local start time without colons and with milliseconds: 09:30:15 gives
  // 093015.000. It stays the same when `prepend_to_span` moves the start to 09:31:00.250.
  const std::string id = "2025-03-14T093015.000";
  struct Case {
    std::string name;
    json args;
    std::string answer;  // JSON text with created_at blanked, or "! " and the failure text
  };
  // The first span is deleted before `open_span` starts at the same line, so the same id is used
  // again. While open, that span ends with the day's last line, 10:05:00 plus 500 ms; `close_span`
  // brings the end back to 09:31:01.050. Deleting an id that is gone or malformed still answers
  // null.
  const std::vector<Case> cases = {
      {"list_spans", json::object(), "[]"},
      {"get_span", {{"id", id}}, "null"},
      // The start given in UTC finds the line written with the local offset.
      {"save_span", {{"start", "2025-03-14T08:30:15Z"}, {"end", "2025-03-14T09:31:00.250+01:00"}, {"title", "Standup"}},
       R"({"id":"2025-03-14T093015.000","title":"Standup","ts_start":"2025-03-14T09:30:15+01:00",)"
       R"("ts_end":"2025-03-14T09:31:01.050+01:00","created_at":"-","notes":"","open":false})"},
      {"get_span", {{"id", id}},
       R"({"span":{"id":"2025-03-14T093015.000","title":"Standup","ts_start":"2025-03-14T09:30:15+01:00",)"
       R"("ts_end":"2025-03-14T09:31:01.050+01:00","created_at":"-","notes":"","open":false},)"
       R"("lines":[)" + kLine1 + "," + kLine2 + "]}"},
      {"edit_span", {{"id", id}, {"title", "Daily"}, {"notes", "agenda"}},
       R"({"id":"2025-03-14T093015.000","title":"Daily","ts_start":"2025-03-14T09:30:15+01:00",)"
       R"("ts_end":"2025-03-14T09:31:01.050+01:00","created_at":"-","notes":"agenda","open":false})"},
      // Without notes the notes are cleared.
      {"edit_span", {{"id", id}, {"title", "Daily"}},
       R"({"id":"2025-03-14T093015.000","title":"Daily","ts_start":"2025-03-14T09:30:15+01:00",)"
       R"("ts_end":"2025-03-14T09:31:01.050+01:00","created_at":"-","notes":"","open":false})"},
      {"append_to_span", {{"id", id}, {"end", "2025-03-14T10:00:00+01:00"}},
       R"({"id":"2025-03-14T093015.000","title":"Daily","ts_start":"2025-03-14T09:30:15+01:00",)"
       R"("ts_end":"2025-03-14T10:00:00.500+01:00","created_at":"-","notes":"","open":false})"},
      {"prepend_to_span", {{"id", id}, {"start", "2025-03-14T09:31:00.250+01:00"}},
       R"({"id":"2025-03-14T093015.000","title":"Daily","ts_start":"2025-03-14T09:31:00.250+01:00",)"
       R"("ts_end":"2025-03-14T10:00:00.500+01:00","created_at":"-","notes":"","open":false})"},
      {"append_to_span", {{"id", id}, {"end", "2025-03-14T10:00:00"}}, "! premature end of input"},
      {"delete_span", {{"id", id}}, "null"},
      {"delete_span", {{"id", id}}, "null"},
      {"delete_span", {{"id", "not a span id"}}, "null"},
      // A calendar span: source and event id come back.
      {"save_span",
       {{"start", "2025-03-14T10:05:00+01:00"}, {"end", "2025-03-14T10:05:00+01:00"}, {"title", "Review"},
        {"notes", nullptr}, {"eventId", "google:abc"}},
       R"({"id":"2025-03-14T100500.000","title":"Review","ts_start":"2025-03-14T10:05:00+01:00",)"
       R"("ts_end":"2025-03-14T10:05:00.500+01:00","created_at":"-","notes":"","open":false,)"
       R"("source":"calendar","event_id":"google:abc"})"},
      {"open_span", {{"start", "2025-03-14T09:30:15+01:00"}, {"title", "Open one"}},
       R"({"id":"2025-03-14T093015.000","title":"Open one","ts_start":"2025-03-14T09:30:15+01:00",)"
       R"("ts_end":"2025-03-14T10:05:00.500+01:00","created_at":"-","notes":"","open":true})"},
      {"close_span", {{"id", id}, {"end", "2025-03-14T09:31:00.250+01:00"}},
       R"({"id":"2025-03-14T093015.000","title":"Open one","ts_start":"2025-03-14T09:30:15+01:00",)"
       R"("ts_end":"2025-03-14T09:31:01.050+01:00","created_at":"-","notes":"","open":false})"},
      {"list_spans", json::object(),
       R"([{"id":"2025-03-14T100500.000","title":"Review","ts_start":"2025-03-14T10:05:00+01:00",)"
       R"("ts_end":"2025-03-14T10:05:00.500+01:00","created_at":"-","notes":"","open":false,)"
       R"("source":"calendar","event_id":"google:abc"},)"
       R"({"id":"2025-03-14T093015.000","title":"Open one","ts_start":"2025-03-14T09:30:15+01:00",)"
       R"("ts_end":"2025-03-14T09:31:01.050+01:00","created_at":"-","notes":"","open":false}])"},
  };
  for (const auto& c : cases) {
    auto r = dispatcher->call(c.name, c.args);
    ASSERT_TRUE(r) << c.name;
    std::string got;
    // The error has to be handled first, because the later branches read the answer's JSON, which
    // a failure does not have. `ordered` is a copy, so blanking it leaves the result untouched.
    if (!*r) {
      got = "! " + r->error();
    } else if (auto ordered = (*r)->json(); ordered.is_array()) {
      // Blank the creation times in place, keeping key order.
      for (auto& s : ordered) s["created_at"] = "-";
      got = ordered.dump();
    } else if (ordered.is_object() && ordered.contains("span")) {
      // `get_span` nests the span beside its lines, so the creation time sits one level deeper
      // here.
      ordered["span"]["created_at"] = "-";
      got = ordered.dump();
    } else if (ordered.is_object()) {
      // A missing `created_at` would be added as the last key by this assignment, and the
      // comparison would still fail because the expected text has it before `notes`.
      ordered["created_at"] = "-";
      got = ordered.dump();
    } else {
      // Reached by a plain null, the answer for an unknown span and for a deletion.
      got = (*r)->dump();
    }
    EXPECT_EQ(got, c.answer) << c.name << " " << c.args.dump();
  }
}

TEST_F(StoreCommands, StoreFailuresPassThroughAsTheirMessage) {
  // No line starts at 09:00:00, and a span's start must match a line; the end, 10:00:00, does
  // match one.
  auto text = failure("save_span", {{"start", "2025-03-14T09:00:00+01:00"}, {"end", "2025-03-14T10:00:00+01:00"}, {"title", "x"}});
  EXPECT_TRUE(text.starts_with("no transcript line at ")) << text;
  // A day file that cannot be read fails the listing with the system's text; one that is a
  // folder is passed over by the listing, and reading its day fails with the system's text.
  std::filesystem::create_directories(tmp.path() / "t" / "2025-03-16.jsonl");
  EXPECT_EQ(failure("load_transcript", {{"date", "2025-03-16"}}), "Is a directory (os error 21)");
  // Noon UTC is 13:00 in Prague, still the 17th, so the line lands in the day file that is made
  // unreadable next.
  ASSERT_TRUE(state->store->append(nimbrel::parse_rfc3339("2025-03-17T12:00:00Z")->in_local_zone(), 10, "a line",
                                   std::nullopt));
  nimbrel::testing::LeasedFile unreadable(tmp.path() / "t" / "2025-03-17.jsonl");
  // The save above failed, so no span exists; the listing fails all the same because it reads the
  // day files.
  EXPECT_EQ(failure("list_spans"), nimbrel::testing::LeasedFile::kRefused);
}

TEST_F(StoreCommands, StorageCommands) {
  ::setenv("HOME", tmp.path().c_str(), 1);
  // HOME is the temporary folder here, which is why the store's folder is displayed as `~/t`.
  EXPECT_EQ(ok_text("get_storage_info"),
            json({{"dir", (tmp.path() / "t").string()}, {"display", "~/t"}}).dump());
  EXPECT_EQ(failure("move_storage_dir", {{"dir", "meetings"}}), "not an absolute path: meetings");
  // The trailing slash does not make it another folder: the current one is still recognised and
  // refused.
  EXPECT_EQ(failure("move_storage_dir", {{"dir", (tmp.path() / "t/").string()}}),
            "that's already the transcripts folder");
  // Neither `moved` nor `here` exists yet, so the command has to create the parent as well.
  auto target = tmp.path() / "moved" / "here";
  EXPECT_EQ(ok_text("move_storage_dir", {{"dir", target.string()}}),
            R"({"dir":")" + target.string() + R"(","display":"~/moved/here"})");
  // A move has to reach three places: the saved setting, the open store and the day files on disk.
  // The listing at the end shows that commands go on working from the new folder without reopening
  // anything.
  EXPECT_EQ(state->config.get().transcripts_dir, target.string());
  EXPECT_EQ(state->store->dir(), target);
  EXPECT_TRUE(std::filesystem::exists(target / "2025-03-14.jsonl"));
  EXPECT_EQ(json::parse(ok_text("list_days")), json({"2025-03-14", "2025-03-15"}));
}

}  // namespace
