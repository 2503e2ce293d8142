// Starting and restarting agent sessions through the dispatcher, against the agent on the
// official ACP SDK (tests/acp/agent.mjs) started through the login shell.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands/dispatcher.hpp"
#include "commands/machine.hpp"
#include "core/task_pool.hpp"
#include "tests/support/acp_agents.hpp"
#include "tests/support/store_fixture.hpp"

namespace {

using nlohmann::json;
using nimbrel::testing::AcpSessions;
using store_test::lt;
namespace ag = nimbrel::agents;
namespace fs = std::filesystem;

// Each test gets a store holding two spoken lines, one span over both, the SDK agent as the sole
// configured agent and an existing folder to run in. Tests go through the dispatcher and then look
// at what the agent received, the session log, the settings and the events sent to the app.
class AgentStart : public ::testing::Test, public AcpSessions {
 protected:
  AgentStart() {
    state->store = nimbrel::Store::create(home.scratch() / "meetings");
    EXPECT_TRUE(state->store->append(lt("2025-03-01T09:05:10+00:00"), 1000, "Ana: hello", std::nullopt));
    EXPECT_TRUE(state->store->append(lt("2025-03-01T14:30:00+00:00"), 1000, "Ben: bye", std::nullopt));
    // The span begins and ends exactly on the two stored instants, so the transcript check in the
    // first test also shows that both bounds are inclusive.
    auto span = state->store->create_span_with(lt("2025-03-01T09:05:10+00:00"), lt("2025-03-01T14:30:00+00:00"),
                                               "Standup", "", nimbrel::SpanSource::User, std::nullopt);
    EXPECT_TRUE(span) << span.error().message();
    span_id = span->id;
    state->config.lock()->agents = {sdk_agent()};
    dispatcher = std::make_unique<nimbrel::commands::Dispatcher>(state, app, pool,
                                                                nimbrel::commands::machine_services());
    work = home.scratch() / "work";
    fs::create_directories(work);
  }

  // Flattens the two layers of the dispatcher's answer: an unknown command becomes "not found", a
  // command that failed gives its own text. A good answer is dumped and parsed again, so tests
  // compare plain JSON values and key order plays no part.
  std::expected<json, std::string> invoke(const std::string& name, const json& args) {
    auto r = dispatcher->call(name, args);
    if (!r) return std::unexpected("not found");
    if (!*r) return std::unexpected(r->error());
    return json::parse((*r)->dump());
  }
  json start_args(const std::string& cwd, json template_id = nullptr, std::string agent = "test-agent") {
    return {{"spanId", span_id}, {"name", "Notes"}, {"agentId", agent}, {"cwd", cwd},
            {"prompt", "chunks"}, {"templateId", template_id}};
  }
  // The lookup result is dereferenced unchecked, so the session must be an id that session_log
  // accepts.
  ag::SessionLog log_of(const std::string& session) { return *ag::session_log(*state, span_id, session); }

  // Initialised before the constructor body runs, so the lines are stored and later printed in
  // UTC. Members are destroyed in reverse order, which keeps the zone in force until the
  // dispatcher and the fixture's hold on the pool are gone.
  store_test::ScopedTz tz{"UTC"};
  std::string span_id;
  std::shared_ptr<nimbrel::TaskPool> pool = std::make_shared<nimbrel::TaskPool>();
  std::unique_ptr<nimbrel::commands::Dispatcher> dispatcher;
  fs::path work;
};

TEST_F(AgentStart, StartsOnTheSpanWithItsTranscriptAndRemembersTheChoice) {
  // The port has to be set before the start, because the session is handed the MCP address when it
  // is created.
  state->mcp_port.set(4319);
  // The chosen folder already sits in the middle of the list. Starting must move it to the front
  // without a duplicate: /a, work, /c becomes work, /a, /c.
  state->config.lock()->recent_cwds = {"/a", work.string(), "/c"};
  auto id = invoke("agent_start", start_args(work.string(), "tpl"));
  ASSERT_TRUE(id) << id.error();
  std::string session = *id;
  EXPECT_TRUE(ag::is_session_id(session));
  ASSERT_TRUE(wait_state(session, "idle"));

  auto got = received();
  // Stops the test here if messages are missing, since the lines below index into the list.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1]["params"]["cwd"], work.string());
  EXPECT_EQ(got[1]["params"]["mcpServers"][0]["url"], "http://127.0.0.1:4319/mcp");
  auto blocks = got[2]["params"]["prompt"];
  // The prompt comes first, then the span's title, then its transcript. Times are cut to the
  // minute, so 09:05:10 is shown as 09:05.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]["text"], "chunks");
  EXPECT_EQ(blocks[1]["resource"]["text"], "Standup");
  EXPECT_EQ(blocks[2]["resource"]["text"], "09:05  Ana: hello\n14:30  Ben: bye");

  auto logged = log_of(session).read();
  ASSERT_TRUE(logged && logged->meta);
  // The name counts as coming from a template because a template id was passed. The last field is
  // the agent's own session id, distinct from the id the command answered; the restart below needs
  // it to load the session.
  EXPECT_EQ(*logged->meta, (ag::Meta{"test-agent", "Notes", ag::NameSource::Template, "tpl", work.string(), "chunks", "sess-1"}));
  auto config = state->config.get();
  EXPECT_EQ(config.last_agent_id, "test-agent");
  EXPECT_EQ(config.last_cwd, work.string());
  EXPECT_EQ(config.recent_cwds, (std::vector<std::string>{work.string(), "/a", "/c"}));
  // Read back from disk, to show that the choice was saved and not just changed in memory.
  auto saved = nimbrel::Config::load(state->app_dir);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->recent_cwds, config.recent_cwds);

  // Stopped, then started again: the agent's own session is loaded, nothing is prompted.
  EXPECT_EQ(invoke("agent_restart", {{"spanId", span_id}, {"sessionId", session}}),
            std::unexpected(std::string("the agent session is still running")));
  EXPECT_EQ(invoke("agent_stop", {{"spanId", span_id}, {"sessionId", session}}), json(nullptr));
  // A restart is refused while the session runs, so the test must see it dead first.
  ASSERT_TRUE(wait_dead(session));
  // Stopping a session that is already dead is no error and gives the same null answer.
  EXPECT_EQ(invoke("agent_stop", {{"spanId", span_id}, {"sessionId", session}}), json(nullptr));
  state->mcp_port.set(std::nullopt);
  EXPECT_EQ(invoke("agent_restart", {{"spanId", span_id}, {"sessionId", session}}), json(nullptr));
  // Waits for the second "idle"; the first run has already announced one, which would satisfy a
  // plain wait at once.
  ASSERT_TRUE(wait_state(session, "idle", 2));
  got = received();
  // The list carries on from the first run's three messages, so the load is at index 4.
  EXPECT_EQ(got[4]["method"], "session/load");
  EXPECT_EQ(got[4]["params"]["sessionId"], "sess-1");
  // The server is not running: no MCP entry.
  EXPECT_EQ(got[4]["params"]["mcpServers"], json::array());
  // Deleted while live: stopped, forgotten and announced "dead"; the restart's task took over
  // from a finished one, so no "dead" of the first comes after its "starting".
  EXPECT_EQ(invoke("agent_delete", {{"spanId", span_id}, {"sessionId", session}}), json(nullptr));
  ASSERT_TRUE(wait_state(session, "dead", 2));
  EXPECT_FALSE(fs::exists(log_of(session).path()));
  EXPECT_FALSE(state->agents->live_status(span_id, session));
  // The second run has no "running" between "starting" and "idle", because loading a session
  // prompts nothing.
  EXPECT_EQ(states(session),
            (std::vector<std::string>{"starting", "running", "idle", "dead", "starting", "idle", "dead"}));
}

TEST_F(AgentStart, ChecksLeaveNothingBehind) {
  auto before = state->config.get();
  struct Case {
    json args;
    std::string failure;
  } cases[] = {
      // The span is checked first, then the agent, then the folder.
      {[&] { auto a = start_args(work.string(), nullptr, "nope"); a["spanId"] = "2025-03-02T080000.000"; return a; }(),
       "unknown span: 2025-03-02T080000.000"},
      {start_args(work.string(), nullptr, "nope"), "unknown agent: nope"},
      {start_args((work / "missing").string()), "working folder does not exist: " + (work / "missing").string()},
      {start_args("work"), "working folder does not exist: work"},
      {start_args((work / "file").string()), "working folder does not exist: " + (work / "file").string()},
  };
  // The table above holds just the path. The file must exist before the loop runs, or the last
  // case would merely repeat the missing folder instead of testing a path that is not a folder.
  nimbrel::testing::write_file(work / "file", "");
  for (const auto& c : cases) EXPECT_EQ(invoke("agent_start", c.args), std::unexpected(c.failure)) << c.args.dump();
  // A refused start must create neither a log folder nor a settings file, and must announce
  // nothing.
  EXPECT_FALSE(fs::exists(state->app_dir / "agents"));
  EXPECT_FALSE(fs::exists(state->app_dir / "config.json"));
  EXPECT_EQ(state->config.get(), before);
  EXPECT_TRUE(app->events().empty());
}

TEST_F(AgentStart, AFailedSaveOfTheChoiceStillStartsTheSession) {
  // A folder where the settings file goes: the save fails, the session runs.
  fs::create_directories(state->app_dir / "config.json" / "x");
  auto id = invoke("agent_start", start_args(""));
  ASSERT_TRUE(id) << id.error();
  ASSERT_TRUE(wait_state(*id, "idle"));
  // The choice is kept in memory even though it could not be written. An empty folder is
  // remembered as the last one but does not enter the recent list.
  EXPECT_EQ(state->config.get().last_cwd, "");
  EXPECT_TRUE(state->config.get().recent_cwds.empty());
  // Started without a folder of its own (a template may name none) and without MCP.
  auto got = received();
  EXPECT_EQ(got[1]["params"]["mcpServers"], json::array());
  EXPECT_EQ(invoke("agent_stop", {{"spanId", span_id}, {"sessionId", *id}}), json(nullptr));
  ASSERT_TRUE(wait_dead(*id));
}

TEST_F(AgentStart, RestartChecks) {
  // A well-formed id for which no log exists yet, so the first restart finds nothing to resume.
  const std::string session = "20250301T150000000";
  EXPECT_EQ(invoke("agent_restart", {{"spanId", span_id}, {"sessionId", session}}),
            std::unexpected(std::string("no previous agent session")));
  // Writing the log by hand gets past the previous check, so the restart now fails on the agent,
  // which is not among the configured ones.
  ASSERT_TRUE(log_of(session).write_meta(ag::Meta{"gone", "n", ag::NameSource::User, std::nullopt, work.string(), "", std::nullopt}));
  EXPECT_EQ(invoke("agent_restart", {{"spanId", span_id}, {"sessionId", session}}),
            std::unexpected(std::string("unknown agent: gone")));
  const std::string other = "2025-03-02T080000.000";
  // Built directly because log_of is tied to the fixture's span. The agent is a known one here,
  // leaving the span as the reason for the refusal.
  ASSERT_TRUE(ag::SessionLog(state->app_dir / "agents", other, session)
                  .write_meta(ag::Meta{"test-agent", "n", ag::NameSource::User, std::nullopt, work.string(), "", std::nullopt}));
  EXPECT_EQ(invoke("agent_restart", {{"spanId", other}, {"sessionId", session}}),
            std::unexpected("unknown span: " + other));
  // All three refusals come before any state is announced.
  EXPECT_TRUE(app->events().empty());
}

}  // namespace
