// The agent session commands that read the logs and steer live sessions, and the commands on
// the files agents wrote, through the dispatcher.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "agents/publish.hpp"
#include "agents/session_log.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/fake_agents.hpp"

using nlohmann::json;
using nimbrel::testing::fake_live_session;
using nimbrel::testing::read_file;
using nimbrel::testing::write_file;
namespace ag = nimbrel::agents;
namespace fs = std::filesystem;

namespace {

// Sends agent commands through the dispatcher by name with JSON arguments and checks the reply or
// the error. A session can be known from two sides: a log file under the agents folder of
// state->app_dir, and a live handle in state->agents. The tests set up either or both, then check
// how a command merges them or which of them it changes. The receiving end of a fake session's
// command channel stays with the test, which reads there what a command sent. The last tests act
// on files in a temporary folder, with the app fixture recording what was opened or revealed.
constexpr const char* kSpan = "2025-03-01T143005.042";
// Only the set-up makes a session ended or running: these tests insert live handles under kRunning
// alone, so kEnded is known at most by its log.
constexpr const char* kEnded = "20250301T150000000";
constexpr const char* kRunning = "20250301T160000000";

class AgentSessionCommands : public nimbrel::testing::CommandFixture {
 protected:
  // Builds a fresh SessionLog on each call, as app_dir, span and session are all it needs to find
  // the file. It reads app_dir at the time of the call, so a test that clears app_dir can no
  // longer reach its files this way.
  ag::SessionLog log(const std::string& session, const std::string& span = kSpan) {
    return ag::SessionLog(state->app_dir / "agents", span, session);
  }
  // An ASSERT here ends this helper and not the test, which goes on with a partial log but is
  // still marked as failed.
  void write_log(const std::string& session, const ag::Meta& meta, const std::vector<std::string>& events = {}) {
    ASSERT_TRUE(log(session).write_meta(meta));
    for (const auto& e : events) ASSERT_TRUE(log(session).append(ag::Json::parse(e)));
  }
  // The name source is Auto, so a rename by the user shows as a change to User. acp is set just
  // for the session whose reply says that it can be resumed.
  static ag::Meta meta(std::string name, std::optional<std::string> acp = std::nullopt) {
    return ag::Meta{"codex", std::move(name), ag::NameSource::Auto, std::nullopt, "/work", "do it", std::move(acp)};
  }
};

TEST_F(AgentSessionCommands, SessionsOfASpanFromLogsAndLiveEntries) {
  // Both events end up in outputs, in log order: the edit through its locations, the write through
  // its path.
  write_log(kEnded, meta("Notes", "acp-1"),
            {R"({"type":"tool_call","id":"e","title":"Edit","kind":"edit","status":"completed","locations":["/w/a.md"],"at":"x"})",
             R"({"type":"write_file","path":"/w/b.md","at":"y"})"});
  // No log is written for this session, so its empty name and outputs show what a live entry gives
  // by itself.
  auto running = fake_live_session(kSpan, kRunning, "gemini", ag::SessionState::Running);
  running.handle.queue->set({"next", "after"});
  state->agents->insert(std::move(running.handle));

  EXPECT_EQ(ok_text("agent_sessions", {{"spanId", kSpan}}),
            R"([{"id":"20250301T150000000","name":"Notes","status":"dead","outputs":["/w/a.md","/w/b.md"]},)"
            R"({"id":"20250301T160000000","name":"","status":"running","outputs":[]}])");
  EXPECT_EQ(ok_text("agent_sessions", {{"spanId", "2025-03-02T080000.000"}}), "[]");
  // A malformed span id gives an empty list here, while agent_session below refuses a malformed
  // session id.
  EXPECT_EQ(ok_text("agent_sessions", {{"spanId", "../x"}}), "[]");
  // A span without sessions is left out of the object instead of getting an empty entry, so asking
  // for that one alone gives {}.
  EXPECT_EQ(ok_text("agent_span_summaries", {{"spanIds", {"2025-03-02T080000.000", kSpan}}}),
            R"({"2025-03-01T143005.042":{"sessions":[)"
            R"({"id":"20250301T150000000","name":"Notes","status":"dead","outputs":["/w/a.md","/w/b.md"]},)"
            R"({"id":"20250301T160000000","name":"","status":"running","outputs":[]}]}})");
  EXPECT_EQ(ok_text("agent_span_summaries", {{"spanIds", {"2025-03-02T080000.000"}}}), "{}");

  // An ended session, whole.
  EXPECT_EQ(ok_text("agent_session", {{"spanId", kSpan}, {"sessionId", kEnded}}),
            R"({"status":"dead","agent_id":"codex","name":"Notes","events":[)"
            R"({"type":"tool_call","id":"e","title":"Edit","kind":"edit","status":"completed","locations":["/w/a.md"],"at":"x"},)"
            R"({"type":"write_file","path":"/w/b.md","at":"y"}],"queue":[],"can_resume":true,"cwd":"/work"})");
  // A live session whose log is not written yet.
  EXPECT_EQ(ok_text("agent_session", {{"spanId", kSpan}, {"sessionId", kRunning}}),
            R"({"status":"running","agent_id":"gemini","name":"","events":[],"queue":["next","after"],)"
            R"("can_resume":false,"cwd":null})");
  // Events without a meta line, and nothing at all.
  const char* orphan = "20250301T170000000";
  fs::create_directories(log(orphan).path().parent_path());
  // Written directly, because write_log would put a meta line first.
  write_file(log(orphan).path(), R"({"type":"message_chunk","text":"hi","at":"z"})" "\n");
  EXPECT_EQ(ok_text("agent_session", {{"spanId", kSpan}, {"sessionId", orphan}}),
            R"({"status":"dead","agent_id":null,"name":"","events":[{"type":"message_chunk","text":"hi","at":"z"}],)"
            R"("queue":[],"can_resume":false,"cwd":null})");
  // Well formed but neither logged nor live, which gets a different error from the malformed id on
  // the next line.
  EXPECT_EQ(failure("agent_session", {{"spanId", kSpan}, {"sessionId", "20250301T180000000"}}), "no such agent session");
  EXPECT_EQ(failure("agent_session", {{"spanId", kSpan}, {"sessionId", "../../config"}}), "invalid id: ../../config");
  // A log that cannot be read: a summary without name or outputs, a session read that fails.
  fs::remove(log(kEnded).path());
  // A folder in the log's place makes the read fail whoever runs the test; taking away permissions
  // would not stop root.
  fs::create_directories(log(kEnded).path() / "x");
  EXPECT_EQ(json::parse(ok_text("agent_sessions", {{"spanId", kSpan}}))[0],
            json::parse(R"({"id":"20250301T150000000","name":"","status":"dead","outputs":[]})"));
  EXPECT_NE(failure("agent_session", {{"spanId", kSpan}, {"sessionId", kEnded}}).find("Is a directory"),
            std::string::npos);

  // Comes last, since the fixture builds its log paths from app_dir.
  state->app_dir.clear();
  EXPECT_EQ(failure("agent_sessions", {{"spanId", kSpan}}), "resolve app data dir");
  EXPECT_EQ(failure("agent_span_summaries", {{"spanIds", {kSpan}}}), "resolve app data dir");
}

TEST_F(AgentSessionCommands, PromptCancelAndStopReachOnlyLiveSessions) {
  auto live = fake_live_session(kSpan, kRunning);
  // The handle moves into the registry while live keeps commands, so what the dispatcher sends can
  // be read below.
  state->agents->insert(std::move(live.handle));
  // Text passes through untouched: the spaces around the word stay, and an empty prompt is sent as
  // well.
  EXPECT_EQ(ok_text("agent_prompt", {{"spanId", kSpan}, {"sessionId", kRunning}, {"text", " go "}}), "null");
  EXPECT_EQ(ok_text("agent_prompt", {{"spanId", kSpan}, {"sessionId", kRunning}, {"text", ""}}), "null");
  EXPECT_EQ(ok_text("agent_cancel", {{"spanId", kSpan}, {"sessionId", kRunning}}), "null");
  // Commands come out in the order they were sent. The three reads also empty the channel, so the
  // loop below can fill it with exactly kCommandCapacity prompts and the one after that is the
  // first refused.
  auto first = live.commands.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, ag::SessionCmd::Kind::Prompt);
  EXPECT_EQ(first->text, " go ");
  EXPECT_EQ(live.commands.try_recv()->text, "");
  EXPECT_EQ(live.commands.try_recv()->kind, ag::SessionCmd::Kind::Cancel);
  // A full channel refuses a prompt.
  for (std::size_t i = 0; i < ag::kCommandCapacity; ++i)
    ASSERT_EQ(ok_text("agent_prompt", {{"spanId", kSpan}, {"sessionId", kRunning}, {"text", "p"}}), "null");
  // A full channel and a missing session give the same error, so a caller cannot tell them apart
  // by the text.
  EXPECT_EQ(failure("agent_prompt", {{"spanId", kSpan}, {"sessionId", kRunning}, {"text", "p"}}),
            "no live agent session");
  // Sessions that are not live.
  EXPECT_EQ(failure("agent_prompt", {{"spanId", kSpan}, {"sessionId", kEnded}, {"text", "p"}}), "no live agent session");
  // Cancel and stop succeed when there is nothing to act on, unlike a prompt, whose text would be
  // lost.
  EXPECT_EQ(ok_text("agent_cancel", {{"spanId", kSpan}, {"sessionId", kEnded}}), "null");
  EXPECT_EQ(ok_text("agent_stop", {{"spanId", kSpan}, {"sessionId", kEnded}}), "null");
}

TEST_F(AgentSessionCommands, RenameStoresTheTrimmedNameAsTheUsers) {
  // Both ids are bad too, yet the error is about the name, so the name is checked first. The
  // ideographic space U+3000 counts as blank.
  EXPECT_EQ(failure("agent_rename", {{"spanId", "bad"}, {"sessionId", "bad"}, {"name", " \t\u3000"}}),
            "session name cannot be empty");
  // Live but without a meta line yet.
  auto live = fake_live_session(kSpan, kRunning);
  state->agents->insert(std::move(live.handle));
  // Being live is not enough: the name is kept in the log's meta line, and there is none yet.
  EXPECT_EQ(failure("agent_rename", {{"spanId", kSpan}, {"sessionId", kRunning}, {"name", "X"}}),
            "no such agent session");
  write_log(kRunning, meta("Old"), {R"({"type":"user_message","text":"hi","at":"a"})"});
  EXPECT_EQ(ok_text("agent_rename", {{"spanId", kSpan}, {"sessionId", kRunning}, {"name", "  New name "}}), "null");
  auto read = log(kRunning).read();
  ASSERT_TRUE(read && read->meta);
  EXPECT_EQ(read->meta->name, "New name");
  EXPECT_EQ(read->meta->name_source, ag::NameSource::User);
  // The logged message survives the change of the meta line.
  EXPECT_EQ(read->events.size(), 1u);
  // The registry answers with the new name as well, not the log alone.
  EXPECT_EQ(state->agents->live_sessions_for_span(kSpan)[0].name, "New name");
  EXPECT_TRUE(app->events().empty());
}

TEST_F(AgentSessionCommands, DeleteStopsForgetsAndRemovesTheLog) {
  auto live = fake_live_session(kSpan, kRunning);
  // Taken before the handle moves away. Delete drops the registry entry, and this shared signal
  // still shows afterwards that the session was told to stop.
  auto signal = live.handle.signal;
  state->agents->insert(std::move(live.handle));
  write_log(kRunning, meta("Running"));
  write_log(kEnded, meta("Ended"));
  EXPECT_EQ(ok_text("agent_delete", {{"spanId", kSpan}, {"sessionId", kRunning}}), "null");
  EXPECT_TRUE(signal->stop);
  EXPECT_FALSE(state->agents->live_status(kSpan, kRunning));
  EXPECT_FALSE(fs::exists(log(kRunning).path()));
  // The ended session of the same span is still listed, so delete touches one session and not its
  // span.
  EXPECT_EQ(json::parse(ok_text("agent_sessions", {{"spanId", kSpan}})).size(), 1u);
  // Neither live nor logged.
  EXPECT_EQ(ok_text("agent_delete", {{"spanId", kSpan}, {"sessionId", kRunning}}), "null");
  // A log that cannot be removed.
  fs::remove(log(kEnded).path());
  // fs::remove would take an empty folder, so the inner x is what makes the removal fail.
  fs::create_directories(log(kEnded).path() / "x");
  EXPECT_EQ(failure("agent_delete", {{"spanId", kSpan}, {"sessionId", kEnded}}), "delete " + log(kEnded).path().string());
}

TEST_F(AgentSessionCommands, OpeningRevealsExecutablesAndRefusesWhatIsNoFileOrFolder) {
  auto dir = tmp.path() / "out";
  fs::create_directories(dir);
  write_file(dir / "notes.md", "# notes");
  write_file(dir / "run.sh", "#!/bin/sh\necho hi\n");
  ::chmod((dir / "run.sh").c_str(), 0744);
  // The target decides that the link counts as executable, but the path revealed is the link's
  // own.
  fs::create_symlink(dir / "run.sh", dir / "link-to-script");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(ok_text("agent_open_output", {{"path", (dir / "notes.md").string()}}), "null");
  // A folder normally carries execute bits too, yet it is opened and not revealed.
  EXPECT_EQ(ok_text("agent_open_output", {{"path", dir.string()}}), "null");
  EXPECT_EQ(ok_text("agent_open_output", {{"path", (dir / "run.sh").string()}}), "null");
  EXPECT_EQ(ok_text("agent_open_output", {{"path", (dir / "link-to-script").string()}}), "null");
  EXPECT_EQ(app->opened(), (std::vector<std::string>{(dir / "notes.md").string(), dir.string()}));
  EXPECT_EQ(app->revealed(), (std::vector<std::string>{(dir / "run.sh").string(), (dir / "link-to-script").string()}));

  EXPECT_EQ(failure("agent_open_output", {{"path", (dir / "pipe").string()}}),
            "not a file or folder: " + (dir / "pipe").string());
  EXPECT_EQ(failure("agent_open_output", {{"path", (dir / "gone.md").string()}}),
            "file no longer exists: " + (dir / "gone.md").string());
  EXPECT_EQ(failure("agent_reveal_output", {{"path", (dir / "gone.md").string()}}),
            "file no longer exists: " + (dir / "gone.md").string());
  // Still the two from the start: the refused paths did not reach the opener.
  EXPECT_EQ(app->opened().size(), 2u);
  app->fail_opener("no opener");
  EXPECT_EQ(failure("agent_open_output", {{"path", (dir / "notes.md").string()}}), "no opener");
}

TEST_F(AgentSessionCommands, ReadingOutputsTakesRegularFilesUpToTheLimit) {
  auto dir = tmp.path() / "out";
  fs::create_directories(dir / "folder");
  // 2 MiB, or 2,097,152 bytes: a file of just that size is read, and one byte more is refused.
  const std::size_t limit = 2 * 1024 * 1024;
  write_file(dir / "limit.txt", std::string(limit, 'a'));
  write_file(dir / "over.txt", std::string(limit + 1, 'a'));
  write_file(dir / "empty.txt", "");
  write_file(dir / "text.md", "héllo\n");
  // 0xE9 is é in Latin-1, but in UTF-8 it opens a three-byte sequence, and the l after it cannot
  // continue one.
  write_file(dir / "latin1.txt", "h\xe9llo");
  fs::create_symlink(dir / "text.md", dir / "link.md");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  struct Case {
    std::string file;
    // The value is the text the command returns, the error its exact message.
    std::expected<std::string, std::string> answer;
  } cases[] = {
      {"limit.txt", std::string(limit, 'a')},
      {"over.txt", std::unexpected("file too large to preview: " + (dir / "over.txt").string())},
      {"empty.txt", ""},
      {"link.md", "héllo\n"},
      {"latin1.txt", std::unexpected("stream did not contain valid UTF-8")},
      {"gone.txt", std::unexpected("file no longer exists: " + (dir / "gone.txt").string())},
      {"folder", std::unexpected("Is a directory (os error 21)")},
      // Opened for reading, a FIFO would wait for a writer for ever.
      {"pipe", std::unexpected("not a regular file: " + (dir / "pipe").string())},
      {"/dev/zero", std::unexpected("not a regular file: /dev/zero")},
  };
  for (const auto& c : cases) {
    // Lets the table name /dev/zero, which lies outside the test folder. Reading it would never
    // end, and its reported size of 0 would pass a check on size alone.
    std::string path = c.file.starts_with('/') ? c.file : (dir / c.file).string();
    auto r = invoke("agent_read_output", {{"path", path}});
    // Stops the test when the outcome is of the wrong kind, so the lines below read a value or an
    // error that is there.
    ASSERT_EQ(r.has_value(), c.answer.has_value()) << c.file << ": " << (r ? "ok" : r.error());
    if (r) EXPECT_EQ(r->get<std::string>(), *c.answer) << c.file;
    else EXPECT_EQ(r.error(), c.answer.error()) << c.file;
  }
}

}  // namespace
