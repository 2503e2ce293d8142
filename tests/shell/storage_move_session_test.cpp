// Moves of the transcripts folder from the page, in the test build (the real start-up and shell
// with the product page, in a virtual X server with a private D-Bus session): from ~/meetings
// onto a link to a folder, then onto the application data folder, then away from it. Each moves
// the day file and answers the new folder. While the program runs after the last, the data
// folder and the new transcripts folder are still its own: a second start (on a bus of its own)
// finds the data folder held and ends with its line, and a start with another data folder that
// names the new transcripts folder ends with that folder's line.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <format>
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/folder_holder.hpp"
#include "tests/support/probed_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The day files in `dir`, by name.
std::vector<std::string> day_files_in(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.path().extension() == ".jsonl") found.push_back(entry.path().filename().string());
  return found;
}

// Another start of the test build with HOME at `home` and `env`, on a session bus of its own:
// its exit status (none when it did not end) and output.
std::pair<std::optional<int>, std::string> second_start(const fs::path& home, const nimbrel::test::Env& env,
                                                        const fs::path& output) {
  nimbrel::test::Env all = {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""},
                            {"NIMBREL_LOG", ""}, {"NIMBREL_LAUNCHER_PID", ""}, {"NIMBREL_HEADLESS", ""}};
  all.insert(all.end(), env.begin(), env.end());
  const pid_t pid = nimbrel::test::spawn({"dbus-run-session", "--", NIMBREL_BUILD_DIR "/nimbrel_bridge_app"}, all, output);
  auto status = nimbrel::test::wait_exit(pid, 120s);
  if (!status) kill(pid, SIGKILL), nimbrel::test::wait_exit(pid, 5s);
  return {status, nimbrel::testing::read_file(output)};
}

TEST(StorageMoveSession, MovesOntoALinkAndTheDataFolderAndAwayKeepTheFoldersHeld) {
  if (nimbrel::test::rerun_outside_session("StorageMoveSession.*", 280s)) return;
  nimbrel::testing::TempDir home;
  setenv("TZ", "UTC", 1);
  const fs::path h = home.path();
  const fs::path app_dir = h / ".local/share/com.quendalor.nimbrel";
  {
    auto store = nimbrel::Store::create(h / "meetings");
    auto at = nimbrel::parse_rfc3339("2025-03-13T09:00:00Z");
    ASSERT_TRUE(at);
    ASSERT_TRUE(store->append(at->in_local_zone(), 1000, "one", "en"));
  }
  fs::create_directories(h / "disk/notes");
  fs::create_directory_symlink(h / "disk/notes", h / "link");
  nimbrel::Config config;
  config.mcp_port = nimbrel::test::free_port();
  ASSERT_TRUE(config.save(app_dir));

  nimbrel::test::ProbedPage app(h, {"storage_moves.js"}, {{"NIMBREL_LAUNCHER_PID", ""}, {"NIMBREL_HEADLESS", ""}});
  auto report = app.report("storage_moves", 120s);
  ASSERT_TRUE(report) << app.log("storage_moves");
  SCOPED_TRACE(report->dump(2));
  EXPECT_EQ((*report)["start"]["dir"], (h / "meetings").string());
  EXPECT_EQ((*report)["link"], json({{"value", {{"dir", (h / "link").string()}, {"display", "~/link"}}}}));
  EXPECT_EQ((*report)["data"], json({{"value",
                                      {{"dir", app_dir.string()}, {"display", "~/.local/share/com.quendalor.nimbrel"}}}}));
  EXPECT_EQ((*report)["away"], json({{"value", {{"dir", (h / "later").string()}, {"display", "~/later"}}}}));
  EXPECT_EQ(day_files_in(h / "later"), std::vector<std::string>{"2025-03-13.jsonl"});
  EXPECT_TRUE(day_files_in(app_dir).empty());
  EXPECT_TRUE(day_files_in(h / "disk/notes").empty());
  EXPECT_TRUE(fs::exists(app_dir / "config.json"));
  EXPECT_EQ(nimbrel::Config::load(app_dir)->transcripts_dir, (h / "later").string());

  // The data folder is still the program's, and so is the new transcripts folder.
  EXPECT_TRUE(nimbrel::test::folder_locked(app_dir));
  EXPECT_TRUE(nimbrel::test::folder_locked(h / "later"));
  {
    auto [status, output] = second_start(h, {}, h / "second.txt");
    EXPECT_EQ(status, 0) << output;
    const auto line = std::format("nimbrel: Nimbrel already runs with the data folder {} (process {}); this start "
                                  "ends and leaves it running\n",
                                  app_dir.string(), app.pid());
    EXPECT_NE(output.find(line), std::string::npos) << line;
  }
  {
    nimbrel::Config other;
    other.transcripts_dir = (h / "later").string();
    other.mcp_port = nimbrel::test::free_port();
    ASSERT_TRUE(other.save(h / "other/com.quendalor.nimbrel"));
    auto [status, output] = second_start(h, {{"XDG_DATA_HOME", (h / "other").string()}}, h / "third.txt");
    EXPECT_EQ(status, 0) << output;
    const auto line = std::format("nimbrel: Nimbrel already runs with the transcripts folder {} (process unknown); "
                                  "this start ends and leaves it running\n",
                                  (h / "later").string());
    EXPECT_NE(output.find(line), std::string::npos) << line;
  }

  EXPECT_EQ(app.end_with(SIGTERM, 20s), 0) << app.log();
}

}  // namespace
