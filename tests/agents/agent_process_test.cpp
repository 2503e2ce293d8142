/*
 * Starts real child processes, mostly small shell scripts acting as agents, and checks what comes
 * back from them. `build_acp_agent` turns a definition into a login shell command line,
 * `AgentProcess::start` runs it, and `Seen` collects the lines and the end report that the
 * callbacks deliver while the test polls for the end. Other tests check that a NUL is refused
 * before anything starts, and that a kill reaches the agent's own children.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "agents/agent_process.hpp"
#include "agents/session.hpp"
#include "tests/support/fake_agents.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using namespace nimbrel::agents;
using namespace std::chrono_literals;
using nimbrel::Env;
using nimbrel::run_captured;
using nimbrel::spawn_piped;
using nimbrel::test::process_gone;

// What the process hands its callbacks.
struct Seen {
  // Guards `lines` and `end`, which the callbacks write while the test is polling.
  std::mutex mutex;
  std::vector<std::string> lines;
  // Empty until the end is reported. A clean exit is a present value whose own `error` is empty,
  // so the two must not be confused.
  std::optional<TransportEnd> end;

  // The callbacks hold `this`, so a `Seen` must outlive the process using it; the tests declare it
  // before the process, which is therefore destroyed first.
  AgentProcess::Callbacks callbacks() {
    return {[this](std::string line) {
              std::lock_guard lock(mutex);
              lines.push_back(std::move(line));
            },
            [this](TransportEnd e) {
              std::lock_guard lock(mutex);
              end = std::move(e);
            }};
  }
  // Gives up after 12,000 polls of 10 ms, about two minutes, so a process that never ends fails
  // the test instead of hanging it.
  bool wait_end() {
    for (int i = 0; i < 12000; ++i) {
      {
        // The inner block releases the lock before the sleep; otherwise the callbacks could hardly
        // get in.
        std::lock_guard lock(mutex);
        if (end) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};


TEST(AgentProcess, TheDefinitionsCommandLineAndEnvironment) {
  nimbrel::AgentDef def{"mine", "My Agent", "/opt/my tool/agent", {"acp", "--x"}, {{"A", "1"}, {"B", "two words"}}};
  AgentLaunch launch = build_acp_agent(def, "/bin/zsh");
  EXPECT_EQ(launch.name, "My Agent");
  // The path has a blank and is quoted; the plain arguments are not. `exec` lets the agent take
  // over the shell's process.
  EXPECT_EQ(launch.argv, (std::vector<std::string>{"/bin/zsh", "-lic", "exec '/opt/my tool/agent' acp --x"}));
  EXPECT_EQ(launch.env, def.env);
}

TEST(AgentProcess, LinesBothWaysTheErrorTailAndTheExitReport) {
  nimbrel::testing::FakeAgentHome home;
  // Reads one line, answers it with the added variables (one replacing a variable of the
  // program's own), writes twelve error lines, then exits as told.
  home.command("agent", R"sh(read line; printf 'got %s %s %s\r\n' "$line" "$A" "$HOME_SEEN"; i=1; while [ $i -le 12 ]; do echo "err $i" >&2; i=$((i+1)); done; printf 'no line end'; exit $1)sh");
  // Sets the variable in the test program itself, so "replaced" in the output shows that the
  // definition's value wins over an inherited one.
  nimbrel::testing::ScopedEnv seen("HOME_SEEN", "program");
  struct Case {
    const char* shell;
    // Becomes the script's first argument and so its exit code.
    const char* code;
    std::optional<std::string> error;
  } cases[] = {
      {"/bin/zsh", "0", std::nullopt},
      {"/bin/bash", "0", std::nullopt},
      {"/bin/zsh", "4", "Process exited with exit code 4: err 3\nerr 4\nerr 5\nerr 6\nerr 7\nerr 8\nerr 9\nerr 10\nerr 11\nerr 12"},
  };
  for (const auto& c : cases) {
    nimbrel::testing::CapturedLog logs("nimbrel::agents");
    // A fresh tail for each case, so its count starts from nothing.
    auto tail = std::make_shared<StderrTail>();
    Seen seen_by;
    nimbrel::AgentDef def{"x", "Fake", "agent", {c.code}, {{"A", "from-def"}, {"HOME_SEEN", "replaced"}}};
    auto process = AgentProcess::start(build_acp_agent(def, c.shell), tail, seen_by.callbacks());
    ASSERT_TRUE(process) << process.error().describe();
    // The script blocks in `read` until this line arrives, so it cannot finish earlier.
    EXPECT_TRUE((*process)->write_line("hello"));
    ASSERT_TRUE(seen_by.wait_end()) << c.shell;
    // The carriage return is stripped with the line feed, and a last line without an end is still
    // delivered.
    EXPECT_EQ(seen_by.lines, (std::vector<std::string>{"got hello from-def replaced", "no line end"})) << c.shell;
    EXPECT_EQ(seen_by.end->error, c.error) << c.shell;
    auto kept = tail->snapshot();
    // Twelve error lines went in and the last ten are kept, so "err 1" and "err 2" are gone, even
    // when the exit was clean.
    ASSERT_EQ(kept.size(), 10u) << c.shell;
    EXPECT_EQ(kept.front(), "err 3");
    EXPECT_EQ(kept.back(), "err 12");
    process->reset();
    EXPECT_NE(logs.text().find("[Fake] err 12"), std::string::npos);
    // Lines to and from the protocol are not error lines.
    EXPECT_EQ(logs.text().find("hello"), std::string::npos);
  }
}

// A NUL would cut the command line there and start what is left of it: in the program, an
// argument or an added variable it is refused with EINVAL, and nothing starts. Each command
// here would make the file if it ran cut short.
TEST(ChildProcess, ANulAnywhereIsRefusedAndStartsNothing) {
  nimbrel::testing::TempDir dir;
  const auto made = dir.path() / "made";
  // Built by count, because a "\0" literal would be read as an empty string.
  const std::string nul(1, '\0');
  const std::string touch = "/usr/bin/touch " + made.string();
  struct Case {
    const char* where;
    std::vector<std::string> argv;
    Env env;
  } cases[] = {
      {"the program", {"/bin/sh" + nul + "/../nothing", "-c", touch}, {}},
      {"an argument", {"/bin/sh", "-c", touch + nul + "; exit 3"}, {}},
      {"a variable's value", {"/bin/sh", "-c", touch}, {{"A", "a" + nul + "b"}}},
      {"a variable's name", {"/bin/sh", "-c", touch}, {{"A" + nul + "B", "b"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    auto piped = spawn_piped(c.argv, c.env);
    if (piped) nimbrel::test::wait_exit(piped->pid, 60s);  // started cut short: let it finish
    ASSERT_FALSE(piped);
    EXPECT_EQ(piped.error().os_code(), EINVAL);
    EXPECT_EQ(piped.error().message(), "Invalid argument (os error 22)");
    // `run_captured` is given no variables here, so only the cases with the NUL in the command
    // line apply to it.
    if (c.env.empty()) {
      auto captured = run_captured(c.argv, 60s);
      ASSERT_FALSE(captured);
      EXPECT_EQ(captured.error().os_code(), EINVAL);
    }
    EXPECT_FALSE(std::filesystem::exists(made));
  }
}

TEST(AgentProcess, KillingItKillsEverythingItStartedAndReportsNothing) {
  nimbrel::testing::FakeAgentHome home;
  auto pidfile = home.scratch() / "child.pid";
  // The script notes the pid of its background child and then waits, so both processes are alive
  // when the pid file is read.
  home.command("agent", "/bin/sleep 60 &\necho $! > " + pidfile.string() + "\nwait");
  nimbrel::AgentDef def{"x", "Fake", "agent", {}, {}};
  Seen seen_by;
  auto process = AgentProcess::start(build_acp_agent(def, "/bin/zsh"), std::make_shared<StderrTail>(), seen_by.callbacks());
  ASSERT_TRUE(process);
  const pid_t grandchild = nimbrel::test::wait_for_pid_file(pidfile);
  ASSERT_GT(grandchild, 0);
  pid_t agent = (*process)->pid();
  (*process)->kill();
  EXPECT_FALSE((*process)->write_line("anyone?"));
  EXPECT_TRUE(process_gone(grandchild));
  EXPECT_TRUE(process_gone(agent));
  // Destroying the object before looking at `end` also catches a report made during its teardown.
  process->reset();
  EXPECT_FALSE(seen_by.end);
}

}  // namespace
