// Folders reached through links, and the data folder as the transcripts folder, with the real
// program started headless through the installed launcher (no display, a session bus of each
// start's own, so that the folders' locks decide): the first start runs (its MCP server
// listens); a second start whose folder is the first one's under another name (the link's
// target, a link to the link, the path of a folder the first reaches through a link) finds it
// held and ends with its line; a signal to the first launcher then ends the program as "Quit"
// does.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <format>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/config.hpp"
#include "tests/support/folder_holder.hpp"
#include "tests/support/headless_start.hpp"
#include "tests/support/process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using nimbrel::test::log_has;
using nimbrel::testing::read_file;

// Whether the start logged `line` while it still ran (false once it has ended without it; its
// status then in `ended`). Waits as long as the start goes on, up to a limit far above what a
// loaded machine needs.
bool runs_to(pid_t pid, const fs::path& log, const std::string& line, std::optional<int>& ended) {
  return nimbrel::test::wait_until(
             [&] {
               if (log_has(log, line)) return true;
               if (!ended) ended = nimbrel::test::wait_exit(pid, 0ms);
               return ended.has_value();
             },
             240s) &&
         log_has(log, line);
}

// Ends a running start as a signal to its launcher does: the program quits as on "Quit" (status
// 0).
void stop(pid_t pid, const fs::path& log) {
  kill(pid, SIGTERM);
  const auto ended = nimbrel::test::wait_exit(pid, 120s);
  if (!ended) kill(pid, SIGKILL), nimbrel::test::wait_exit(pid, 10s);
  EXPECT_EQ(ended, 0) << read_file(log);
}

TEST(LinkedFolders, TheProgramRunsAndASecondStartByAnotherNameEndsWithItsLine) {
  nimbrel::test::PulseServer server;  // PULSE_SERVER for the programs too
  const fs::path kData = ".local/share/com.quendalor.nimbrel";
  struct Case {
    const char* name;
    // Makes the folders under `home` before any start (the data folders are made by the tests
    // below when missing).
    std::function<void(const fs::path& home)> lay_out;
    // The first start's transcripts folder setting (under the home folder), none: ~/meetings.
    std::optional<fs::path> first_transcripts;
    // The second start's XDG_DATA_HOME and transcripts folder setting (under the home folder).
    fs::path second_data_home;
    std::optional<fs::path> second_transcripts;
    // The folder the second start finds held (under the home folder), and whether it is the
    // data folder (named with the first launcher) or the transcripts folder (no holder named).
    fs::path held;
    bool data_folder;
  } cases[] = {
      {"~/meetings a link to a folder; another data folder names its target",
       [](const fs::path& home) {
         fs::create_directories(home / "disk/notes");
         fs::create_directory_symlink(home / "disk/notes", home / "meetings");
       },
       std::nullopt, "second", fs::path("disk/notes"), "disk/notes", false},
      {"the data folder a link to a folder; another start's data folder is its target",
       [&](const fs::path& home) {
         fs::create_directories(home / "disk/com.quendalor.nimbrel");
         fs::create_directories(home / ".local/share");
         fs::create_directory_symlink(home / "disk/com.quendalor.nimbrel", home / kData);
       },
       std::nullopt, "disk", std::nullopt, "disk/com.quendalor.nimbrel", true},
      {"transcripts_dir a link to a folder; another data folder names a link to that link",
       [](const fs::path& home) {
         fs::create_directories(home / "disk/notes");
         fs::create_directory_symlink(home / "disk/notes", home / "link");
         fs::create_symlink(home / "link", home / "link-to-link");
       },
       fs::path("link"), "second", fs::path("link-to-link"), "link-to-link", false},
      {"transcripts_dir the data folder; another data folder names it too",
       [](const fs::path&) {}, kData, "second", kData, kData, false},
      {"transcripts_dir a link to the data folder; another data folder names the data folder",
       [&](const fs::path& home) {
         fs::create_directories(home / kData);
         fs::create_directory_symlink(home / kData, home / "data-link");
       },
       fs::path("data-link"), "second", kData, kData, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::testing::TempDir home;
    const fs::path h = home.path();
    c.lay_out(h);
    ASSERT_NO_FATAL_FAILURE(nimbrel::test::install_launcher(h));
    nimbrel::Config first_config, second_config;
    first_config.mcp_port = nimbrel::test::free_port();
    if (c.first_transcripts) first_config.transcripts_dir = (h / *c.first_transcripts).string();
    ASSERT_NO_FATAL_FAILURE(nimbrel::test::save_recording_settings(h / kData, first_config));
    // A second data folder of its own has settings of its own (the first's is never read).
    if (!c.data_folder) {
      second_config.mcp_port = nimbrel::test::free_port();
      if (c.second_transcripts) second_config.transcripts_dir = (h / *c.second_transcripts).string();
      ASSERT_TRUE(second_config.save(h / c.second_data_home / "com.quendalor.nimbrel"));
    }

    const auto env = nimbrel::test::headless_env(h);
    const auto first_log = h / "first.txt";
    const pid_t first = nimbrel::test::spawn({nimbrel::test::launcher_in(h).string()}, env, first_log);
    std::optional<int> first_ended;
    const bool runs = runs_to(first, first_log,
                              std::format("MCP server listening on http://127.0.0.1:{}/mcp", first_config.mcp_port),
                              first_ended);
    EXPECT_TRUE(runs) << read_file(first_log);
    if (runs) {
      auto second_env = env;
      second_env.emplace_back("XDG_DATA_HOME", (h / c.second_data_home).string());
      const auto second_log = h / "second.txt";
      const pid_t second = nimbrel::test::spawn({nimbrel::test::launcher_in(h).string()}, second_env, second_log);
      const auto ended = nimbrel::test::wait_exit(second, 120s);
      if (!ended) kill(second, SIGKILL), nimbrel::test::wait_exit(second, 10s);
      EXPECT_EQ(ended, 0) << read_file(second_log);
      const std::string line =
          c.data_folder
              ? std::format("nimbrel: Nimbrel already runs with the data folder {} (process {}, headless); "
                            "this start ends and leaves it running\n",
                            (h / c.held).string(), first)
              : std::format("nimbrel: Nimbrel already runs with the transcripts folder {} (process unknown); "
                            "this start ends and leaves it running\n",
                            (h / c.held).string());
      EXPECT_TRUE(log_has(second_log, line)) << line << "\n" << read_file(second_log);
      // The first one still holds its folders.
      EXPECT_TRUE(nimbrel::test::folder_locked(h / c.held));
      EXPECT_TRUE(nimbrel::test::folder_locked(h / kData));
    }
    if (!first_ended) stop(first, first_log);
  }
}

// The data folder bind-mounted where the transcripts folder is set to be (one folder on one
// device under a path no link leads from): the start in that mount namespace runs on one lock
// for both, and another data folder naming the data folder as its transcripts folder ends with
// its line.
TEST(LinkedFolders, TheDataFolderMountedAsTheTranscriptsFolderRuns) {
  nimbrel::test::PulseServer server;
  nimbrel::testing::TempDir home;
  const fs::path h = home.path();
  const fs::path data = h / ".local/share/com.quendalor.nimbrel", mounted = h / "mounted";
  fs::create_directories(data);
  fs::create_directories(mounted);
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::install_launcher(h));
  nimbrel::Config first_config, second_config;
  first_config.mcp_port = nimbrel::test::free_port();
  first_config.transcripts_dir = mounted.string();
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::save_recording_settings(data, first_config));
  second_config.mcp_port = nimbrel::test::free_port();
  second_config.transcripts_dir = data.string();
  ASSERT_TRUE(second_config.save(h / "second/com.quendalor.nimbrel"));

  const auto env = nimbrel::test::headless_env(h);
  const auto first_log = h / "first.txt";
  const pid_t first = nimbrel::test::spawn(
      {"unshare", "-m", "--propagation", "unchanged", "sh", "-c",
       "mount --bind \"$0\" \"$1\" || { echo 'no bind mount here'; exit 3; }; exec \"$2\"", data.string(),
       mounted.string(), nimbrel::test::launcher_in(h).string()},
      env, first_log);
  std::optional<int> first_ended;
  const bool runs = runs_to(first, first_log,
                            std::format("MCP server listening on http://127.0.0.1:{}/mcp", first_config.mcp_port),
                            first_ended);
  if (!runs && log_has(first_log, "no bind mount here")) GTEST_SKIP() << read_file(first_log);
  ASSERT_TRUE(runs) << read_file(first_log);
  auto second_env = env;
  second_env.emplace_back("XDG_DATA_HOME", (h / "second").string());
  const auto second_log = h / "second.txt";
  const pid_t second = nimbrel::test::spawn({nimbrel::test::launcher_in(h).string()}, second_env, second_log);
  const auto ended = nimbrel::test::wait_exit(second, 120s);
  if (!ended) kill(second, SIGKILL), nimbrel::test::wait_exit(second, 10s);
  EXPECT_EQ(ended, 0) << read_file(second_log);
  const std::string line = std::format(
      "nimbrel: Nimbrel already runs with the transcripts folder {} (process unknown); this start ends and leaves "
      "it running\n",
      data.string());
  EXPECT_TRUE(log_has(second_log, line)) << line << "\n" << read_file(second_log);
  stop(first, first_log);
}

// One data folder named two ways, by a link (the person's XDG_DATA_HOME reaches it through a
// linked com.quendalor.nimbrel) and by its path (XDG_DATA_HOME set to the disk), started at the
// same moment, over and over: each time exactly one runs, and the other ends with its line,
// naming the folder as it named it.
TEST(LinkedFolders, TwoStartsAtOnceOnOneDataFolderByTwoNamesRunOne) {
  nimbrel::test::PulseServer server;
  nimbrel::testing::TempDir home;
  const fs::path h = home.path();
  const fs::path by_path = h / "disk/com.quendalor.nimbrel", by_link = h / ".local/share/com.quendalor.nimbrel";
  fs::create_directories(by_path);
  fs::create_directories(h / ".local/share");
  fs::create_directory_symlink(by_path, by_link);
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::install_launcher(h));
  nimbrel::Config config;
  config.mcp_port = nimbrel::test::free_port();
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::save_recording_settings(by_path, config));
  const std::string listening = std::format("MCP server listening on http://127.0.0.1:{}/mcp", config.mcp_port);

  struct Start {
    fs::path named;  // the data folder as this start names it
    nimbrel::test::Env env;
    fs::path log;
    pid_t pid = -1;
    std::optional<int> ended;
  };
  auto by_path_env = nimbrel::test::headless_env(h);
  by_path_env.emplace_back("XDG_DATA_HOME", (h / "disk").string());
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(std::format("round {}", round));
    Start starts[] = {{by_link, nimbrel::test::headless_env(h), h / std::format("link-{}.txt", round), -1, {}},
                      {by_path, by_path_env, h / std::format("path-{}.txt", round), -1, {}}};
    for (auto& start : starts) start.pid = nimbrel::test::spawn({nimbrel::test::launcher_in(h).string()}, start.env, start.log);
    // Settled once one start has ended and the other listens, or both have ended.
    const auto settled = [&] {
      for (auto& start : starts)
        if (!start.ended) start.ended = nimbrel::test::wait_exit(start.pid, 0ms);
      const bool one_ended = starts[0].ended || starts[1].ended;
      const bool one_listens = log_has(starts[0].log, listening) || log_has(starts[1].log, listening);
      return (starts[0].ended && starts[1].ended) || (one_ended && one_listens);
    };
    EXPECT_TRUE(nimbrel::test::wait_until(settled, 240s));
    int running = 0;
    for (auto& start : starts) {
      if (start.ended) {
        EXPECT_EQ(start.ended, 0) << read_file(start.log);
        const std::string line = "nimbrel: Nimbrel already runs with the data folder " + start.named.string() + " (";
        EXPECT_TRUE(log_has(start.log, line)) << line << "\n" << read_file(start.log);
      } else {
        ++running;
        EXPECT_TRUE(log_has(start.log, listening)) << read_file(start.log);
        stop(start.pid, start.log);
      }
    }
    EXPECT_EQ(running, 1);
    if (running != 1) break;
  }
}

}  // namespace
