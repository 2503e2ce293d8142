#pragma once
// For tests that run the program in a virtual X server: running a test again inside one,
// waiting for a condition, loopback ports, and finding, inspecting and closing top-level
// windows. Include it last: Xlib's macros (None, Bool, Status) clash with other headers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <format>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nimbrel::test {

struct SessionRun {
  std::optional<int> status;  // none when it was killed for writing nothing for too long
  std::string output;
};

// Runs the tests of this program matching `filter` again inside a private D-Bus session and a
// virtual X server (1280 x 800), with NIMBREL_IN_SESSION set. The run is ended once its output
// has not grown for `quiet`: a test that tells its progress there (ProbedPage::report) runs as
// long as it makes progress, however loaded the machine; one that does not has `quiet` in all.
inline SessionRun rerun_in_session(const std::string& filter,
                                   std::chrono::seconds quiet = std::chrono::seconds(240)) {
  nimbrel::testing::TempDir dir;
  auto log = dir.path() / "session.txt";
  pid_t pid = spawn({"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x800x24",
                     std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter},
                    {{"NIMBREL_IN_SESSION", "1"}}, log);
  std::uintmax_t written = 0;
  auto until = std::chrono::steady_clock::now() + quiet;
  std::optional<int> status;
  while (!(status = wait_exit(pid, std::chrono::milliseconds(200)))) {
    std::error_code ec;
    auto size = std::filesystem::file_size(log, ec);
    if (!ec && size != written) {
      written = size;
      until = std::chrono::steady_clock::now() + quiet;
    } else if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL), wait_exit(pid, std::chrono::seconds(5));
      break;
    }
  }
  auto output = nimbrel::testing::read_file(log);
  if (!status) output += std::format("\n(the session run wrote nothing for {} s and was ended)\n", quiet.count());
  return {status, output};
}

// Outside a session (NIMBREL_IN_SESSION unset): runs the tests matching `filter` again inside one
// (rerun_in_session), expects them to pass, prints what they wrote and answers true, and the
// calling test returns. Inside one: false, and the test goes on.
inline bool rerun_outside_session(const std::string& filter,
                                  std::chrono::seconds quiet = std::chrono::seconds(240)) {
  if (std::getenv("NIMBREL_IN_SESSION")) return false;
  auto run = rerun_in_session(filter, quiet);
  EXPECT_EQ(run.status, 0) << run.output;
  std::cout << run.output;
  return true;
}

inline bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return cond();
}

// A loopback port that was free a moment ago.
inline std::uint16_t free_port() {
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

inline bool accepts_connections(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

namespace detail {
inline XErrorHandler x_default_handler = nullptr;
inline int ignore_vanished_windows(Display* d, XErrorEvent* e) {
  if (e->error_code == BadWindow || e->error_code == BadDrawable) return 0;
  return x_default_handler ? x_default_handler(d, e) : 0;
}
}  // namespace detail

// The virtual X server's display, for looking at other programs' windows. A window can go away
// between two requests (the list of the screen's windows, then one of them): that request
// fails and answers 0, where Xlib's own handler would end the test.
inline Display* open_display() {
  XErrorHandler previous = XSetErrorHandler(detail::ignore_vanished_windows);
  if (previous != detail::ignore_vanished_windows) detail::x_default_handler = previous;
  return XOpenDisplay(nullptr);
}

// The top-level window with this title that takes close requests, searched from `w` down.
inline Window find_window(Display* d, Window w, const char* title) {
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

inline int map_state(Display* d, Window w) {
  XWindowAttributes a{};
  XSync(d, False);
  if (!XGetWindowAttributes(d, w, &a)) return -1;
  return a.map_state;
}

// What a window manager sends when the user closes the window.
inline void send_close_request(Display* d, Window w) {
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

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A window's size and its position on the screen.
inline Geometry geometry(Display* d, Window w) {
  XWindowAttributes a{};
  XGetWindowAttributes(d, w, &a);
  Geometry g{0, 0, a.width, a.height};
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
  return g;
}

}  // namespace nimbrel::test
