// What a restart runs, and which build the launcher starts once an update is installed.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <format>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_keeper.hpp"
#include "core/child_process.hpp"
#include "shell/restart.hpp"
#include "tests/support/process.hpp"
#include "tests/support/restart_into.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// An installed update "versions/VERSION" with "current" naming it.
void install(const fs::path& app_dir, const std::string& version, const std::string& says = "installed") {
  fs::remove_all(app_dir);
  fs::create_directories(app_dir / "versions" / version);
  testing::write_file(app_dir / "versions" / version / "nimbrel", std::format("#!/bin/sh\necho {} \"$@\"\n", says));
  fs::permissions(app_dir / "versions" / version / "nimbrel", fs::perms::owner_all);
  fs::create_directory_symlink(fs::path("versions") / version, app_dir / "current");
}

TEST(RestartTest, ThroughTheLauncherElseTheNewerInstalledProgramElseItself) {
  TempDir dir;
  const fs::path app = dir.path() / "app";
  const fs::path launcher = dir.path() / "nimbrel-launcher";
  testing::write_file(launcher, "#!/bin/sh\n");
  fs::permissions(launcher, fs::perms::owner_all);
  const std::vector<std::string> args = {"/build/nimbrel", "--gapplication-service"};
  const std::string program = (app / "current" / "nimbrel").string();
  // This program by its own file's path, so that it keeps its name.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  struct Case {
    std::string name;
    std::string installed;  // "" for none
    std::string launcher;
    bool in_root;
    std::string path;
  };
  const std::vector<Case> cases = {
      {"the launcher", "0.4.0", launcher.string(), false, launcher.string()},
      {"in the root the launcher cannot run", "0.4.0", launcher.string(), true, program},
      {"no launcher, a newer update", "0.4.0", "", false, program},
      {"a launcher by a relative path is none", "0.4.0", "bin/nimbrel", false, program},
      {"a launcher that is not there", "0.4.0", (dir.path() / "gone").string(), false, program},
      {"the same version installed", "0.3.3", "", true, self},
      {"an older version installed", "0.3.2", "", false, self},
      {"nothing installed", "", "", false, self},
  };
  for (const auto& c : cases) {
    fs::remove_all(app);
    if (!c.installed.empty()) install(app, c.installed);
    RestartTarget t = restart_target(args, app, "0.3.3", c.launcher, c.in_root);
    EXPECT_EQ(t.path, c.path) << c.name;
    std::vector<std::string> want = {c.path == self ? args[0] : c.path, "--gapplication-service"};
    EXPECT_EQ(t.argv, want) << c.name;
  }
}

TEST(RestartTest, TheLauncherStartsTheInstalledUpdateWhenItIsNewer) {
  TempDir dir;
  const fs::path home = dir.path() / "home";
  const fs::path app = home / ".local" / "share" / "com.quendalor.nimbrel";
  const fs::path build = dir.path() / "build-nimbrel";
  testing::write_file(build, "#!/bin/sh\necho build \"$@\"\n");
  fs::permissions(build, fs::perms::owner_all);
  // A display is named so the launcher starts no virtual one.
  auto launch = [&](const std::string& version_args) {
    return test::command_output(std::format("env -u XDG_DATA_HOME HOME='{}' DISPLAY=:77 bash '{}/scripts/launch' --exe '{}' {} -- a b",
                                            home.string(), NIMBREL_SOURCE_DIR, build.string(), version_args));
  };
  struct Case {
    std::string installed;
    std::string version_args;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"", "--version 0.3.3", "build a b\n"},
      {"0.4.0", "--version 0.3.3", "installed a b\n"},
      {"0.3.3", "--version 0.3.3", "build a b\n"},
      {"0.3.2", "--version 0.3.3", "build a b\n"},
      {"0.10.0", "--version 0.9.1", "installed a b\n"},
      {"0.4.0", "", "installed a b\n"},
  };
  for (const auto& c : cases) {
    fs::remove_all(app);
    if (!c.installed.empty()) install(app, c.installed);
    EXPECT_EQ(launch(c.version_args), c.says) << c.installed << " " << c.version_args;
  }
}

// Run by ARestartThatCannotExecEndsTheProgram: a restart whose target cannot be executed.
TEST(RestartTest, DISABLED_RestartIntoNothing) {
  exec_or_end(RestartTarget{"/nonexistent/nimbrel", {"/nonexistent/nimbrel", "--gapplication-service"}});
}

// A restart whose execv fails cannot leave the program as it was (the exit hook ended its agents
// and feed readers, its bus name is given up): it ends as Quit does, with the failure logged and
// the exit status 1, rather than running on without them.
TEST(RestartTest, ARestartThatCannotExecEndsTheProgram) {
  auto run = run_captured({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                           "--gtest_filter=RestartTest.DISABLED_RestartIntoNothing"},
                          std::chrono::minutes(5));
  ASSERT_TRUE(run) << run.error().describe();
  EXPECT_EQ(run->exit_code, 1) << run->out << run->err;
  EXPECT_NE(run->err.find("restart failed: "), std::string::npos) << run->err;
  EXPECT_EQ(run->out.find("[       OK ]"), std::string::npos) << run->out;
}

// The children of this process now (their ids), and whether each is a zombie.
std::vector<std::pair<pid_t, bool>> children_now() {
  std::vector<std::pair<pid_t, bool>> found;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (long pid = 0; children >> pid;) {
      std::ifstream stat(std::format("/proc/{}/stat", pid));
      std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto close = line.rfind(") ");
      found.emplace_back(static_cast<pid_t>(pid), close != std::string::npos && line.substr(close + 2, 1) == "Z");
    }
  }
  return found;
}

// The image a restart makes, run by DISABLED_RestartWithAHelper: what the program does first at
// its start, then what `ps` shows of it, and the helper the image before left.
TEST(RestartTest, DISABLED_AfterTheRestart) {
  reap_inherited_children();
  std::ifstream comm_file("/proc/self/comm");
  std::string comm;
  std::getline(comm_file, comm);
  EXPECT_EQ(comm, fs::read_symlink("/proc/self/exe").filename().string().substr(0, 15));
  std::ifstream cmdline("/proc/self/cmdline");
  std::string argv0;
  std::getline(cmdline, argv0, '\0');
  EXPECT_EQ(argv0, "nimbrel");
  // The helper ends (its pipe closed with the image before) and must not stay a zombie: it is
  // given a minute from the moment it is seen as one.
  std::optional<std::chrono::steady_clock::time_point> zombie_since;
  for (auto children = children_now(); !children.empty(); children = children_now()) {
    const bool zombie = std::ranges::any_of(children, [](const auto& c) { return c.second; });
    if (!zombie) zombie_since.reset();
    else if (!zombie_since) zombie_since = std::chrono::steady_clock::now();
    else if (std::chrono::steady_clock::now() - *zombie_since > std::chrono::minutes(1)) {
      ADD_FAILURE() << "a child of the image before stays a zombie";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Run by ARestartKeepsTheNameAndReapsTheHelpersTheImageBeforeLeft: a helper that ends once this
// image is gone (the write end of its standard input closes at the execv), as the web view's
// helpers do, then a restart as the program makes it (nothing installed, no launcher), under the
// name "nimbrel".
TEST(RestartTest, DISABLED_RestartWithAHelper) {
  auto helper = spawn_piped({"/bin/sh", "-c", "read line; exit 0"}, {});
  ASSERT_TRUE(helper) << helper.error().describe();
  test::restart_into_test("RestartTest.DISABLED_AfterTheRestart", false);
}

// After a restart into itself the program still shows as itself (its file's name, not "exe",
// and its own argv[0]) and reaps the helpers the image before left it, which end by themselves
// once that image is gone.
TEST(RestartTest, ARestartKeepsTheNameAndReapsTheHelpersTheImageBeforeLeft) {
  auto run = run_captured({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=RestartTest.DISABLED_RestartWithAHelper"},
                          std::chrono::minutes(5));
  ASSERT_TRUE(run) << run.error().describe();
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("[       OK ] RestartTest.DISABLED_AfterTheRestart"), std::string::npos) << run->out;
}

// Run by ARestartRunsTheFileAnUpdatePutAtTheProgramsPath, from a copy of this program: the copy's
// file is replaced as an installer replaces it (a new file renamed over its path), then a restart
// as the program makes it. The image the restart runs says which it is.
TEST(RestartTest, DISABLED_RestartAfterTheFileWasReplaced) {
  if (std::getenv("NIMBREL_TEST_RESTARTED") != nullptr) {
    std::cout << "the replaced program runs again\n";
    return;
  }
  const fs::path program = fs::path(std::getenv("NIMBREL_TEST_PROGRAM"));
  testing::write_file(program.parent_path() / "next", "#!/bin/sh\necho the new file runs\n");
  fs::permissions(program.parent_path() / "next", fs::perms::owner_all);
  fs::rename(program.parent_path() / "next", program);
  ::setenv("NIMBREL_TEST_RESTARTED", "1", 1);
  test::restart_into_test("RestartTest.DISABLED_RestartAfterTheFileWasReplaced", false);
}

// An update that put a new file at the program's path (a package manager's, or a new build) is
// what a restart is for: the restart runs that file, not the image it replaced.
TEST(RestartTest, ARestartRunsTheFileAnUpdatePutAtTheProgramsPath) {
  TempDir dir;
  const fs::path copy = dir.path() / "nimbrel";
  fs::copy_file(fs::read_symlink("/proc/self/exe"), copy);
  testing::ScopedEnv program("NIMBREL_TEST_PROGRAM", copy.string());
  auto run = run_captured({copy.string(), "--gtest_also_run_disabled_tests",
                           "--gtest_filter=RestartTest.DISABLED_RestartAfterTheFileWasReplaced"},
                          std::chrono::minutes(5));
  ASSERT_TRUE(run) << run.error().describe();
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  EXPECT_NE(run->out.find("the new file runs"), std::string::npos) << run->out;
}

}  // namespace
}  // namespace nimbrel::shell
