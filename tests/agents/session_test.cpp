// Live sessions against real agents started through the login shell: the agent on the official
// ACP SDK (tests/acp/agent.mjs) and a hand-written one for the faults an SDK agent cannot make.
#include <gtest/gtest.h>

#include <algorithm>

#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "tests/support/acp_agents.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace nimbrel::agents;
using namespace std::chrono_literals;
using nimbrel::test::process_gone;
using nlohmann::json;
using nimbrel::testing::AcpSessions;

// Other sessions in these tests use ids that differ from this one in their last digits, so their
// states, events and log files are looked up separately.
constexpr const char* kSession = "20250301T150210337";
constexpr const char* kSpan = AcpSessions::kSpan;

// Order and repeats are kept, so comparing the result with a list pins the whole sequence, not
// just which types occurred.
std::vector<std::string> types(const std::vector<json>& events) {
  std::vector<std::string> out;
  for (auto& e : events) out.push_back(e["type"]);
  return out;
}

// A file that cannot be opened gives an empty string instead of an error, so a check against
// expected text fails for a missing file too.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}


// GoogleTest builds a new object for each test, which is why nearly all of them can use the same
// kSession and still expect their list of states to begin with "starting".
class Session : public ::testing::Test, public AcpSessions {};

// SessionOnATerminal at the end of the file runs this test by its full name in a child process, so
// a rename has to be made in that filter too.
TEST_F(Session, ANewSessionWithTheSpansFirstPromptThenAFurtherPrompt) {
  auto p = params(kSession, sdk_agent());
  p.mcp_url = "http://127.0.0.1:4319/mcp";
  p.template_id = "tpl";
  p.name_source = NameSource::Template;
  // The three texts become three prompt blocks in this order: the prompt itself, meeting.txt and
  // transcript.txt. The word "chunks" also picks what the SDK agent plays back: two message
  // chunks, a thought and a plan.
  p.initial = InitialPrompt{"chunks", "Standup", "[09:00] Ana: hello"};
  spawn(std::move(p));
  // "idle" is the turn's last event, so once it is seen the events and the list of messages the
  // agent read can be compared as a whole.
  ASSERT_TRUE(wait_state(kSession, "idle"));

  auto got = received();
  // An ASSERT, because the lines below index the first three messages and must not run when fewer
  // arrived.
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0]["method"], "initialize");
  // (The agent's schema adds its defaults to what it read.)
  EXPECT_EQ(got[0]["params"]["protocolVersion"], 1);
  // The client offers to read and write files for the agent, which the next test exercises, but
  // offers no terminal.
  EXPECT_EQ(got[0]["params"]["clientCapabilities"]["fs"], json::parse(R"({"readTextFile":true,"writeTextFile":true})"));
  EXPECT_EQ(got[0]["params"]["clientCapabilities"]["terminal"], false);
  EXPECT_EQ(got[1]["method"], "session/new");
  EXPECT_EQ(got[1]["params"]["cwd"], home.scratch().string());
  // The one mcp_url becomes a list with a single HTTP server. The restart test shows the same
  // setting giving an empty list for an agent started with ACP_NO_HTTP.
  EXPECT_EQ(got[1]["params"]["mcpServers"],
            json::parse(R"([{"type":"http","name":"nimbrel","url":"http://127.0.0.1:4319/mcp","headers":[]}])"));
  EXPECT_EQ(got[2]["method"], "session/prompt");
  auto blocks = got[2]["params"]["prompt"];
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], json::parse(R"({"type":"text","text":"chunks"})"));
  EXPECT_EQ(blocks[1]["resource"]["uri"], std::string("nimbrel://span/") + kSpan + "/meeting.txt");
  EXPECT_EQ(blocks[1]["resource"]["text"], "Standup");
  EXPECT_EQ(blocks[2]["resource"]["uri"], std::string("nimbrel://span/") + kSpan + "/transcript.txt");
  EXPECT_EQ(blocks[2]["resource"]["mimeType"], "text/plain");
  EXPECT_EQ(blocks[2]["resource"]["text"], "[09:00] Ana: hello");

  // The three status events are "starting", "running" and "idle"; the user's message is reported
  // before "running".
  EXPECT_EQ(types(events(kSession)), (std::vector<std::string>{"status", "user_message", "status", "message_chunk",
                                                              "message_chunk", "thought_chunk", "plan", "status"}));
  EXPECT_EQ(states(kSession), (std::vector<std::string>{"starting", "running", "idle"}));
  EXPECT_EQ(state->agents->live_status(kSpan, kSession)->state, SessionState::Idle);

  ASSERT_TRUE(send(kSession, SessionCmd::prompt("once more")));
  ASSERT_TRUE(wait_chunk(kSession, "echo: once more"));
  // The last argument is which occurrence to wait for. One "idle" is already recorded from the
  // first turn, so waiting for the first again would return at once.
  ASSERT_TRUE(wait_state(kSession, "idle", 2));
  ASSERT_TRUE(send(kSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kSession));
  // Once dead, the session has no live status, and send reports false instead of queueing the
  // prompt.
  EXPECT_FALSE(state->agents->live_status(kSpan, kSession));
  EXPECT_FALSE(send(kSession, SessionCmd::prompt("too late")));

  auto logged = log(kSession).read();
  ASSERT_TRUE(logged && logged->meta);
  // The last value is the id the agent gave its own session. The restart test hands the same
  // "sess-1" back to have it loaded.
  EXPECT_EQ(*logged->meta, (Meta{"test-agent", "Standup", NameSource::Template, "tpl", home.scratch().string(), "chunks", "sess-1"}));
  std::vector<std::string> logged_types;
  for (auto& e : logged->events) logged_types.push_back(e["type"]);
  // Status events of a normal run are not logged: of the first turn's eight events five remain,
  // and the second turn adds two. A failed turn's error status is logged, as a later test shows.
  EXPECT_EQ(logged_types, (std::vector<std::string>{"user_message", "message_chunk", "message_chunk", "thought_chunk",
                                                    "plan", "user_message", "message_chunk"}));
  EXPECT_EQ(logged->events[0]["text"], "chunks");
}

// The first turn makes the agent report a tool call and ask for permission. Each later prompt
// makes it send one file request and repeat the client's answer as a chunk, so the checks see what
// actually reached the agent.
TEST_F(Session, ToolCallsPermissionsAndTheAgentsFileRequests) {
  namespace fs = std::filesystem;
  fs::path dir = home.scratch() / "work";
  fs::create_directories(dir);
  // A large file: a window of it is read without reading it whole; a whole read is refused.
  fs::path big = dir / "big.txt";
  {
    // The surrounding block closes the stream, so the whole file is written out before the agent
    // asks for it.
    std::ofstream out(big);
    // Each line takes 7 bytes plus its digits: 2100000 + 1688895 = 3788895 bytes, or 3.6 MiB. The
    // refusal expected below quotes both figures, so they change with the line count or the line
    // text.
    for (int i = 1; i <= 300000; ++i) out << "line " << i << "\r\n";
  }
  // The file gets mode 0640 so that the check after the writes can tell whether a replaced file
  // keeps its permissions.
  fs::path target = dir / "real.md";
  nimbrel::testing::write_file(target, "old");
  ::chmod(target.c_str(), 0640);
  // The link is relative and resolves inside dir. A write through it has to change real.md and
  // leave the link a link.
  fs::create_symlink("real.md", dir / "link.md");

  auto p = params(kSession, sdk_agent());
  p.initial = InitialPrompt{"tool", "", ""};
  spawn(std::move(p));
  ASSERT_TRUE(wait_chunk(kSession, "permission: always"));
  ASSERT_TRUE(wait_state(kSession, "idle"));
  // With no tool_call event this stays null, and the checks below then fail on absent values
  // instead of ending the test.
  json call;
  for (auto& e : events(kSession))
    if (e["type"] == "tool_call") call = e;
  EXPECT_EQ(call["id"], "call-1");
  EXPECT_EQ(call["kind"], "edit");
  EXPECT_EQ(call["locations"], json::array({"/tmp/notes.md"}));
  EXPECT_EQ(call["raw_input"], json::parse(R"({"command":"echo hi > out.txt"})"));

  struct Case {
    std::string prompt, chunk;
  } cases[] = {
      {"read " + big.string() + " 150000 2", "content: line 150000\nline 150001"},
      {"read " + big.string(), "is 3.6 MiB (3788895 bytes), over the 2.0 MiB a whole read returns; read it in windows"},
      {"read relative/path.txt", "path must be absolute: relative/path.txt"},
      {"read " + dir.string(), "not a regular file: " + dir.string()},
      {"read " + (dir / "missing.txt").string(), "No such file or directory"},
      {"read " + dir.string() + "/../work/./link.md", "content: old"},
      {"write " + (dir / "link.md").string() + " new text", "written"},
      {"write " + (dir / "deep/er/new.txt").string() + " made", "written"},
      {"write " + dir.string() + " x", "not a regular file"},
  };
  // The tool turn has already ended once, so the nine cases wait for the second to the tenth
  // "idle".
  std::size_t idle = 1;
  for (const auto& c : cases) {
    ASSERT_TRUE(send(kSession, SessionCmd::prompt(c.prompt)));
    // A wrong answer is reported and the remaining cases still run. A turn that does not end stops
    // the test, since the count of "idle" states would be off for the cases after it.
    EXPECT_TRUE(wait_chunk(kSession, c.chunk)) << c.prompt;
    ASSERT_TRUE(wait_state(kSession, "idle", ++idle));
  }
  EXPECT_TRUE(fs::is_symlink(dir / "link.md"));
  EXPECT_EQ(slurp(target), "new text");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms(0640));
  EXPECT_EQ(slurp(dir / "deep/er/new.txt"), "made");
  // The temporary file of a write must not stay behind. The scan covers dir itself, not the
  // folders below it.
  for (const auto& entry : fs::directory_iterator(dir)) EXPECT_EQ(entry.path().string().find("nimbrel-write"), std::string::npos);

  std::vector<std::string> written;
  for (auto& e : events(kSession))
    if (e["type"] == "write_file") written.push_back(e["path"]);
  // Two of the three writes succeeded, and only those give an event. The path is the one the agent
  // named, so the link appears here and not the real.md it leads to.
  EXPECT_EQ(written, (std::vector<std::string>{(dir / "link.md").string(), (dir / "deep/er/new.txt").string()}));
  ASSERT_TRUE(send(kSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kSession));
}

// The "wait" turn stays open until it is cancelled, which leaves time to queue two prompts behind
// it.
TEST_F(Session, CancelDropsTheWaitingPromptsAndTheTurnEnds) {
  auto p = params(kSession, sdk_agent());
  p.initial = InitialPrompt{"wait", "", ""};
  spawn(std::move(p));
  ASSERT_TRUE(wait_chunk(kSession, "waiting"));
  ASSERT_TRUE(send(kSession, SessionCmd::prompt("first")));
  ASSERT_TRUE(send(kSession, SessionCmd::prompt("second")));
  // Polls for up to 6000 times 10 ms, about a minute. Cancelling before both prompts are in the
  // queue could drop fewer than the two expected below.
  for (int i = 0; i < 6000 && state->agents->queue_snapshot(kSpan, kSession).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state->agents->queue_snapshot(kSpan, kSession), (std::vector<std::string>{"first", "second"}));
  ASSERT_TRUE(send(kSession, SessionCmd::cancel()));
  ASSERT_TRUE(wait_state(kSession, "idle"));
  auto all = events(kSession);
  ASSERT_GE(all.size(), 2u);
  // The dropped prompts are announced in queue order just before the closing "idle", which is the
  // last event.
  EXPECT_EQ(all[all.size() - 2], json::parse(R"({"type":"queue_cleared","prompts":["first","second"]})"));
  EXPECT_TRUE(state->agents->queue_snapshot(kSpan, kSession).empty());
  // The cancel is the last thing the agent read, so neither waiting prompt was passed on to it.
  EXPECT_EQ(received().back()["method"], "session/cancel");
  // Cancel while idle sends nothing.
  ASSERT_TRUE(send(kSession, SessionCmd::cancel()));
  // The echo of this prompt shows that the session still takes work after both cancels.
  ASSERT_TRUE(send(kSession, SessionCmd::prompt("after")));
  ASSERT_TRUE(wait_chunk(kSession, "echo: after"));
  EXPECT_EQ(received().back()["method"], "session/prompt");
  ASSERT_TRUE(send(kSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kSession));
}

TEST_F(Session, AFailedTurnDropsTheWaitingPromptsAndTheNextPromptRuns) {
  // The agent holds the failing turn open until this file exists, so the test decides when the
  // failure comes.
  const auto gate = home.scratch() / "gate";
  auto p = params(kSession, sdk_agent({{"ACP_GATE", gate.string()}}));
  p.initial = InitialPrompt{"fail", "", ""};
  spawn(std::move(p));
  ASSERT_TRUE(wait_chunk(kSession, "failing"));
  ASSERT_TRUE(send(kSession, SessionCmd::prompt("first")));
  ASSERT_TRUE(send(kSession, SessionCmd::prompt("second")));
  // The gate may open only after both prompts are queued; otherwise the turn could fail with fewer
  // of them to drop.
  for (int i = 0; i < 6000 && state->agents->queue_snapshot(kSpan, kSession).size() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(state->agents->queue_snapshot(kSpan, kSession), (std::vector<std::string>{"first", "second"}));
  // The agent answers the turn with an error.
  std::ofstream(gate) << "go";
  ASSERT_TRUE(wait_state(kSession, "error"));
  // The text joins the agent's message and its extra data, printed with an indent of two, in the
  // form the display_text test pins.
  const json failed = {{"type", "status"}, {"state", "error"}, {"error", "scripted failure: {\n  \"reason\": \"asked to fail\"\n}"}};
  auto all = events(kSession);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], json::parse(R"({"type":"queue_cleared","prompts":["first","second"]})"));
  EXPECT_EQ(all.back(), failed);
  EXPECT_TRUE(state->agents->queue_snapshot(kSpan, kSession).empty());
  // The log keeps the error, not the dropped prompts.
  auto logged = log(kSession).read();
  ASSERT_TRUE(logged);
  // A logged event carries an "at" field which the live one lacks, so it is removed before
  // comparing. Going through text gives both sides the same JSON type.
  auto last = json::parse(logged->events.back().dump());
  last.erase("at");
  EXPECT_EQ(last, failed);
  for (auto& e : logged->events) EXPECT_NE(e["type"], "queue_cleared");

  // The session goes on: the next prompt starts a new turn.
  ASSERT_TRUE(send(kSession, SessionCmd::prompt("after")));
  ASSERT_TRUE(wait_chunk(kSession, "echo: after"));
  ASSERT_TRUE(wait_state(kSession, "idle"));
  // There is no second "starting" and no "dead": a failed turn leaves the agent running, and the
  // same session goes on to the next prompt.
  EXPECT_EQ(states(kSession), (std::vector<std::string>{"starting", "running", "error", "running", "idle"}));
  auto got = received();
  EXPECT_EQ(got.back()["method"], "session/prompt");
  EXPECT_EQ(got.back()["params"]["prompt"][0]["text"], "after");
  ASSERT_TRUE(send(kSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kSession));
}

// The crash is described by its exit code and the last ten lines of its output, 16 to 25. The
// other agent leaves no such code, so a fixed sentence about the unfinished turn stands in front
// of its one line.
TEST_F(Session, AnAgentThatGoesAwayMidTurn) {
  struct Case {
    std::string script;
    std::string error;
  } cases[] = {
      {"crash", "Process exited with exit code 3: trace 16\ntrace 17\ntrace 18\ntrace 19\ntrace 20\ntrace 21\ntrace 22\n"
                "trace 23\ntrace 24\ntrace 25"},
      {"exit", "the agent exited before finishing the turn\nleaving quietly"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The ids end in 330 and 331, so the second case starts with no states or log lines of the
    // first.
    std::string id = "20250301T15021033" + std::to_string(n++);
    nimbrel::testing::CapturedLog logs("nimbrel::agents::session");
    auto p = params(id, sdk_agent());
    p.initial = InitialPrompt{c.script, "", ""};
    spawn(std::move(p));
    ASSERT_TRUE(wait_dead(id));
    // "error" comes before "dead", so a listener learns the reason before the session is over. A
    // stop that was asked for gives no "error", as the hanging agent below shows.
    EXPECT_EQ(states(id), (std::vector<std::string>{"starting", "running", "error", "dead"})) << c.script;
    json error;
    for (auto& e : events(id))
      if (e["type"] == "status" && e["state"] == "error") error = e;
    EXPECT_EQ(error["error"], c.error);
    EXPECT_NE(logs.text().find("agent session " + id + " ended unexpectedly"), std::string::npos);
    auto logged = log(id).read();
    ASSERT_TRUE(logged);
    EXPECT_EQ(logged->events.back()["type"], "status");
  }
}

TEST_F(Session, ARestartLoadsTheAgentsSessionWithoutRepeatingIt) {
  // Without a first prompt the session goes to "idle" as soon as set-up is done.
  spawn(params(kSession, sdk_agent()));
  ASSERT_TRUE(wait_state(kSession, "idle"));
  ASSERT_TRUE(send(kSession, SessionCmd::prompt("first run")));
  ASSERT_TRUE(wait_chunk(kSession, "echo: first run"));
  ASSERT_TRUE(send(kSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kSession));
  // Taken after the first run is dead, so it holds that run's complete log for the comparison
  // further down.
  auto before = slurp(log(kSession).path());

  // The restart: the logged agent session is loaded, the continuation prompt is dropped, and a
  // prompt sent at once (during set-up) goes after it.
  auto p = params(kSession, sdk_agent());
  p.acp_session_id = "sess-1";
  p.initial = InitialPrompt{"Continue working on this meeting.", "", ""};
  // Updates of both runs collect in one list; this index marks where those of the second run
  // begin.
  std::size_t mark = updates(kSession).size();
  // Counted instead of written as a number: the first run was stopped right after its echo,
  // without waiting for that turn's "idle".
  const auto idle_before = std::ranges::count(states(kSession), std::string("idle"));
  spawn(std::move(p));
  ASSERT_TRUE(send(kSession, SessionCmd::prompt("right away")));
  ASSERT_TRUE(wait_chunk(kSession, "echo: right away"));
  // The first run's states count too: the turn has ended at the next "idle".
  ASSERT_TRUE(wait_state(kSession, "idle", static_cast<std::size_t>(idle_before) + 1));
  auto got = received();
  std::vector<std::string> methods;
  for (auto& r : got) methods.push_back(r["method"]);
  // The list spans both runs, three messages each. A fourth message in the second run would mean
  // that the continuation prompt was sent after all.
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/new", "session/prompt", "initialize",
                                              "session/load", "session/prompt"}));
  EXPECT_EQ(got[4]["params"]["sessionId"], "sess-1");
  auto later = updates(kSession);
  std::vector<json> after(later.begin() + static_cast<long>(mark), later.end());
  // On loading, the agent repeats its earlier answers; they must not reach listeners as new
  // events. Events without a text count as empty here.
  for (auto& u : after) EXPECT_NE(u["event"].value("text", ""), "replayed earlier answer");
  std::vector<std::string> after_types;
  for (auto& u : after) after_types.push_back(u["event"]["type"]);
  // "starting", then the prompt that waited during set-up starts at once.
  EXPECT_EQ(after_types, (std::vector<std::string>{"status", "user_message", "status", "message_chunk", "status"}));
  ASSERT_TRUE(send(kSession, SessionCmd::stop()));
  // The first run already left one "dead", so the second one has to be awaited.
  ASSERT_TRUE(wait_state(kSession, "dead", 2));
  // The meta line stays; the new turn's lines follow the old ones.
  auto now = slurp(log(kSession).path());
  EXPECT_TRUE(now.starts_with(before));
  EXPECT_EQ(now.find("replayed"), std::string::npos);

  // An agent that cannot load gets a new session and the continuation prompt.
  const std::string other = "20250301T150210999";
  // This agent can neither load a session nor use HTTP servers, so both fallbacks are checked in
  // one run.
  auto q = params(other, sdk_agent({{"ACP_NO_LOAD", "1"}, {"ACP_NO_HTTP", "1"}}));
  q.acp_session_id = "sess-1";
  q.mcp_url = "http://127.0.0.1:4319/mcp";
  q.initial = InitialPrompt{"Continue working on this meeting.", "", ""};
  spawn(std::move(q));
  ASSERT_TRUE(wait_chunk(other, "echo: Continue working on this meeting."));
  got = received();
  EXPECT_EQ(got[got.size() - 2]["method"], "session/new");
  // The agent's last message is the prompt, and the one before it is session/new. The configured
  // mcp_url is left out there, not sent to an agent that cannot use it.
  EXPECT_EQ(got[got.size() - 2]["params"]["mcpServers"], json::array());
  ASSERT_TRUE(send(other, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(other));
}

TEST_F(Session, AgentsThatMisbehave) {
  // A greeting and broken lines before and between messages are skipped.
  nimbrel::testing::CapturedLog logs("nimbrel::agents");
  auto p = params(kSession, scripted_agent({"greeting"}));
  p.initial = InitialPrompt{"go", "", ""};
  spawn(std::move(p));
  ASSERT_TRUE(wait_chunk(kSession, "still here"));
  ASSERT_TRUE(wait_state(kSession, "idle"));
  // Skipped lines are not lost: their text goes to the log, where a user can find out what a shell
  // profile printed.
  EXPECT_NE(logs.text().find("Welcome to your shell!"), std::string::npos);
  EXPECT_NE(logs.text().find("not json in the middle"), std::string::npos);
  ASSERT_TRUE(send(kSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kSession));

  // An agent that hangs in initialize is stopped, with the process it started.
  const std::string hung = "20250301T150210338";
  auto pidfile = home.scratch() / "grandchild.pid";
  spawn(params(hung, scripted_agent({"hang", pidfile.string()})));
  // The pid file shows that the agent and its child are really running; a stop sent earlier might
  // not meet the hang at all.
  const pid_t grandchild = nimbrel::test::wait_for_pid_file(pidfile);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(send(hung, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(hung));
  EXPECT_EQ(states(hung), (std::vector<std::string>{"starting", "dead"}));
  // Stopping has to reach the process the agent started, not just the agent.
  EXPECT_TRUE(process_gone(grandchild));

  // An agent command that does not exist ends the session with the shell's complaint.
  const std::string missing = "20250301T150210339";
  spawn(params(missing, nimbrel::AgentDef{"nope", "Nope", "no-such-agent", {}, {}}));
  ASSERT_TRUE(wait_dead(missing));
  EXPECT_EQ(states(missing), (std::vector<std::string>{"starting", "error", "dead"}));
  std::string error;
  for (auto& e : events(missing))
    if (e["type"] == "status" && e.contains("error")) error = e["error"];
  // 127 is the shell's code for a command it cannot find. What follows is the shell's own wording,
  // which differs between shells, so just the command's name is looked for in it.
  EXPECT_TRUE(error.starts_with("Process exited with exit code 127: ")) << error;
  EXPECT_NE(error.find("no-such-agent"), std::string::npos) << error;
}

// An agent whose command line holds a NUL is not started cut short there: the session reports
// the system's refusal as its start failure.
TEST_F(Session, ANulInTheCommandLineStartsNoAgent) {
  const auto made = home.scratch() / "made";
  // Cut at the NUL, the login shell would run: exec /usr/bin/touch MADE
  spawn(params(kSession, nimbrel::AgentDef{"nul", "Nul", "/usr/bin/touch", {made.string() + '\0', "$(id)"}, {}}));
  ASSERT_TRUE(wait_dead(kSession));
  EXPECT_EQ(states(kSession), (std::vector<std::string>{"starting", "error", "dead"}));
  std::string error;
  for (auto& e : events(kSession))
    if (e["type"] == "status" && e.contains("error")) error = e["error"];
  EXPECT_EQ(error, "Invalid argument (os error 22)");
  // Had the command been cut at the NUL, touch would have created this file.
  EXPECT_FALSE(std::filesystem::exists(made));
}

TEST_F(Session, QuittingKillsEveryAgent) {
  auto pidfile = home.scratch() / "grandchild.pid";
  spawn(params(kSession, scripted_agent({"hang", pidfile.string()})));
  const pid_t grandchild = nimbrel::test::wait_for_pid_file(pidfile);
  ASSERT_GT(grandchild, 0);
  kill_all_agents();
  EXPECT_TRUE(process_gone(grandchild));
  // Killing the agents does not close the session by itself: it still accepts this stop, which
  // brings it to "dead".
  ASSERT_TRUE(send(kSession, SessionCmd::stop()));
  ASSERT_TRUE(wait_dead(kSession));
}

// The program may run on a terminal: the agent's login shell, in a session of its own, must
// not stop for it.
TEST(SessionOnATerminal, AnAgentStartsAndAnswers) {
  // The child started below carries this variable, so the test cannot start itself again from
  // there.
  if (std::getenv("NIMBREL_ON_PTY")) GTEST_SKIP() << "already on a terminal";
  int master = -1;
  // The child gets the new terminal as its controlling terminal and its standard streams; the
  // parent reads the output from master.
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  // The child runs the test binary afresh instead of going on in the forked copy. If exec fails,
  // _exit ends it without the parent's exit handlers, and 127 fails the status check below.
  if (pid == 0) {
    ::setenv("NIMBREL_ON_PTY", "1", 1);
    ::execl("/proc/self/exe", "session_test", "--gtest_color=no",
            "--gtest_filter=Session.ANewSessionWithTheSpansFirstPromptThenAFurtherPrompt",
            nullptr);
    ::_exit(127);
  }
  std::string output;
  char buf[4096];
  // Reading comes before waitpid, since a child that fills the terminal's buffer would block with
  // nobody reading. On Linux the read fails once the child's side is closed, and that ends the
  // loop.
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
  // A filter that matches nothing can also exit with 0, so the count is checked too. Colours are
  // off in the child because colour codes would split this text.
  EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}

}  // namespace
