// Two starts of the installed launcher by one person on a machine without a display (a text
// login, `su -`, a server): with a session bus of the person's own (named by
// DBUS_SESSION_BUS_ADDRESS, or only present as $XDG_RUNTIME_DIR/bus) the second start hands over
// to the first on it, as on a desktop; without one each start has a bus of its own, and the
// second finds the data folder's lock held and ends with a line naming the first. Either way one
// program records: a sentence played into the microphone gives one line. A signal to the first
// launcher's process then ends the program as "Quit" does (its exit hook logs), and the launcher
// ends with the program's exit status; a launcher killed outright takes the program with it.
//
// The program runs natively here (the launcher installed without a root) on the tests' private
// sound server, with the generated Parakeet model that reads any speech as "the page".
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <format>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/config.hpp"
#include "app/data_folder_lock.hpp"
#include "tests/support/headless_start.hpp"
#include "tests/support/process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/speech.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nimbrel::test::log_has;
using nimbrel::testing::read_file;

namespace {

enum class Bus { address, runtime_dir, none };

// A private session bus listening at `socket`, ended with the value.
struct SessionBus {
  explicit SessionBus(const fs::path& socket) : socket_(socket) {
    pid_ = nimbrel::test::spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                 "--address=unix:path=" + socket.string()},
                                {}, socket.parent_path() / "bus.txt");
    nimbrel::test::wait_until([&] { return fs::exists(socket_); }, 60s);
  }
  ~SessionBus() {
    kill(pid_, SIGTERM);
    nimbrel::test::wait_exit(pid_, 10s);
  }
  std::string address() const { return "unix:path=" + socket_.string(); }

 private:
  fs::path socket_;
  pid_t pid_ = 0;
};

// The lines of every day file in `folder`.
std::vector<std::string> day_lines(const fs::path& folder) {
  std::vector<std::string> lines;
  if (!fs::is_directory(folder)) return lines;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".jsonl") continue;
    std::istringstream in(read_file(entry.path()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The processes below `pid`, found through /proc.
std::vector<pid_t> descendants(pid_t pid) {
  std::vector<pid_t> found;
  std::vector<pid_t> todo{pid};
  while (!todo.empty()) {
    pid_t at = todo.back();
    todo.pop_back();
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(std::format("/proc/{}/task", at), ec)) {
      std::istringstream in(read_file(task.path() / "children"));
      for (pid_t child; in >> child;) found.push_back(child), todo.push_back(child);
    }
  }
  return found;
}

bool alive(pid_t pid) {
  const std::string text = read_file(std::format("/proc/{}/stat", pid));
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

TEST(HeadlessLaunch, OneProgramRecordsWhateverTheBus) {
  nimbrel::test::PulseServer server;  // PULSE_SERVER for the programs too
  const auto sentence = nimbrel::test::espeak(nimbrel::test::crisp_sentences()[0]);
  struct Case {
    const char* name;
    Bus bus;
    int signal;  // sent to the first launcher at the end
  } cases[] = {
      {"a session bus named by its address", Bus::address, SIGTERM},
      {"a session bus in the runtime folder only", Bus::runtime_dir, SIGINT},
      {"no session bus", Bus::none, SIGTERM},
      // The launcher killed outright takes the program and its servers with it (each gets
      // SIGTERM; the program may find its display gone first).
      {"no session bus, the launcher killed", Bus::none, SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::testing::TempDir home, runtime;
    const fs::path app_dir = home.path() / ".local/share/com.quendalor.nimbrel";
    const fs::path launcher = nimbrel::test::launcher_in(home.path());
    ASSERT_NO_FATAL_FAILURE(nimbrel::test::install_launcher(home.path()));

    // Settings naming the Parakeet model, which is in place: nothing is downloaded.
    nimbrel::Config config;
    config.mcp_port = nimbrel::test::free_port();
    ASSERT_NO_FATAL_FAILURE(nimbrel::test::save_recording_settings(app_dir, config));

    std::optional<SessionBus> bus;
    nimbrel::test::Env env = nimbrel::test::headless_env(home.path());
    if (c.bus != Bus::none) bus.emplace(runtime.path() / "bus");
    if (c.bus == Bus::address) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", bus->address());
    if (c.bus == Bus::runtime_dir) env.emplace_back("XDG_RUNTIME_DIR", runtime.path().string());

    // The first start records once it listens.
    const auto first_log = home.path() / "first.txt";
    const pid_t first = nimbrel::test::spawn({launcher.string()}, env, first_log);
    ASSERT_TRUE(nimbrel::test::wait_until(
        [&] { return log_has(first_log, "listening for speech") && !server.source_output_of("Nimbrel microphone").empty(); },
        180s))
        << read_file(first_log);

    // The second ends at once: handed over on the person's bus, else at the data folder's lock.
    const auto second_log = home.path() / "second.txt";
    const pid_t second = nimbrel::test::spawn({launcher.string()}, env, second_log);
    const auto ended = nimbrel::test::wait_exit(second, 120s);
    if (!ended) kill(second, SIGKILL), nimbrel::test::wait_exit(second, 10s);
    ASSERT_EQ(ended, 0) << read_file(second_log);
    const std::string line = nimbrel::already_running_line(app_dir, {.pid = first, .headless = true});
    if (c.bus == Bus::none) {
      EXPECT_TRUE(log_has(second_log, line + "\n")) << read_file(second_log);
    } else {
      EXPECT_TRUE(log_has(first_log, "brought forward by a second start")) << read_file(first_log);
      EXPECT_FALSE(log_has(second_log, "already runs")) << read_file(second_log);
      // Logged at info, as NIMBREL_LOG asks, by the stage that hands over.
      EXPECT_TRUE(log_has(second_log, " info  nimbrel::app: handing over to the running instance\n"))
          << read_file(second_log);
    }

    // One sentence, one line.
    server.play("mic_in", sentence);
    EXPECT_TRUE(nimbrel::test::wait_until([&] { return !day_lines(home.path() / "meetings").empty(); }, 180s))
        << read_file(first_log);
    server.wait_played();
    const auto lines = day_lines(home.path() / "meetings");
    ASSERT_EQ(lines.size(), 1u) << read_file(first_log);
    EXPECT_NE(lines[0].find("\"text\":\"the page\""), std::string::npos) << lines[0];

    if (c.signal == SIGKILL) {
      const auto family = descendants(first);
      ASSERT_FALSE(family.empty());
      kill(first, SIGKILL);
      EXPECT_EQ(nimbrel::test::wait_exit(first, 120s), 128 + SIGKILL);
      EXPECT_TRUE(nimbrel::test::wait_until([&] { return std::ranges::none_of(family, alive); }, 120s))
          << read_file(first_log);
      for (pid_t pid : family)
        if (alive(pid)) kill(pid, SIGKILL);
      continue;
    }
    // The signal to the launcher ends the program through its exit hook; the launcher ends with
    // the program's status (0, as after "Quit").
    kill(first, c.signal);
    const auto status = nimbrel::test::wait_exit(first, 120s);
    if (!status) kill(first, SIGKILL), nimbrel::test::wait_exit(first, 10s);
    EXPECT_EQ(status, 0) << read_file(first_log);
    EXPECT_TRUE(log_has(first_log, "quit on SIGTERM")) << read_file(first_log);
  }
}

}  // namespace
