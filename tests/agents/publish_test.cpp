/*
 * Checks the path an agent event takes from the session to its log file and to the app's
 * listeners, and the registry of live sessions beside it. The Publish fixture points an AppState
 * at a temporary folder and records broadcasts in a fake app handle, so a test can compare what
 * was sent with what the log holds. The last test drives AgentsState alone: looking up sessions,
 * sending commands through a bounded channel, and retiring entries. Its steps build on each other,
 * since channel contents, wake counts and the announcement count carry over from one block to the
 * next.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "agents/publish.hpp"
#include "tests/support/fake_agents.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace nimbrel::agents;
using nimbrel::testing::FakeAppHandle;
using nimbrel::testing::TempDir;
namespace fs = std::filesystem;

// Both ids must be well formed, because the fixture's log() dereferences the result of session_log
// without testing it.
constexpr const char* kPublishSpan = "2025-03-01T143005.042";
constexpr const char* kPublishSession = "20250301T150210337";

using Live = nimbrel::testing::FakeLiveSession;
Live live_session(const std::string& span, const std::string& session, const std::string& agent = "claude") {
  return nimbrel::testing::fake_live_session(span, session, agent);
}

// The log file and the recorded broadcasts are the two outputs that tests compare; agents holds
// the live entries that a rename must also reach.
class Publish : public ::testing::Test {
 protected:
  // Must be set before log() is called: agents_dir fails for a state without an app folder.
  Publish() { state.app_dir = tmp.path() / "app"; }
  // Builds a new handle on each call, so what one call writes reaches the next through the file on
  // disk.
  SessionLog log() { return *session_log(state, kPublishSpan, kPublishSession); }
  // Gives the payloads of all broadcasts since the fixture was made, oldest first, and checks on
  // the way that each went out under the one event name.
  std::vector<nlohmann::json> updates() {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : app.events()) {
      EXPECT_EQ(name, "agent:update");
      out.push_back(payload);
    }
    return out;
  }

  TempDir tmp;
  nimbrel::AppState state;
  FakeAppHandle app;
  AgentsState agents;
};

TEST_F(Publish, TheLogFolderAndIdsFromOutside) {
  EXPECT_EQ(*agents_dir(state), tmp.path() / "app" / "agents");
  EXPECT_EQ(log().path().parent_path(), tmp.path() / "app" / "agents");
  // A span id becomes part of a file name, so one holding path separators is refused before any
  // path is made from it.
  EXPECT_EQ(session_log(state, "../../x", kPublishSession).error().message(), "invalid id: ../../x");
  nimbrel::AppState nowhere;
  EXPECT_EQ(agents_dir(nowhere).error().message(), "resolve app data dir");
}

// Four events go out, two of them logged: the error status and the chunk. The running status is
// broadcast without being logged, and the cleared queue is passed with false as its last argument,
// which keeps it out of the log.
TEST_F(Publish, EventsAreStampedLoggedWhenKeptAndAlwaysBroadcast) {
  ASSERT_TRUE(log().write_meta(Meta{"claude", "n", NameSource::Auto, {}, "/c", "", {}}));
  nimbrel::Locked<SessionState> cell(SessionState::Starting);
  set_status(app, log(), kPublishSpan, kPublishSession, cell, SessionState::Running);
  EXPECT_EQ(cell.get(), SessionState::Running);
  set_status(app, log(), kPublishSpan, kPublishSession, cell, SessionState::Error, "agent crashed");
  push_event(app, log(), kPublishSpan, kPublishSession, MessageChunkEvent{"hi"}, true);
  push_event(app, log(), kPublishSpan, kPublishSession, QueueClearedEvent{{"later"}}, false);

  auto sent = updates();
  ASSERT_EQ(sent.size(), 4u);
  // Compares the whole object, so it also shows that a status that isn't logged carries no "at"
  // stamp.
  EXPECT_EQ(sent[0]["event"], nlohmann::json::parse(R"({"type":"status","state":"running"})"));
  EXPECT_EQ(sent[0]["span_id"], kPublishSpan);
  EXPECT_EQ(sent[0]["session_id"], kPublishSession);
  auto logged = log().read()->events;
  ASSERT_EQ(logged.size(), 2u);  // the error status and the chunk
  EXPECT_EQ(logged[0]["state"], "error");
  EXPECT_EQ(logged[0]["error"], "agent crashed");
  // The stamp is made once and shared: the logged line and the broadcast of the same event must
  // agree on the time.
  EXPECT_EQ(logged[0]["at"], sent[1]["at"]);
  // Comparing the dumped text also fixes the key order, with "at" added after the event's own
  // fields.
  EXPECT_EQ(logged[1].dump(), R"({"type":"message_chunk","text":"hi","at":)" + sent[2]["at"].dump() + "}");
  ASSERT_TRUE(nimbrel::parse_rfc3339(sent[2]["at"].get<std::string>()));
  // A valid RFC 3339 time that doesn't end in Z carries a numeric offset.
  EXPECT_NE(sent[2]["at"].get<std::string>().back(), 'Z');
}

// Listeners must learn of the error even when it cannot be stored. The append must not create the
// file either, as a log would then begin without its meta line.
TEST_F(Publish, AnEventWhoseAppendFailsIsStillBroadcast) {
  // No log file: the session's agent failed before its meta line was written.
  nimbrel::testing::CapturedLog logs("nimbrel::agents");
  nimbrel::Locked<SessionState> cell(SessionState::Starting);
  set_status(app, log(), kPublishSpan, kPublishSession, cell, SessionState::Error, "spawn failed");
  ASSERT_EQ(updates().size(), 1u);
  EXPECT_EQ(updates()[0]["event"]["error"], "spawn failed");
  EXPECT_FALSE(fs::exists(log().path()));
  EXPECT_NE(logs.text().find("agent log append failed: append " + log().path().string()), std::string::npos);
}

// The warning of a failed append carries the failure's whole chain: here a folder stands where
// the log file goes.
TEST_F(Publish, AFailedAppendIsLoggedWithItsCause) {
  nimbrel::testing::CapturedLog logs("nimbrel::agents");
  // Creates a directory at the log's own path, so opening it for writing fails with EISDIR, which
  // is error 21 on Linux.
  fs::create_directories(log().path());
  push_event(app, log(), kPublishSpan, kPublishSession, MessageChunkEvent{"hi"}, true);
  EXPECT_EQ(updates().size(), 1u);
  EXPECT_NE(logs.text().find("agent log append failed: append " + log().path().string() +
                             ": Is a directory (os error 21)"),
            std::string::npos)
      << logs.text();
}

// The title has three places to reach: the meta line, the live entry and a session_info broadcast.
// For a name set by the user or a template all three must stay as they were.
TEST_F(Publish, AnAgentTitleRenamesOnlySessionsNotNamedByUserOrTemplate) {
  agents.insert(live_session(kPublishSpan, kPublishSession).handle);
  struct Case {
    NameSource source;
    bool renamed;
  } cases[] = {{NameSource::Auto, true}, {NameSource::Agent, true}, {NameSource::User, false}, {NameSource::Template, false}};
  for (const auto& c : cases) {
    // write_meta refuses a file that exists, so the log of the previous case has to go first.
    ASSERT_TRUE(log().remove());
    ASSERT_TRUE(log().write_meta(Meta{"claude", "Mine", c.source, {}, "/c", "p", {}}));
    // The previous case may have left "Agent's title" on the live entry, which would hide a
    // missing or wrong rename in this one.
    agents.set_live_name(kPublishSpan, kPublishSession, "Mine");
    // Broadcasts pile up over the cases, so each case compares with the count before its own call.
    std::size_t before = app.events().size();
    apply_agent_title(app, agents, log(), kPublishSpan, kPublishSession, "Agent's title");
    auto meta = *log().read()->meta;
    auto live = agents.live_sessions_for_span(kPublishSpan);
    ASSERT_EQ(live.size(), 1u);
    if (c.renamed) {
      EXPECT_EQ(meta.name, "Agent's title");
      EXPECT_EQ(meta.name_source, NameSource::Agent);
      EXPECT_EQ(live[0].name, "Agent's title");
      ASSERT_EQ(app.events().size(), before + 1);
      EXPECT_EQ(app.events().back().second["event"], nlohmann::json::parse(R"({"type":"session_info","name":"Agent's title"})"));
      EXPECT_TRUE(log().read()->events.empty());  // not logged
    } else {
      EXPECT_EQ(meta.name, "Mine");
      EXPECT_EQ(live[0].name, "Mine");
      EXPECT_EQ(app.events().size(), before);
    }
  }
  // A session no longer live is renamed in its log all the same.
  agents.remove(kPublishSpan, kPublishSession);
  ASSERT_TRUE(log().remove());
  ASSERT_TRUE(log().write_meta(Meta{"claude", "Mine", NameSource::Auto, {}, "/c", "p", {}}));
  apply_agent_title(app, agents, log(), kPublishSpan, kPublishSession, "Later");
  EXPECT_EQ(log().read()->meta->name, "Later");
  EXPECT_EQ(app.events().back().second["event"]["name"], "Later");
  // Without a meta line nothing happens.
  ASSERT_TRUE(log().remove());
  // With no meta line there is no name source to judge by, so nothing is sent and no file is
  // created.
  std::size_t before = app.events().size();
  apply_agent_title(app, agents, log(), kPublishSpan, kPublishSession, "x");
  EXPECT_EQ(app.events().size(), before);
  EXPECT_FALSE(fs::exists(log().path()));
}

// Lookups on an empty registry come first: they give empty results, and send returns false.
TEST(AgentsStateTest, LiveSessionsAndTheirCommands) {
  AgentsState agents;
  EXPECT_FALSE(agents.live_status(kPublishSpan, kPublishSession));
  EXPECT_TRUE(agents.queue_snapshot(kPublishSpan, kPublishSession).empty());
  EXPECT_TRUE(agents.live_sessions_for_span(kPublishSpan).empty());
  EXPECT_FALSE(agents.send(kPublishSpan, kPublishSession, SessionCmd::cancel()));

  auto a = live_session(kPublishSpan, kPublishSession, "codex");
  a.handle.signal = std::make_shared<SessionSignal>();
  auto b = live_session(kPublishSpan, "20250301T150210338");
  // Shares its session id with the first entry but not its span, so lookups must use both ids
  // together.
  auto other = live_session("2025-03-02T080000.000", kPublishSession);
  a.handle.queue->lock()->push_back("next");
  a.handle.state->set(SessionState::Running);
  agents.insert(a.handle);
  agents.insert(b.handle);
  agents.insert(other.handle);

  auto status = agents.live_status(kPublishSpan, kPublishSession);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->agent_id, "codex");
  EXPECT_EQ(status->state, SessionState::Running);
  EXPECT_EQ(agents.queue_snapshot(kPublishSpan, kPublishSession), std::vector<std::string>{"next"});
  EXPECT_EQ(agents.live_sessions_for_span(kPublishSpan).size(), 2u);
  agents.set_live_name(kPublishSpan, kPublishSession, "renamed");
  // Naming a session that isn't registered must neither add an entry nor touch the others, which
  // the loop below confirms.
  agents.set_live_name(kPublishSpan, "20250301T000000000", "nobody");
  for (const auto& s : agents.live_sessions_for_span(kPublishSpan))
    EXPECT_EQ(s.name, s.session_id == kPublishSession ? "renamed" : "name");

  // Sixteen commands wait; the seventeenth is dropped, but Stop is a flag no full channel
  // drops, and every command rings the task's doorbell.
  auto rung = a.handle.signal->wake.count();
  for (std::size_t i = 0; i < kCommandCapacity; ++i) EXPECT_TRUE(agents.send(kPublishSpan, kPublishSession, SessionCmd::prompt(std::to_string(i))));
  // One ring per command, counted exactly.
  EXPECT_EQ(a.handle.signal->wake.count(), rung + kCommandCapacity);
  EXPECT_FALSE(agents.send(kPublishSpan, kPublishSession, SessionCmd::cancel()));
  EXPECT_FALSE(a.handle.signal->stop);
  // The channel is still full here, so success comes from the flag alone; the drain further down
  // finds no Stop among the commands.
  EXPECT_TRUE(agents.send(kPublishSpan, kPublishSession, SessionCmd::stop()));
  EXPECT_TRUE(a.handle.signal->stop);
  // Commands come out in the order they were sent, and fifteen of the sixteen now remain.
  auto first = a.commands.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "0");

  // A task that has gone cannot be reached.
  b.commands.close();
  EXPECT_FALSE(agents.send(kPublishSpan, "20250301T150210338", SessionCmd::cancel()));

  // Only the owner of an entry removes it through retire, and announces its end then.
  int announced = 0;
  auto announce = [&] { ++announced; };
  // Ownership goes by the signal passed in: this one belongs to no entry, so retire must leave the
  // registered one alone.
  SessionSignal stranger;
  EXPECT_FALSE(agents.retire(kPublishSpan, kPublishSession, stranger, announce));
  EXPECT_EQ(announced, 0);
  EXPECT_TRUE(agents.live_status(kPublishSpan, kPublishSession));
  // Removing the entry drops its sender (and wakes its task): with the test's copy gone too,
  // the task sees the end.
  rung = a.handle.signal->wake.count();
  EXPECT_TRUE(agents.retire(kPublishSpan, kPublishSession, *a.handle.signal, announce));
  EXPECT_EQ(announced, 1);
  EXPECT_GT(a.handle.signal->wake.count(), rung);
  EXPECT_FALSE(agents.live_status(kPublishSpan, kPublishSession));
  // The receiver reports closed once every sender is gone, and this handle still holds one after
  // the registry has dropped its own.
  a.handle.commands.reset();
  // Starts at 1 because command "0" was received above; "1" to "15" are still delivered after the
  // senders have gone, and only then does the channel read as closed.
  for (std::size_t i = 1; i < kCommandCapacity; ++i) ASSERT_TRUE(a.commands.try_recv());
  EXPECT_EQ(a.commands.try_recv().error(), nimbrel::RecvError::closed);

  // A session deleted while live has no entry left: its task still announces its end. A task
  // whose entry a newer one took over (a restart) announces nothing, even once that one is gone.
  auto deleted = live_session(kPublishSpan, kPublishSession);
  deleted.handle.signal = std::make_shared<SessionSignal>();
  agents.insert(deleted.handle);
  agents.remove(kPublishSpan, kPublishSession);
  // True with no entry present: retire has to tell a deleted session, whose end is still to be
  // announced, from one whose entry was replaced.
  EXPECT_TRUE(agents.retire(kPublishSpan, kPublishSession, *deleted.handle.signal, announce));
  EXPECT_EQ(announced, 2);
  auto earlier = live_session(kPublishSpan, kPublishSession), newer = live_session(kPublishSpan, kPublishSession);
  earlier.handle.signal = std::make_shared<SessionSignal>();
  newer.handle.signal = std::make_shared<SessionSignal>();
  agents.insert(earlier.handle);
  // Same span and session as the line before, so this takes over the entry of the earlier task.
  agents.insert(newer.handle);
  EXPECT_FALSE(agents.retire(kPublishSpan, kPublishSession, *earlier.handle.signal, announce));
  EXPECT_TRUE(agents.live_status(kPublishSpan, kPublishSession));
  EXPECT_TRUE(agents.retire(kPublishSpan, kPublishSession, *newer.handle.signal, announce));
  // The entry is gone now, as in the deleted case, yet the answer stays false because the earlier
  // task lost its entry to a newer one.
  EXPECT_FALSE(agents.retire(kPublishSpan, kPublishSession, *earlier.handle.signal, announce));
  // One each for the first session, the deleted one and the newer one.
  EXPECT_EQ(announced, 3);

  EXPECT_FALSE(agents.catalog());
  agents.set_catalog(AgentsCatalog{{}, true});
  EXPECT_EQ(agents.catalog(), (AgentsCatalog{{}, true}));
}

}  // namespace
