// The desktop program in a real X11 session (Xvfb) with a private D-Bus session: the test page
// drives the bridge, a second start reaches the first, a close request hides the window.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <format>
#include <fstream>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/window_state.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

// Xlib last: its macros (None, Bool, Status) clash with other headers.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return cond();
}

// The top-level window with this title that takes close requests.
Window find_window(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    Atom* protocols = nullptr;
    int n = 0;
    if (match && XGetWMProtocols(d, w, &protocols, &n)) {
      XFree(protocols);
      return w;
    }
  }
  Window root, parent, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; ++i) found = find_window(d, children[i], title);
  if (children) XFree(children);
  return found;
}

int map_state(Display* d, Window w) {
  XWindowAttributes a{};
  XSync(d, False);
  if (!XGetWindowAttributes(d, w, &a)) return -1;
  return a.map_state;
}

void send_close_request(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

std::uint16_t free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

bool accepts_connections(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

}  // namespace

TEST(WindowSession, BridgeSecondStartCloseAndScreenshot) {
  if (!std::getenv("NIMBREL_IN_SESSION")) {
    // Run this test again inside a private D-Bus session and a virtual X server.
    nimbrel::testing::TempDir dir;
    auto log = dir.path() / "session.txt";
    pid_t pid = nimbrel::test::spawn(
        {"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
         fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=WindowSession.*"},
        {{"NIMBREL_IN_SESSION", "1"}}, log);
    auto status = nimbrel::test::wait_exit(pid, 240s);
    if (!status) kill(pid, SIGKILL);
    EXPECT_EQ(status, 0) << nimbrel::testing::read_file(log);
    return;
  }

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
  ASSERT_EQ(r["events"].size(), 1u);
  EXPECT_EQ(r["events"][0]["name"], "test:event");
  EXPECT_EQ(r["events"][0]["payload"]["text"], "quote \" and line\u2028separator");
  EXPECT_EQ(r["storage"], "kept");
  EXPECT_EQ(r["location"], "nimbrel-app://localhost/");

  // The setup hook started the MCP endpoint on the configured port.
  EXPECT_TRUE(wait_until([&] { return accepts_connections(config.mcp_port); }, 10s));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);

  // The folder picker opened by the page's pick_directory; closing it answers null.
  Window picker = 0;
  ASSERT_TRUE(wait_until([&] { return (picker = find_window(d, DefaultRootWindow(d), "Choose a folder")) != 0; }, 20s));
  ASSERT_TRUE(wait_until([&] { return map_state(d, picker) == IsViewable; }, 10s));
  send_close_request(d, picker);
  ASSERT_TRUE(wait_until([&] { return fs::exists(reports / "picker.json"); }, 20s));
  EXPECT_EQ(json::parse(nimbrel::testing::read_file(reports / "picker.json"))["results"]["picked"],
            json({{"ok", nullptr}}));

  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(d, DefaultRootWindow(d), "Nimbrel")) != 0; }, 10s));
  ASSERT_TRUE(wait_until([&] { return map_state(d, w) == IsViewable; }, 10s));
  XWindowAttributes attrs{};
  XGetWindowAttributes(d, w, &attrs);
  EXPECT_EQ(attrs.width, 1000);  // the saved size is restored
  EXPECT_EQ(attrs.height, 650);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, 30);  // and the saved position (no window manager runs here)
  EXPECT_EQ(y, 40);

  // A screenshot of the window shows the page (more than one colour).
  auto shot = home.path() / "window.png";
  command_output("xwd -silent -id " + std::to_string(w) + " | convert xwd:- " + shot.string());
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(fs::file_size(shot), 0u);
  EXPECT_GT(std::stoi("0" + command_output("identify -format %k " + shot.string())), 1);

  // A close request hides the window and keeps the process; the state is saved.
  send_close_request(d, w);
  EXPECT_TRUE(wait_until([&] { return map_state(d, w) == IsUnmapped; }, 10s));
  EXPECT_FALSE(nimbrel::test::wait_exit(first, 500ms)) << "the close request ended the process";
  auto state_file = home.path() / ".local/share/com.quendalor.nimbrel/window-state.json";
  ASSERT_TRUE(fs::exists(state_file));
  json state = json::parse(nimbrel::testing::read_file(state_file));
  EXPECT_EQ(state["main"]["width"], 1000);
  EXPECT_EQ(state["main"]["height"], 650);
  EXPECT_EQ(state["main"]["maximized"], false);

  // A second start with a link reaches the first, which shows its window; the second exits 0.
  pid_t second = nimbrel::test::spawn({app, "nimbrel://oauth/done"}, env, home.path() / "second.txt");
  EXPECT_EQ(nimbrel::test::wait_exit(second, 30s), 0) << nimbrel::testing::read_file(home.path() / "second.txt");
  EXPECT_TRUE(wait_until([&] { return map_state(d, w) == IsViewable; }, 10s));
  EXPECT_FALSE(nimbrel::test::wait_exit(first, 100ms));

  // The page's restart replaces the process with a fresh start that loads the page again.
  std::ofstream(reports / "restart-now") << "";
  ASSERT_TRUE(wait_until([&] { return fs::exists(reports / "restarted.json"); }, 30s))
      << nimbrel::testing::read_file(app_log);
  EXPECT_FALSE(nimbrel::test::wait_exit(first, 100ms));
  json restarted = json::parse(nimbrel::testing::read_file(reports / "restarted.json"));
  EXPECT_EQ(restarted["results"]["status"]["ok"]["recording"], false);
  XCloseDisplay(d);
}
