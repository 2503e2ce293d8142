// Installing an update of the program: the archive holds the real first stage ("nimbrel", from
// this build), a stand-in full program ("nimbrel-app") and a stand-in feed reader
// ("nimbrel-ics-reader"); once installed, the installed program (what a restart runs) and the
// launcher both reach the full program of the installed version. Archives that lack any of the
// three, or hold something else under its name (the older one-file layout among them), are
// refused and leave the installed version as it was.
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <format>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/update_archive.hpp"
#include "updater/install.hpp"
#include "updater/version.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;
using Entry = testing::ArchiveEntry;
using testing::TempDir;

// The first stage of this build.
Entry first_stage() { return {"nimbrel", AE_IFREG, testing::read_file(NIMBREL_BUILD_DIR "/nimbrel")}; }

// A stand-in full program that says which version and file it is, and its arguments.
Entry full_program(const std::string& version) {
  return {"nimbrel-app", AE_IFREG, std::format("#!/bin/sh\necho app {} \"$0\" \"$@\"\n", version)};
}

// A stand-in feed reader, which the full program finds beside itself.
Entry feed_reader() { return {"nimbrel-ics-reader", AE_IFREG, "#!/bin/sh\nexit 0\n"}; }

// What the command line prints with no session bus to hand over to (so the first stage becomes
// the full program) and a display named (so the launcher starts no virtual one).
std::string run(const std::string& command, const fs::path& home) {
  return test::command_output(std::format(
      "env -u XDG_DATA_HOME -u WAYLAND_DISPLAY HOME='{}' DISPLAY=:77 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus {}",
      home.string(), command));
}

std::vector<std::string> versions(const fs::path& app) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(app / kVersionsDir)) names.push_back(e.path().filename().string());
  std::ranges::sort(names);
  return names;
}

class InstallProgram : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home = tmp.path() / "home";
  fs::path app = home / ".local" / "share" / "com.quendalor.nimbrel";
  fs::path archive = tmp.path() / "update.tar.gz";
  Entry stage = first_stage();
  Entry reader = feed_reader();

  Result<void> install(const std::string& version, const std::vector<Entry>& entries, const fs::path& running = {}) {
    testing::write_archive(archive, entries);
    return install_archive(app, *parse_version(version), archive, {}, running);
  }
  // The installed program, started as a restart starts it.
  std::string run_installed() {
    return run(std::format("'{}' a b", installed_program(app).string()), home);
  }
  // The launcher of a 0.3.3 build (the build itself says "build").
  std::string run_launcher() {
    const fs::path build = tmp.path() / "build-nimbrel";
    testing::write_file(build, "#!/bin/sh\necho build \"$@\"\n");
    fs::permissions(build, fs::perms::owner_all);
    return run(std::format("bash '{}/scripts/launch' --exe '{}' --version 0.3.3 -- a b", NIMBREL_SOURCE_DIR,
                           build.string()),
               home);
  }
  std::string says(const std::string& version) {
    return std::format("app {} {} a b\n", version, fs::weakly_canonical(app / kVersionsDir / version / "nimbrel-app").string());
  }
};

TEST_F(InstallProgram, TheInstalledFirstStageBecomesTheInstalledFullProgram) {
  auto done =
      install("0.4.0", {stage, full_program("0.4.0"), reader, {"lib", AE_IFDIR}, {"lib/notes.txt", AE_IFREG, "n\n"}});
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(installed_version(app)->text(), "0.4.0");
  for (const char* name : {kProgramName, kFullProgramName, kFeedReaderName})
    EXPECT_EQ(testing::file_mode(app / kCurrentLink / name), 0755u) << name;
  EXPECT_EQ(run_installed(), says("0.4.0"));
  EXPECT_EQ(run_launcher(), says("0.4.0"));

  // The next update replaces the files; the run goes to the new full program, not the old one.
  done = install("0.5.0", {stage, full_program("0.5.0"), reader});
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(run_installed(), says("0.5.0"));
  EXPECT_EQ(run_launcher(), says("0.5.0"));
}

TEST_F(InstallProgram, AnArchiveWithoutEveryFileIsRefusedAndTheInstalledVersionStays) {
  ASSERT_TRUE(install("0.4.0", {stage, full_program("0.4.0"), reader}));
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {"the older one-file layout", {{"nimbrel", AE_IFREG, "#!/bin/sh\necho 0.5.0\n"}}, "nimbrel-app"},
      {"the first stage alone", {stage}, "nimbrel-app"},
      {"the full program alone", {full_program("0.5.0")}, "nimbrel"},
      {"the full program a folder", {stage, {"nimbrel-app", AE_IFDIR}, {"nimbrel-app/x", AE_IFREG, "x"}}, "nimbrel-app"},
      {"the full program a link", {stage, {"nimbrel-app", AE_IFLNK, {}, "nimbrel"}}, "nimbrel-app"},
      {"the full program one folder down", {stage, {"bin", AE_IFDIR}, {"bin/nimbrel-app", AE_IFREG, "x"}}, "nimbrel-app"},
      {"without the feed reader", {stage, full_program("0.5.0")}, "nimbrel-ics-reader"},
  };
  for (const auto& c : cases) {
    auto done = install("0.5.0", c.entries);
    ASSERT_FALSE(done) << c.name;
    EXPECT_EQ(done.error().message(), std::format("the update archive holds no program \"{}\" at its top", c.missing))
        << c.name;
    EXPECT_EQ(installed_version(app)->text(), "0.4.0") << c.name;
    EXPECT_EQ(versions(app), std::vector<std::string>{"0.4.0"}) << c.name;
    EXPECT_EQ(run_installed(), says("0.4.0")) << c.name;
  }
  EXPECT_EQ(run_launcher(), says("0.4.0"));
}

// Updates installed one after another without a restart: the running version's folder, which
// holds the feed reader the running program starts, stays with the new and the previous one.
TEST_F(InstallProgram, TheRunningVersionStaysUntilTheRestart) {
  ASSERT_TRUE(install("0.4.0", {stage, full_program("0.4.0"), reader}));
  const fs::path running = app / kVersionsDir / "0.4.0";
  const fs::path elsewhere = tmp.path() / "build";
  fs::create_directories(elsewhere);
  struct Step {
    std::string version;
    fs::path running;
    std::vector<std::string> kept;
  };
  const std::vector<Step> steps = {
      {"0.4.1", running, {"0.4.0", "0.4.1"}},
      {"0.4.2", running, {"0.4.0", "0.4.1", "0.4.2"}},
      {"0.4.3", running, {"0.4.0", "0.4.2", "0.4.3"}},
      // The running program is not an installed one: only the new and the previous stay.
      {"0.4.4", elsewhere, {"0.4.3", "0.4.4"}},
  };
  for (const auto& step : steps) {
    auto done = install(step.version, {stage, full_program(step.version), reader}, step.running);
    ASSERT_TRUE(done) << step.version << ": " << done.error().describe();
    EXPECT_EQ(versions(app), step.kept) << step.version;
    EXPECT_EQ(installed_version(app)->text(), step.version);
  }
}

TEST_F(InstallProgram, AVersionInstalledInTheOneFileLayoutStillStarts) {
  // Installed by a program of the older layout: "nimbrel" is the full program itself.
  fs::create_directories(app / kVersionsDir / "0.4.0");
  testing::write_file(app / kVersionsDir / "0.4.0" / "nimbrel", "#!/bin/sh\necho old 0.4.0 \"$@\"\n");
  fs::permissions(app / kVersionsDir / "0.4.0" / "nimbrel", fs::perms::owner_all);
  fs::create_directory_symlink(fs::path(kVersionsDir) / "0.4.0", app / kCurrentLink);
  EXPECT_EQ(installed_version(app)->text(), "0.4.0");
  EXPECT_EQ(run_installed(), "old 0.4.0 a b\n");
  EXPECT_EQ(run_launcher(), "old 0.4.0 a b\n");
}

}  // namespace
}  // namespace nimbrel::updater
