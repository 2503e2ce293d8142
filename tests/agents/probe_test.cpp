#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agents/probe.hpp"
#include "tests/support/fake_agents.hpp"
#include "tests/support/process.hpp"

namespace {

using namespace nimbrel::agents;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(ParseVersionLine, TakesTheFirstVersionWordOfTheFirstLine) {
  struct Case {
    const char* output;
    std::optional<std::string> version;
  } cases[] = {
      {"4.0.12 (Some Tool)\n", "4.0.12"},
      {"some-cli 0.9.0", "0.9.0"},
      {"tool v2.1\nv9.9.9\n", "2.1"},
      {"vv3.0.0", "3.0.0"},
      {"2.1.0-beta", "2.1.0-beta"},
      {"build 1. of 1..2 v.1", "build 1. of 1..2 v.1"},
      {"unknown option", "unknown option"},
      {"\n  \r\n\t\n  tool 1.2  \r\n", "1.2"},
      {"\u00A0 1.0.0\u2003", "1.0.0"},  // Unicode white space
      {"12 3.4", "3.4"},                 // a word needs a dot
      {"  \n\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_line(c.output), c.version) << c.output;
}


class Detection : public ::testing::TestWithParam<const char*> {
 protected:
  Detection() {
    pidfile = home.scratch() / "hung.pid";
    home.command("claude", R"sh(if [ "$1" = auth ]; then exit 0; fi; echo "2.0.14 (Claude Code)")sh");
    home.command("codex", R"sh(if [ "$1" = login ]; then exit 1; fi; echo "codex-cli 0.9.0" >&2)sh");
    // Hangs, with a grandchild that must go too.
    home.command("agent", "/bin/sleep 60 &\necho $! > " + pidfile.string() + "\nwait");
    home.command("gemini", "echo 0.3.0; exit 1");
    home.command("hermes", "exit 0");
    home.command("kimi", "echo 'unknown option'");
    home.command("opencode", "echo; echo '  opencode v1.2.3'");
  }

  nimbrel::testing::FakeAgentHome home;
  fs::path pidfile;
  // The product's own limit: a login shell alone can take a second on a loaded machine, and
  // eleven start at once.
  ProbeSettings settings{.shell = GetParam()};
};

TEST_P(Detection, TheCatalogReportsEachFakeAgent) {
  AgentsCatalog catalog = detect_all(settings);
  ASSERT_EQ(catalog.entries.size(), builtin_agents().size());
  struct Want {
    const char* id;
    std::optional<std::string> version;
    std::optional<bool> authenticated;
  } wants[] = {
      {"claude", "2.0.14", true},           // signed in
      {"codex", "0.9.0", false},            // version on standard error only; signed out
      {"cursor", std::nullopt, std::nullopt},  // hangs past the limit
      {"gemini", std::nullopt, std::nullopt},  // a version, but a failed exit
      {"hermes", std::nullopt, std::nullopt},  // says nothing
      {"kimi", "unknown option", std::nullopt},
      {"openclaw", std::nullopt, std::nullopt},  // not on PATH
      {"opencode", "1.2.3", std::nullopt},
      {"pi", std::nullopt, std::nullopt},
      {"qwen", std::nullopt, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(wants); ++i) {
    const auto& e = catalog.entries[i];
    EXPECT_EQ(e.entry, builtin_agents()[i]);
    EXPECT_EQ(e.entry.id, wants[i].id);
    EXPECT_EQ(e.version, wants[i].version) << e.entry.id;
    EXPECT_EQ(e.installed, wants[i].version.has_value()) << e.entry.id;
    EXPECT_EQ(e.authenticated, wants[i].authenticated) << e.entry.id;
  }
  EXPECT_FALSE(catalog.npx_ok);  // not on the login shell's PATH

  // The hung probe was killed with everything it started.
  std::ifstream in(pidfile);
  pid_t grandchild = 0;
  ASSERT_TRUE(in >> grandchild);
  EXPECT_TRUE(nimbrel::test::process_gone(grandchild));
}

TEST_P(Detection, TheRunnerAndAHungSignInCheck) {
  home.command("npx", "echo 10.9.2");
  home.command("claude", R"sh(if [ "$1" = auth ]; then exec /bin/sleep 60; fi; echo "2.0.14")sh");
  AgentsCatalog catalog = detect_all(settings);
  EXPECT_TRUE(catalog.npx_ok);
  EXPECT_EQ(catalog.entries[0].version, "2.0.14");
  EXPECT_EQ(catalog.entries[0].authenticated, false);
  EXPECT_EQ(probe({}, settings), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(Shells, Detection, ::testing::Values("/bin/zsh", "/bin/bash"));

// Started from a process that has a terminal, an interactive login shell that shared it would
// take it over and be stopped (SIGTTOU/SIGTTIN), which would read as "not installed"; probes
// run in a session of their own.
TEST(DetectionOnATerminal, ProbesDoNotStop) {
  nimbrel::testing::FakeAgentHome home;
  home.command("claude", "echo 2.0.14");
  for (const char* shell : {"/bin/zsh", "/bin/bash"}) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto version = probe({"claude", "--version"}, ProbeSettings{10s, shell});
      std::string line = "RESULT:" + version.value_or("none") + "\n";
      (void)!::write(1, line.data(), line.size());
      _exit(0);
    }
    std::string seen;
    auto until = std::chrono::steady_clock::now() + 30s;
    while (seen.find('\n', seen.find("RESULT:")) == std::string::npos && std::chrono::steady_clock::now() < until) {
      char buf[256];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      seen.append(buf, static_cast<std::size_t>(n));
    }
    auto status = nimbrel::test::wait_exit(pid, 5s);
    if (!status) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::close(master);
    EXPECT_NE(seen.find("RESULT:2.0.14"), std::string::npos) << shell << ": " << seen;
  }
}

}  // namespace
