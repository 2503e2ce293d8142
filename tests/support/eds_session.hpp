#pragma once
// Runs tests of the current program again inside a private D-Bus session (dbus-run-session),
// where the bus starts Evolution Data Server's registry and calendar factory on demand; their
// settings, data and cache live in a fresh folder, so the user's own calendars are never seen.
// The test writes its calendar and identity sources (`write_source`) before anything contacts
// the registry.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>

#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::testing {

inline constexpr const char* kEdsSessionVar = "NIMBREL_IN_EDS_SESSION";

// The value the runner gave this process (empty outside such a run).
inline std::string eds_session_mode() {
  const char* v = std::getenv(kEdsSessionVar);
  return v ? v : "";
}

struct SessionRun {
  std::optional<int> status;  // none when it had to be killed
  std::string output;
};

// Runs the tests matching `filter` in a new process with `mode` in NIMBREL_IN_EDS_SESSION, the
// time zone `tz` and fresh XDG folders; inside a private session bus unless `with_bus` is false
// (then the session bus address names nothing).
inline SessionRun run_in_eds_session(const std::string& filter, const std::string& mode, const std::string& tz,
                                     bool with_bus = true,
                                     std::chrono::seconds limit = std::chrono::seconds(120)) {
  TempDir dir;
  for (auto sub : {"home", "config", "data", "cache", "runtime"}) std::filesystem::create_directories(dir.path() / sub);
  std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all);
  const auto log = dir.path() / "session.txt";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<std::string> argv = {self, "--gtest_filter=" + filter};
  if (with_bus) argv.insert(argv.begin(), {"dbus-run-session", "--"});
  test::Env env = {{kEdsSessionVar, mode},
                   {"TZ", tz},
                   {"HOME", (dir.path() / "home").string()},
                   {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                   {"XDG_DATA_HOME", (dir.path() / "data").string()},
                   {"XDG_CACHE_HOME", (dir.path() / "cache").string()},
                   {"XDG_RUNTIME_DIR", (dir.path() / "runtime").string()},
                   {"GSETTINGS_BACKEND", "memory"},
                   {"GIO_USE_VFS", "local"},
                   // In the sanitizer build: full stacks for allocations, so that the leaks
                   // suppressed inside Evolution Data Server are told apart by their callers
                   // (its libraries keep no frame pointers). Other builds ignore it.
                   {"ASAN_OPTIONS", "fast_unwind_on_malloc=0"}};
  if (!with_bus) env.emplace_back("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string());
  const pid_t pid = test::spawn(argv, env, log);
  auto status = test::wait_exit(pid, limit);
  if (!status) {
    kill(pid, SIGKILL);
    test::wait_exit(pid, std::chrono::seconds(5));
  }
  return {status, read_file(log)};
}

// Writes a source definition ("[Data Source]" and its extensions) where the registry reads the
// user's sources: $XDG_CONFIG_HOME/evolution/sources/UID.source.
inline void write_source(const std::string& uid, const std::string& text) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (!config) std::abort();
  const auto folder = std::filesystem::path(config) / "evolution" / "sources";
  std::filesystem::create_directories(folder);
  std::ofstream(folder / (uid + ".source")) << text;
}

}  // namespace nimbrel::testing
