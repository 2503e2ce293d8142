// The program as a person runs it: installed for a normal user (made inside the build root
// for this test) with scripts/install-launcher, started through the menu entry's launcher in
// a scratch home, on a virtual X server with a private session bus. Later starts, "nimbrel:"
// links and D-Bus activation all reach the one running window.
//
// `tests/app/launcher_session_test.cpp` makes the user "nimbrel-person" in the build root and runs
// the installed launcher as that user in a scratch home under Xvfb and a private bus: second
// starts, a link through `gio open` and D-Bus activation reach one window; a `.wav` left in the
// transcripts folder survives; every file is the user's; a huge saved size is fitted.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <format>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"
#include "app/window_state.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nimbrel::test::accepts_connections;
using nimbrel::test::find_window;
using nimbrel::test::map_state;
using nimbrel::test::send_close_request;
using nimbrel::test::wait_until;
using nimbrel::testing::read_file;

namespace {

constexpr const char* kUser = "nimbrel-person";
const std::string kExe = NIMBREL_BUILD_DIR "/nimbrel";
// The full program, which the first stage (kExe) becomes when no instance runs.
const std::string kProgram = NIMBREL_BUILD_DIR "/nimbrel-app";

// Runs a command to its end (at most `limit`); its status, or -1 when it did not end.
int run_command(const std::vector<std::string>& argv, const fs::path& output,
                std::chrono::seconds limit = 60s, const nimbrel::test::Env& env = {}) {
  pid_t pid = nimbrel::test::spawn(argv, env, output);
  auto status = nimbrel::test::wait_exit(pid, limit);
  if (!status) {
    kill(pid, SIGKILL);
    nimbrel::test::wait_exit(pid, 5s);
  }
  return status.value_or(-1);
}

// The processes of this user running the program.
std::vector<pid_t> program_processes() {
  std::vector<pid_t> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(entry.path() / "exe", ec);
    if (!ec && exe == kProgram) found.push_back(std::stoi(entry.path().filename().string()));
  }
  return found;
}

// The program, once a command started it; ended with the test.
struct Program {
  std::vector<pid_t> pids;
  ~Program() { stop(); }
  void stop() {
    for (pid_t pid : pids) kill(pid, SIGTERM);
    for (pid_t pid : pids) nimbrel::test::wait_exit(pid, 10s);  // reaps the test's own children
    wait_until([] { return program_processes().empty(); }, 10s);
    pids.clear();
  }
};

// Whether the session bus has let go of the application's name (it notices an ended
// program a moment later).
bool name_released(const fs::path& scratch) {
  auto out = scratch / "name.txt";
  fs::remove(out);
  run_command({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
               "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.NameHasOwner", "com.quendalor.nimbrel"},
              out, 60s);
  return read_file(out).starts_with("(false,)");
}

// The value of `key` in a desktop entry or D-Bus service file.
std::string entry_value(const fs::path& file, const std::string& key) {
  std::smatch m;
  std::string text = read_file(file);
  if (std::regex_search(text, m, std::regex("(^|\n)" + key + "=([^\n]*)"))) return m[2];
  return {};
}

// Files and folders under `dir` (itself included) whose owner is not `uid`.
std::vector<std::string> not_owned_by(const fs::path& dir, uid_t uid) {
  std::vector<std::string> others;
  struct stat st{};
  if (lstat(dir.c_str(), &st) == 0 && st.st_uid != uid) others.push_back(dir.string());
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (lstat(e.path().c_str(), &st) == 0 && st.st_uid != uid) others.push_back(e.path().string());
  return others;
}

// Whether the input focus is on `w` or on a window inside it.
bool has_focus(Display* d, Window w) {
  Window at = 0;
  int revert = 0;
  XGetInputFocus(d, &at, &revert);
  while (at != 0 && at != PointerRoot) {
    if (at == w) return true;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(d, at, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (at == root) return false;
    at = parent;
  }
  return false;
}

// Whether `w` is the topmost window shown on the screen.
bool on_top(Display* d, Window w) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return false;
  Window top = 0;
  for (unsigned i = 0; i < count; ++i)
    if (map_state(d, children[i]) == IsViewable) top = children[i];
  if (children) XFree(children);
  return top == w;
}

// The lines of the program's log that tell what a second start handed over.
std::vector<std::string> hand_overs(const fs::path& log) {
  std::vector<std::string> found;
  std::istringstream in(read_file(log));
  for (std::string line; std::getline(in, line);)
    if (auto at = line.find("brought forward by a second start ("); at != std::string::npos)
      found.push_back(line.substr(at));
  return found;
}

// Makes the test's user inside the build root, once; nothing when users cannot be made here
// (a build root entered through a user namespace).
std::optional<passwd> test_user() {
  if (getpwnam(kUser) == nullptr) {
    nimbrel::testing::TempDir dir;
    if (run_command({"useradd", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh",
                     kUser},
                    dir.path() / "useradd.txt") != 0)
      return std::nullopt;
  }
  passwd* pw = getpwnam(kUser);
  if (!pw) return std::nullopt;
  return *pw;
}

}  // namespace

TEST(LauncherSession, EveryStartReachesTheOneWindow) {
  if (!std::getenv("NIMBREL_IN_SESSION")) {
    // Run this test again as the test's user, in a scratch home, inside a private D-Bus
    // session and a virtual X server.
    if (geteuid() != 0) GTEST_SKIP() << "making a user needs root inside the build root";
    auto user = test_user();
    if (!user) GTEST_SKIP() << "no user can be made in this build root";
    nimbrel::testing::TempDir home, logs;
    ASSERT_EQ(chown(home.path().c_str(), user->pw_uid, user->pw_gid), 0);
    auto log = logs.path() / "session.txt";
    pid_t pid = nimbrel::test::spawn(
        {"setpriv", std::format("--reuid={}", user->pw_uid), std::format("--regid={}", user->pw_gid),
         "--clear-groups", "env", "-i", "HOME=" + home.path().string(), "USER=" + std::string(kUser),
         "PATH=/usr/local/bin:/usr/bin:/bin", "LANG=C.UTF-8", "NIMBREL_IN_SESSION=1",
         // The session bus looks for services in the home of the user's account otherwise.
         "XDG_DATA_HOME=" + (home.path() / ".local/share").string(),
         // The bus inside the X server's session, so that what it starts finds the display.
         "xvfb-run", "-a", "-s", "-screen 0 1280x800x24", "dbus-run-session", "--",
         fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=LauncherSession.*"},
        {}, log);
    auto status = nimbrel::test::wait_exit(pid, 240s);
    if (!status) kill(pid, SIGKILL), nimbrel::test::wait_exit(pid, 5s);
    EXPECT_EQ(status, 0) << read_file(log);
    return;
  }

  ASSERT_NE(getuid(), 0u) << "the session runs as the test's user";
  const fs::path home = std::getenv("HOME");
  const fs::path app_dir = home / ".local/share/com.quendalor.nimbrel";
  const fs::path meetings = home / "meetings";
  const fs::path launcher = home / ".local/bin/nimbrel";

  // Installed as scripts/run installs it, for a build that runs natively here.
  ASSERT_EQ(run_command({NIMBREL_SOURCE_DIR "/scripts/install-launcher", "--exe", kExe}, home / "install.txt"), 0)
      << read_file(home / "install.txt");
  auto entry = home / ".local/share/applications/com.quendalor.nimbrel.desktop";
  EXPECT_EQ(entry_value(entry, "Exec"), std::format("\"{}\" %u", launcher.string()));
  EXPECT_EQ(entry_value(entry, "DBusActivatable"), "true");
  EXPECT_EQ(entry_value(entry, "MimeType"), "x-scheme-handler/nimbrel;");
  auto service = home / ".local/share/dbus-1/services/com.quendalor.nimbrel.service";
  EXPECT_EQ(entry_value(service, "Name"), "com.quendalor.nimbrel");
  EXPECT_EQ(entry_value(service, "Exec"), std::format("'{}' --gapplication-service", launcher.string()));

  // Settings with a free MCP port, and a window saved far larger than the screen.
  nimbrel::Config config;
  config.mcp_port = nimbrel::test::free_port();
  ASSERT_TRUE(config.save(app_dir));
  ASSERT_TRUE(nimbrel::window_state::save(app_dir / "window-state.json", "main", {99999, 99999, 50, 60, false}));

  // The first start, through what the menu entry runs.
  const nimbrel::test::Env env = {{"NIMBREL_LOG", "info"}};
  Program program;
  pid_t first = nimbrel::test::spawn({launcher.string()}, env, home / "first.txt");
  program.pids.push_back(first);
  ASSERT_TRUE(wait_until([&] { return accepts_connections(config.mcp_port); }, 60s)) << read_file(home / "first.txt");
  Display* d = nimbrel::test::open_display();
  ASSERT_NE(d, nullptr);
  Window w = 0;
  ASSERT_TRUE(wait_until([&] { return (w = find_window(d, DefaultRootWindow(d), "Nimbrel")) != 0; }, 60s));
  ASSERT_TRUE(wait_until([&] { return map_state(d, w) == IsViewable; }, 60s));

  // The huge saved size is kept inside the screen's work area (no window manager: the whole
  // screen), and so is the window.
  auto g = nimbrel::test::geometry(d, w);
  EXPECT_EQ(g.width, 1280);
  EXPECT_EQ(g.height, 800);
  EXPECT_EQ(g.x, 0);
  EXPECT_EQ(g.y, 0);

  // A recording left over in the transcripts folder while the program runs.
  auto wav = meetings / "left-over.wav";
  std::ofstream(wav) << "RIFF";

  // Each way of starting again, with the window hidden first and another window above it
  // holding the focus: the window comes back on top with the focus, the second start ends at
  // once with status 0, and the files of the running one are left alone. The desktop's start-up
  // id and activation token go with a link (the window needs them to take the focus where a
  // window manager prevents focus stealing).
  const nimbrel::test::Env activation = {{"DESKTOP_STARTUP_ID", "nimbrel-test-startup_TIME0"},
                                         {"XDG_ACTIVATION_TOKEN", "nimbrel-test-token"}};
  struct Way {
    const char* name;
    std::vector<std::string> argv;
    nimbrel::test::Env env;
  } ways[] = {
      {"second start", {launcher.string()}, {}},
      {"second start with a link", {launcher.string(), "nimbrel://oauth/done"}, activation},
      {"link opened by the desktop", {"gio", "open", "nimbrel://oauth/done"}, {}},
      // The full program itself, as every start ran before the first stage: GtkApplication's
      // own hand-over, which the first stage's must equal.
      {"the full program started again with a link", {kProgram, "nimbrel://oauth/done"}, activation},
      // An argument that would end the log's line and forge one of its own.
      {"second start with a line break in its link", {launcher.string(), "nimbrel://x\n[fake log line] error"}, {}},
  };
  Window other = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 300, 300, 0, 0, 0);
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    send_close_request(d, w);
    ASSERT_TRUE(wait_until([&] { return map_state(d, w) == IsUnmapped; }, 60s));
    XMapRaised(d, other);
    ASSERT_TRUE(wait_until([&] { return map_state(d, other) == IsViewable; }, 60s));
    XSetInputFocus(d, other, RevertToParent, CurrentTime);
    ASSERT_TRUE(wait_until([&] { return has_focus(d, other) && on_top(d, other); }, 60s));
    auto out = home / "again.txt";
    fs::remove(out);
    EXPECT_EQ(run_command(way.argv, out, 30s, way.env), 0) << read_file(out);
    EXPECT_TRUE(wait_until([&] { return map_state(d, w) == IsViewable; }, 60s)) << read_file(out);
    EXPECT_TRUE(wait_until([&] { return on_top(d, w) && has_focus(d, w); }, 60s)) << read_file(out);
    EXPECT_TRUE(fs::exists(wav));
    EXPECT_EQ(program_processes(), std::vector<pid_t>{first}) << "one program, one MCP server";
    EXPECT_EQ(read_file(out).find("MCP server"), std::string::npos) << read_file(out);
  }
  EXPECT_TRUE(accepts_connections(config.mcp_port));
  XDestroyWindow(d, other);

  // The first stage handed over the command line and platform data GtkApplication hands over
  // (GTK 3 does not send the activation token; the first stage adds it).
  const auto handed = hand_overs(home / "first.txt");
  ASSERT_EQ(handed.size(), 4u) << read_file(home / "first.txt");
  EXPECT_EQ(handed[0], "brought forward by a second start (arguments [], platform data {'cwd': <b'" +
                           fs::current_path().string() + "'>, 'options': <@a{sv} {}>})");
  const std::string token = ", 'activation-token': <'nimbrel-test-token'>";
  const auto at = handed[1].find(token);
  ASSERT_NE(at, std::string::npos) << handed[1];
  EXPECT_EQ(std::string(handed[1]).erase(at, token.size()), handed[2]);
  EXPECT_EQ(handed[2], "brought forward by a second start (arguments ['nimbrel://oauth/done'], platform data "
                       "{'cwd': <b'" + fs::current_path().string() +
                       "'>, 'options': <@a{sv} {}>, 'desktop-startup-id': <'nimbrel-test-startup_TIME0'>})");
  // The line break stays inside its line, escaped; no line of the log starts with the forgery.
  EXPECT_EQ(handed[3], "brought forward by a second start (arguments ['nimbrel://x\\n[fake log line] error'], "
                       "platform data {'cwd': <b'" + fs::current_path().string() + "'>, 'options': <@a{sv} {}>})");
  EXPECT_EQ(read_file(home / "first.txt").find("\n[fake log line]"), std::string::npos);

  // Everything the program wrote is in the user's home and belongs to the user.
  EXPECT_TRUE(fs::is_directory(meetings));
  EXPECT_TRUE(fs::is_directory(app_dir / "webview"));
  EXPECT_TRUE(fs::is_regular_file(app_dir / "window-state.json"));
  EXPECT_EQ(not_owned_by(home, getuid()), std::vector<std::string>{});
  program.stop();
  ASSERT_TRUE(wait_until([&] { return name_released(home); }, 60s));

  // With no program running, a link starts it through the D-Bus service, and the window shows.
  EXPECT_EQ(run_command({"gio", "open", "nimbrel://oauth/done"}, home / "activated.txt", 60s), 0)
      << read_file(home / "activated.txt");
  ASSERT_TRUE(wait_until([&] { return (w = find_window(d, DefaultRootWindow(d), "Nimbrel")) != 0; }, 60s));
  EXPECT_TRUE(wait_until([&] { return map_state(d, w) == IsViewable; }, 60s));
  EXPECT_TRUE(wait_until([&] { return accepts_connections(config.mcp_port); }, 60s));
  program.pids = program_processes();
  EXPECT_EQ(program.pids.size(), 1u);
  XCloseDisplay(d);
}
