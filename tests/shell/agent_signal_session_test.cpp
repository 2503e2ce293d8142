// The program ended by the system (logout and `systemctl --user stop` send SIGTERM, a terminal
// SIGINT or SIGHUP) while agent sessions run: the test build in the real web view (a virtual X
// server, a private D-Bus session) starts two sessions from the page (the probe
// tests/data/page_probe/agent_signal.js) of hand-written agents that start a process of their
// own and never answer; after the signal, nothing of either agent's process group is left.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "tests/support/probed_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Whether a process of the group `pgid` still runs (a zombie counts as gone).
bool group_alive(pid_t pgid) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0, group = 0;
    if (rest >> state >> parent >> group && group == pgid && state != 'Z') return true;
  }
  return false;
}

// Whether the group is gone, looking again for up to five seconds (the kernel finishes the
// killed processes on its own time).
bool group_gone(pid_t pgid) {
  for (int i = 0; i < 250; ++i) {
    if (!group_alive(pgid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

}  // namespace

TEST(AgentSignalSession, EveryAgentsProcessGroupGoesWithTheProgram) {
  if (nimbrel::test::rerun_outside_session("AgentSignalSession.*", 280s)) return;
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::testing::TempDir home;
    nimbrel::test::use_page_zone();
    ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_day(home.path() / "meetings", 4, 1, 2, "Standup"));
    auto work = home.path() / "work";
    fs::create_directories(work);
    std::vector<fs::path> pidfiles = {home.path() / "hang-a.pid", home.path() / "hang-b.pid"};
    nimbrel::Config config;
    config.mcp_port = nimbrel::test::free_port();
    auto agent = (fs::path(NIMBREL_SOURCE_DIR) / "tests/acp/scripted_agent.mjs").string();
    config.agents = {{"hang-a", "Hang A", "node", {agent, "hang", pidfiles[0].string()}, {}},
                     {"hang-b", "Hang B", "node", {agent, "hang", pidfiles[1].string()}, {}}};
    config.last_cwd = work.string();
    ASSERT_TRUE(config.save(home.path() / ".local/share/com.quendalor.nimbrel"));

    nimbrel::test::ProbedPage app(home.path(), {"agent_signal.js"});
    auto report = app.report("agents", 120s);
    ASSERT_TRUE(report) << app.log("agents");
    EXPECT_EQ((*report)["sessions"].size(), 2u) << report->dump();
    EXPECT_EQ((*report)["errors"], nlohmann::json::array());
    // Each agent's own process writes its pid once it runs; its group is the agent's.
    std::vector<pid_t> groups;
    for (const auto& pidfile : pidfiles) {
      pid_t grandchild = nimbrel::test::wait_for_pid_file(pidfile);
      ASSERT_GT(grandchild, 0) << app.log();
      groups.push_back(::getpgid(grandchild));
      ASSERT_GT(groups.back(), 0);
    }

    EXPECT_EQ(app.end_with(c.signal, 30s), 0) << app.log();
    for (pid_t group : groups) EXPECT_TRUE(group_gone(group)) << "process group " << group;
    EXPECT_NE(app.log().find(std::string("quit on ") + c.name), std::string::npos) << app.log();
  }
}
