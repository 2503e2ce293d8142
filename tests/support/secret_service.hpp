#pragma once
// SecretService: a real Secret Service for tests, gnome-keyring-daemon with its login keyring
// unlocked, on a private D-Bus session bus, in a temporary home; DBUS_SESSION_BUS_ADDRESS points
// at that bus for this process while it lives. libsecret keeps its first connection for the
// life of the process, so a test program starts one of these once (in SetUpTestSuite) and keeps
// it. The keyring is never locked: locking it would make the next use ask for a password.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::test {

class SecretService {
 public:
  SecretService()
      : address_("unix:path=" + (dir_.path() / "bus").string()),
        bus_("DBUS_SESSION_BUS_ADDRESS", address_) {
    namespace fs = std::filesystem;
    fs::create_directories(dir_.path() / "home" / ".local" / "share");
    fs::create_directories(dir_.path() / "run");
    fs::permissions(dir_.path() / "run", fs::perms::owner_all);
    bus_pid_ = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + address_}, {},
                     dir_.path() / "bus.log");
    if (!wait_for("test -S '" + (dir_.path() / "bus").string() + "'")) fail_start("the test bus did not start");
    const Env env = {{"HOME", (dir_.path() / "home").string()},
                     {"XDG_DATA_HOME", (dir_.path() / "home" / ".local" / "share").string()},
                     {"XDG_CONFIG_HOME", (dir_.path() / "home" / ".config").string()},
                     {"XDG_RUNTIME_DIR", (dir_.path() / "run").string()},
                     {"DBUS_SESSION_BUS_ADDRESS", address_}};
    // The password on standard input creates the login keyring and unlocks it.
    keyring_pid_ = spawn({"sh", "-c", "printf test | exec gnome-keyring-daemon --foreground --unlock --components=secrets"},
                         env, dir_.path() / "keyring.log");
    // Owned by our daemon before anyone asks, so the bus never starts one of its own (that one
    // would be locked).
    if (!wait_for("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                  "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'"))
      fail_start("the test keyring did not start");
  }
  ~SecretService() { stop(); }
  SecretService(const SecretService&) = delete;
  SecretService& operator=(const SecretService&) = delete;

  // What `secret-tool lookup service nimbrel account ACCOUNT` prints: another client's view.
  std::string lookup(const std::string& account) const {
    return command_output("secret-tool lookup service nimbrel account '" + account + "' 2>/dev/null");
  }

 private:
  bool wait_for(const std::string& check) {
    for (int i = 0; i < 200; ++i) {
      if (std::system(check.c_str()) == 0) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  [[noreturn]] void fail_start(const std::string& what) {
    std::string logs = testing::read_file(dir_.path() / "bus.log") + testing::read_file(dir_.path() / "keyring.log");
    stop();
    throw std::runtime_error(what + ":\n" + logs);
  }
  static void end(pid_t& pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!wait_exit(pid, std::chrono::seconds(10))) {
      ::kill(pid, SIGKILL);
      wait_exit(pid, std::chrono::seconds(10));
    }
    pid = -1;
  }
  void stop() {
    end(keyring_pid_);
    end(bus_pid_);
  }

  testing::TempDir dir_;
  std::string address_;
  testing::ScopedEnv bus_;
  pid_t bus_pid_ = -1;
  pid_t keyring_pid_ = -1;
};

}  // namespace nimbrel::test
