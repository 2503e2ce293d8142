// The desktop program in a real X11 session (Xvfb) with a private D-Bus session: the test page
// drives the bridge, a second start reaches the first, a close request hides the window.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <format>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/window_state.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using nimbrel::test::accepts_connections;
using nimbrel::test::command_output;
using nimbrel::test::find_window;
using nimbrel::test::free_port;
using nimbrel::test::map_state;
using nimbrel::test::send_close_request;
using nimbrel::test::wait_until;

TEST(WindowSession, BridgeSecondStartCloseAndScreenshot) {
  // Every step of the session has its own limit, so the session always ends; this limit only
  // catches one that hangs, and is far above their sum on a busy machine.
  if (nimbrel::test::rerun_outside_session("WindowSession.*", 1800s)) return;

  nimbrel::testing::TempDir home;
  auto reports = home.path() / "reports";
  fs::create_directories(reports);
  auto report = reports / "bridge.json";
  auto app_log = home.path() / "app.txt";
  const std::string app = NIMBREL_BUILD_DIR "/nimbrel_bridge_app";
  nimbrel::test::Env env = {{"HOME", home.path().string()},
                            {"XDG_DATA_HOME", ""},
                            {"XDG_CONFIG_HOME", ""},
                            {"NIMBREL_TEST_REPORT", reports.string()},
                            {"NIMBREL_LOG", "info"},
                            {"TZ", "UTC"}};
  // Settings with a free MCP port, and a window state saved by an earlier run.
  auto app_dir = home.path() / ".local/share/com.quendalor.nimbrel";
  nimbrel::Config config;
  config.mcp_port = free_port();
  ASSERT_TRUE(config.save(app_dir));
  ASSERT_TRUE(nimbrel::window_state::save(app_dir / "window-state.json", "main",
                                          {1000, 650, 30, 40, false}));
  // One transcript line on 1 January 2026.
  setenv("TZ", "UTC", 1);
  auto line = nimbrel::Store::create(home.path() / "meetings")
                  ->append(*nimbrel::parse_rfc3339("2026-01-01T09:00:00Z"), 1500, "Hallo.", "de");
  ASSERT_TRUE(line) << line.error().describe();

  pid_t first = nimbrel::test::spawn({app}, env, app_log);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      if (!nimbrel::test::wait_exit(pid, 10s)) kill(pid, SIGKILL), nimbrel::test::wait_exit(pid, 5s);
    }
  } stop{first};

  // The page's report through the bridge.
  ASSERT_TRUE(wait_until([&] { return fs::exists(report); }, 60s)) << nimbrel::testing::read_file(app_log);
  json r = json::parse(nimbrel::testing::read_file(report))["results"];
  SCOPED_TRACE(r.dump(2));
  EXPECT_EQ(r["status"]["ok"]["recording"], false);
  EXPECT_EQ(r["status"]["ok"]["mcp_url"], std::format("http://127.0.0.1:{}/mcp", config.mcp_port));
  EXPECT_EQ(r["transcript"]["ok"], json::parse(R"([{"t": "2026-01-01T09:00:00Z", "d": 1500,
                                                    "text": "Hallo.", "lang": "de"}])"));
  EXPECT_TRUE(r["bad_date"]["err"].is_string());
  EXPECT_FALSE(r["bad_date"]["err"].get<std::string>().empty());
  EXPECT_TRUE(r["bad_type"]["err"].get<std::string>().starts_with("invalid args `date` for command `load_transcript`: "))
      << r["bad_type"];
  EXPECT_EQ(r["unknown"]["err"], "Command no_such_command not found");
  EXPECT_EQ(r["acl"]["err"], "Command plugin:process|exit not allowed by ACL");
  EXPECT_EQ(r["scope"]["err"], "Not allowed to open url file:///etc/passwd");
  EXPECT_EQ(r["version"]["ok"], "0.3.3");
  EXPECT_EQ(r["written"]["ok"], json::parse(R"({"z": 1, "a": ["two", null, "line\u2028separator"]})"));
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["name"], "test:event");
  EXPECT_EQ(r["events"][0]["payload"]["text"], "quote \" and line\u2028separator");
  EXPECT_EQ(r["storage"], "kept");
  EXPECT_EQ(r["location"], "nimbrel-app://localhost/");

  // The setup hook started the MCP endpoint on the configured port.
  EXPECT_TRUE(wait_until([&] { return accepts_connections(config.mcp_port); }, 60s));

  Display* d = nimbrel::test::open_display();
  ASSERT_NE(d, nullptr);

  // The folder picker opened by the page's pick_directory; closing it answers null.
  Window picker = 0;
  ASSERT_TRUE(wait_until([&] { return (picker = find_window(d, DefaultRootWindow(d), "Choose a folder")) != 0; }, 60s));
  ASSERT_TRUE(wait_until([&] { return map_state(d, picker) == IsViewable; }, 60s));
  send_close_request(d, picker);
  ASSERT_TRUE(wait_until([&] { return fs::exists(reports / "picker.json"); }, 60s));
  EXPECT_EQ(json::parse(nimbrel::testing::read_file(reports / "picker.json"))["results"]["picked"],
            json({{"ok", nullptr}}));

  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(d, DefaultRootWindow(d), "Nimbrel")) != 0; }, 60s));
  ASSERT_TRUE(wait_until([&] { return map_state(d, w) == IsViewable; }, 60s));
  auto g = nimbrel::test::geometry(d, w);
  EXPECT_EQ(g.width, 1000);  // the saved size is restored
  EXPECT_EQ(g.height, 650);
  EXPECT_EQ(g.x, 30);  // and the saved position (no window manager runs here)
  EXPECT_EQ(g.y, 40);

  // A screenshot of the window shows the page (more than one colour).
  auto shot = home.path() / "window.png";
  command_output("xwd -silent -id " + std::to_string(w) + " | convert xwd:- " + shot.string());
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 0u);
  EXPECT_GT(std::stoi("0" + command_output("identify -format %k " + shot.string())), 1);

  // A close request hides the window and keeps the process; the state is saved.
  send_close_request(d, w);
  EXPECT_TRUE(wait_until([&] { return map_state(d, w) == IsUnmapped; }, 60s));
  EXPECT_FALSE(nimbrel::test::wait_exit(first, 500ms)) << "the close request ended the process";
  auto state_file = home.path() / ".local/share/com.quendalor.nimbrel/window-state.json";
  ASSERT_TRUE(fs::exists(state_file));
  json state = json::parse(nimbrel::testing::read_file(state_file));
  EXPECT_EQ(state["main"]["width"], 1000);
  EXPECT_EQ(state["main"]["height"], 650);
  EXPECT_EQ(state["main"]["maximized"], false);

  // A second start with a link reaches the first, which shows its window; the second exits 0.
  pid_t second = nimbrel::test::spawn({app, "nimbrel://oauth/done"}, env, home.path() / "second.txt");
  EXPECT_EQ(nimbrel::test::wait_exit(second, 120s), 0) << nimbrel::testing::read_file(home.path() / "second.txt");
  EXPECT_TRUE(wait_until([&] { return map_state(d, w) == IsViewable; }, 60s));
  EXPECT_FALSE(nimbrel::test::wait_exit(first, 100ms));

  // The page's restart replaces the process with a fresh start that loads the page again. On a
  // busy machine a restart may take long: each of its steps (the old image says it restarts, the
  // new one says it starts, its page reports) has its own limit, from the step before.
  auto starts = [&] {
    const std::string text = nimbrel::testing::read_file(app_log);
    static const std::regex start("nimbrel \\S+ starting\n");
    return std::distance(std::sregex_iterator(text.begin(), text.end(), start), std::sregex_iterator());
  };
  const auto started_before = starts();
  std::ofstream(reports / "restart-now") << "";
  ASSERT_TRUE(wait_until([&] { return nimbrel::testing::read_file(app_log).find("restarting as ") != std::string::npos; },
                         120s))
      << nimbrel::testing::read_file(app_log);
  ASSERT_TRUE(wait_until([&] { return starts() > started_before; }, 120s)) << nimbrel::testing::read_file(app_log);
  ASSERT_TRUE(wait_until([&] { return fs::exists(reports / "restarted.json"); }, 120s))
      << nimbrel::testing::read_file(app_log);
  EXPECT_FALSE(nimbrel::test::wait_exit(first, 100ms));
  json restarted = json::parse(nimbrel::testing::read_file(reports / "restarted.json"));
  EXPECT_EQ(restarted["results"]["status"]["ok"]["recording"], false);
  XCloseDisplay(d);
}
