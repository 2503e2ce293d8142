// What a restart runs, and which build the launcher starts once an update is installed.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <format>
#include <string>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "shell/restart.hpp"
#include "tests/support/process.hpp"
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
      {"the same version installed", "0.3.3", "", true, "/proc/self/exe"},
      {"an older version installed", "0.3.2", "", false, "/proc/self/exe"},
      {"nothing installed", "", "", false, "/proc/self/exe"},
  };
  for (const auto& c : cases) {
    fs::remove_all(app);
    if (!c.installed.empty()) install(app, c.installed);
    RestartTarget t = restart_target(args, app, "0.3.3", c.launcher, c.in_root);
    EXPECT_EQ(t.path, c.path) << c.name;
    std::vector<std::string> want = {c.path == "/proc/self/exe" ? args[0] : c.path, "--gapplication-service"};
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

}  // namespace
}  // namespace nimbrel::shell
