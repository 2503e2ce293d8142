/*
 * Checks the file that stores one agent session: a meta line followed by one JSON event per line.
 * Most tests go through a SessionLog handle on a temporary folder and compare what read() returns,
 * or the raw bytes, after creating, appending, renaming and removing. Others write damaged or
 * foreign content straight to the path to fix how reading and rewriting treat it. The rest covers
 * the session and span ids that make up the file name, and the listing of a span's sessions from
 * the folder. The order of use matters: write_meta creates the file, while append and rewrite_meta
 * need it to exist.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "agents/session_log.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace nimbrel::agents;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;
namespace fs = std::filesystem;

constexpr const char* kLogSpan = "2025-03-01T143005.042";
constexpr const char* kLogSession = "20250301T150210337";

// Puts raw text at the path without going through SessionLog, so tests can plant content that the
// class would not write itself.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  nimbrel::testing::write_file(p, text);
}

// Both optional fields are left unset, which the round trip expects to be written as null and read
// back as unset.
Meta sample_meta() {
  return Meta{"claude", "Notes", NameSource::Auto, std::nullopt, "/home/u/work", "Summarise", std::nullopt};
}

class SessionLogTest : public ::testing::Test {
 protected:
  TempDir tmp;
  // Members are initialised in the order declared, so tmp must stay above dir, and dir above log.
  fs::path dir = tmp.path() / "agents";
  SessionLog log{dir, kLogSpan, kLogSession};
};

TEST_F(SessionLogTest, NamesTheFileBySpanAndSession) {
  EXPECT_EQ(log.path(), dir / "2025-03-01T143005.042.20250301T150210337.agent.jsonl");
  EXPECT_FALSE(fs::exists(dir));  // making the handle touches nothing
}

TEST_F(SessionLogTest, MetaAndEventsRoundTrip) {
  // A log that doesn't exist reads as an empty one, not as an error.
  auto empty = log.read();
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->meta);
  EXPECT_TRUE(empty->events.empty());
  // append opens only an existing file, so an event cannot start a log that lacks its meta line.
  EXPECT_EQ(log.append(Json{{"type", "x"}}).error().message(), "append " + log.path().string());
  EXPECT_FALSE(fs::exists(log.path()));

  ASSERT_TRUE(log.write_meta(sample_meta()));
  // The whole line is compared, key order included, with "type" last and unset fields written as
  // null.
  EXPECT_EQ(read_file(log.path()),
            R"({"agent_id":"claude","name":"Notes","name_source":"auto","template_id":null,"cwd":"/home/u/work",)"
            R"("prompt":"Summarise","acp_session_id":null,"type":"meta"})"
            "\n");
  // Creation is exclusive: a second write_meta fails instead of overwriting a log that may already
  // hold events.
  EXPECT_EQ(log.write_meta(sample_meta()).error().message(), "create " + log.path().string());
  ASSERT_TRUE(log.append(Json::parse(R"({"type":"message_chunk","text":"é","at":"t"})")));
  auto back = log.read();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->meta, sample_meta());
  ASSERT_EQ(back->events.size(), 1u);
  // The key order survives the round trip, and é is kept as it is rather than turned into an
  // escape.
  EXPECT_EQ(back->events[0].dump(), R"({"type":"message_chunk","text":"é","at":"t"})");

  ASSERT_TRUE(log.remove());
  EXPECT_FALSE(fs::exists(log.path()));
  // Removing a log that is already gone counts as success.
  EXPECT_TRUE(log.remove());
}

TEST_F(SessionLogTest, LogsAndTheirFolderAreTheUsersAlone) {
  ASSERT_TRUE(log.write_meta(sample_meta()));
  EXPECT_EQ(nimbrel::testing::file_mode(dir), 0700u);
  EXPECT_EQ(nimbrel::testing::file_mode(log.path()), 0600u);
  // The rewrite goes through a temporary file that takes the log's place, so the new file needs
  // the same narrow mode as the old one.
  ASSERT_TRUE(log.rewrite_meta(sample_meta()));
  EXPECT_EQ(nimbrel::testing::file_mode(log.path()), 0600u);
}

// Only agent_id and cwd are required. A missing name or prompt reads as empty and a missing
// name_source as User, while a name of the wrong type or an unknown name_source makes the whole
// meta line unusable.
TEST_F(SessionLogTest, MetaLinesReadWithTheirDefaults) {
  struct Case {
    const char* line;
    std::optional<Meta> meta;
  } cases[] = {
      {R"({"agent_id":"a","cwd":"/c","type":"meta"})", Meta{"a", "", NameSource::User, {}, "/c", "", {}}},
      {R"({"agent_id":"a","cwd":"/c","template_id":"t","acp_session_id":"s","name_source":"template","type":"meta"})",
       Meta{"a", "", NameSource::Template, "t", "/c", "", "s"}},
      {R"({"cwd":"/c","type":"meta"})", std::nullopt},
      {R"({"agent_id":"a","type":"meta"})", std::nullopt},
      {R"({"agent_id":"a","cwd":"/c","name":5,"type":"meta"})", std::nullopt},
      {R"({"agent_id":"a","cwd":"/c","name_source":"robot","type":"meta"})", std::nullopt},
  };
  for (const auto& c : cases) {
    write(log.path(), std::string(c.line) + "\n{\"type\":\"plan\",\"entries\":[]}\n");
    auto back = log.read();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->meta, c.meta) << c.line;
    // Holds for the unusable meta lines too: they are dropped, not handed on as events, so the
    // plan line alone is counted.
    EXPECT_EQ(back->events.size(), 1u) << "a meta line is never an event: " << c.line;
  }
}

TEST_F(SessionLogTest, DamagedLinesAreSkippedAndKeptByteForByte) {
  // A torn multi-byte tail (a crash during an append), a line of bad UTF-8, garbage, a blank
  // line, carriage returns and a later meta line.
  std::string torn = "{\"type\":\"message_chunk\",\"text\":\"caf\xC3";
  // Eight lines in all, of which two are readable meta lines and one is an event; the other five
  // must be skipped without stopping the read. The object with trailing text shows that a line
  // must be JSON to its end.
  std::string text = std::string(R"({"agent_id":"a","cwd":"/c","type":"meta"})") + "\r\n" +
                     R"({"type":"user_message","text":"one"})" + "\r\n" + "\n" + "not json\n" +
                     R"({"a":1} trailing)" + "\n" + "\"\xFF\"\n" + R"({"agent_id":"b","cwd":"/d","type":"meta"})" +
                     "\n" + torn;
  write(log.path(), text);
  auto back = log.read();
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->meta);
  EXPECT_EQ(back->meta->agent_id, "b");  // the last meta line decides
  ASSERT_EQ(back->events.size(), 1u);
  EXPECT_EQ(back->events[0]["text"], "one");

  Meta renamed{"a", "Renamed", NameSource::User, {}, "/c", "", {}};
  ASSERT_TRUE(log.rewrite_meta(renamed));
  // The first meta line is replaced and the later one stays where it was. The unreadable lines are
  // carried over as they are, a carriage return before a newline is dropped, and the torn tail
  // gains the newline it lacked.
  std::string expected = to_json(renamed).dump() + "\n" + R"({"type":"user_message","text":"one"})" + "\n\nnot json\n" +
                         R"({"a":1} trailing)" + "\n" + "\"\xFF\"\n" + R"({"agent_id":"b","cwd":"/d","type":"meta"})" +
                         "\n" + torn + "\n";
  EXPECT_EQ(read_file(log.path()), expected);
  EXPECT_FALSE(fs::exists(log.path().string() + ".tmp"));

  // An append after the torn tail stands on a line of its own and is read back.
  write(log.path(), std::string(R"({"agent_id":"a","cwd":"/c","type":"meta"})") + "\n" + torn);
  // Written straight after the torn tail, the event would become part of that broken line and be
  // lost with it, so the append has to end that line first.
  ASSERT_TRUE(log.append(Json{{"type", "user_message"}, {"text", "after"}}));
  back = log.read();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->events.size(), 1u);
  EXPECT_EQ(back->events[0]["text"], "after");
}

TEST_F(SessionLogTest, RewriteNeedsAMetaLine) {
  EXPECT_EQ(log.rewrite_meta(sample_meta()).error().message(), "read " + log.path().string());
  write(log.path(), "{\"type\":\"plan\",\"entries\":[]}\n");
  EXPECT_EQ(log.rewrite_meta(sample_meta()).error().message(), "log has no meta line: " + log.path().string());
  // A refused rewrite must leave the file's content as it was.
  EXPECT_EQ(read_file(log.path()), "{\"type\":\"plan\",\"entries\":[]}\n");
  // Where the temporary file cannot be written, the log stays as it was.
  ASSERT_TRUE(log.remove());
  ASSERT_TRUE(log.write_meta(sample_meta()));
  // A directory under the temporary file's name keeps it from being opened for writing.
  fs::create_directory(log.path().string() + ".tmp");
  EXPECT_EQ(log.rewrite_meta(Meta{}).error().message(), "replace " + log.path().string());
  EXPECT_EQ(log.read()->meta, sample_meta());
}

// A FIFO or a link to a device in a log's place fails every operation at once (no wait for a
// writer, no read without end), and nothing is written into it.
TEST_F(SessionLogTest, WhatIsNoRegularFileFailsAtOnce) {
  // Each maker puts its object at the given path, which must be free at that moment.
  const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  const std::string path = log.path().string();
  fs::create_directories(dir);
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    make(log.path());
    auto contents = log.read();
    ASSERT_FALSE(contents);
    // read() returns the bare cause, while append and rewrite_meta below put their own step and
    // the path in front of it.
    EXPECT_EQ(contents.error().chain(), std::vector<std::string>{"not a regular file"});
    auto appended = log.append(Json{{"type", "message_chunk"}, {"text", "into the pipe?"}});
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().chain(), (std::vector<std::string>{"append " + path, "not a regular file"}));
    auto rewritten = log.rewrite_meta(sample_meta());
    ASSERT_FALSE(rewritten);
    EXPECT_EQ(rewritten.error().chain(), (std::vector<std::string>{"read " + path, "not a regular file"}));
    if (std::string_view(name) == "FIFO") {
      // O_NONBLOCK lets the read end open at once although the FIFO has no writer.
      int fd = ::open(log.path().c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      char byte = 0;
      // With no writer the read gives 0, or -1 on an error; a positive count would mean that a
      // byte had arrived.
      EXPECT_LE(::read(fd, &byte, 1), 0) << "something was written into the FIFO";
      ::close(fd);
    }
    // Frees the path for the next kind, whose maker would otherwise fail because the name is
    // taken.
    ASSERT_TRUE(log.remove());
  }
}

// A rewrite reads the file and then replaces it, so an append landing between the two would vanish
// with the old file. The two operations must exclude each other even though they run on separate
// handles.
TEST_F(SessionLogTest, ARenameRacingWithAppendsLosesNoLine) {
  ASSERT_TRUE(log.write_meta(sample_meta()));
  constexpr int kLines = 400;
  std::atomic<bool> done{false};
  std::thread appender([&] {
    // A copy of the handle, as the session task holds one.
    SessionLog mine = log;
    for (int i = 0; i < kLines; ++i) ASSERT_TRUE(mine.append(Json{{"type", "message_chunk"}, {"text", std::to_string(i)}}));
    done = true;
  });
  int renames = 0;
  // Runs until the appender is done and at least 50 renames were made, so a fast appender cannot
  // leave the rename side almost untested.
  while (!done || renames < 50) {
    Meta m = sample_meta();
    // The counter moves on after its value is used, so the last name written is one below the
    // final count: after 50 renames it is "name 49".
    m.name = "name " + std::to_string(renames++);
    ASSERT_TRUE(log.rewrite_meta(m));
  }
  appender.join();
  auto back = log.read();
  ASSERT_TRUE(back);
  // An assertion, because the loop below indexes the events up to kLines.
  ASSERT_EQ(back->events.size(), static_cast<std::size_t>(kLines));
  for (int i = 0; i < kLines; ++i) EXPECT_EQ(back->events[i]["text"], std::to_string(i));
  EXPECT_EQ(back->meta->name, "name " + std::to_string(renames - 1));
}

TEST(SessionIds, FormAndChecks) {
  using namespace std::chrono;
  nimbrel::LocalTime t{nimbrel::SysNanos{seconds{1'740'841'330} + milliseconds{337}}, hours{1}};
  // The instant is 15:02:10.337 UTC on 1 March 2025; the one-hour offset makes it 16:02:10.337,
  // and the id is written in that local time.
  EXPECT_EQ(session_id_at(t), "20250301T160210337");
  EXPECT_TRUE(is_session_id(mint_session_id()));
  struct Case {
    const char* span;
    const char* session;
    const char* error;  // "" for none
  } cases[] = {
      {kLogSpan, kLogSession, ""},
      {"2025-03-01T143005.042x", kLogSession, "invalid id: 2025-03-01T143005.042x"},
      {"../../etc/passwd", kLogSession, "invalid id: ../../etc/passwd"},
      {"2025-02-30T143005.042", kLogSession, "invalid id: 2025-02-30T143005.042"},
      {"2025-03-01T246005.042", kLogSession, "invalid id: 2025-03-01T246005.042"},
      {kLogSpan, "20250301T15021033", "invalid id: 20250301T15021033"},
      {kLogSpan, "20250301T150210337/", "invalid id: 20250301T150210337/"},
      {kLogSpan, "2025030lT150210337", "invalid id: 2025030lT150210337"},
      {kLogSpan, "", "invalid id: "},
  };
  // Form alone is not enough for a span: 30 February and hour 24 have the right digits but name no
  // real time. The session rows cover a missing digit, a trailing slash, a letter l in place of a
  // 1, and an empty id.
  for (const auto& c : cases) {
    auto r = check_ids(c.span, c.session);
    EXPECT_EQ(r ? std::string() : r.error().message(), c.error) << c.span << " " << c.session;
  }
}

TEST(SessionsForSpan, ListsTheSpansLogsAndMovesTheOlderForm) {
  TempDir tmp;
  fs::path dir = tmp.path() / "agents";
  EXPECT_TRUE(sessions_for_span(dir, kLogSpan).empty());  // no folder yet
  fs::create_directories(dir);
  // Two of these six names belong to the span. "042" followed by another digit shows that the span
  // must end at a dot, not merely match as a prefix.
  for (const char* name : {"2025-03-01T143005.042.20250301T150210337.agent.jsonl",
                           "2025-03-01T143005.042.20250301T090000000.agent.jsonl",
                           "2025-03-01T143005.0421.20250301T090000000.agent.jsonl",  // another span
                           "2025-03-01T143005.042..agent.jsonl",                      // empty id
                           "2025-03-01T143005.042.20250301T100000000.jsonl",          // other suffix
                           "2025-03-01T143005.042.agent.jsonl"})
    write(dir / name, "");
  // The ids come back in ascending order, though the later session's file was created first.
  EXPECT_EQ(sessions_for_span(dir, kLogSpan), (std::vector<std::string>{"20250301T090000000", "20250301T150210337"}));
  // A malformed span gives an empty list, not an error.
  EXPECT_TRUE(sessions_for_span(dir, "../agents/x").empty());

  // The older single-file form moves when the span has no current-form log, under an id made
  // from its modification time.
  const char* other = "2025-03-02T080000.000";
  write(dir / "2025-03-02T080000.000.jsonl", "{}\n");
  using namespace std::chrono;
  // The file clock may count from another epoch than the system clock, hence the cast. The 5
  // milliseconds are there because the id carries milliseconds: in UTC it would be
  // 20250302T080000005.
  auto mtime = clock_cast<file_clock>(sys_seconds{seconds{1'740'902'400}} + milliseconds{5});
  // Set after the write, which would otherwise leave the current time on the file.
  fs::last_write_time(dir / "2025-03-02T080000.000.jsonl", mtime);
  auto ids = sessions_for_span(dir, other);
  ASSERT_EQ(ids.size(), 1u);
  // Built through the same local-time conversion, so the check holds in whatever time zone the
  // test runs.
  EXPECT_EQ(ids[0], session_id_at(nimbrel::LocalTime::from_utc(nimbrel::SysNanos{seconds{1'740'902'400} + milliseconds{5}})));
  EXPECT_FALSE(fs::exists(dir / "2025-03-02T080000.000.jsonl"));

  // With a current-form log present, the older file stays and is not listed.
  write(dir / "2025-03-01T143005.042.jsonl", "{}\n");
  // Still the two sessions found earlier: the older file adds no third.
  EXPECT_EQ(sessions_for_span(dir, kLogSpan).size(), 2u);
  EXPECT_TRUE(fs::exists(dir / "2025-03-01T143005.042.jsonl"));
}

}  // namespace
