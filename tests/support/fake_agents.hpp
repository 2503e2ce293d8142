#pragma once
// A home folder whose login shells see only a folder of fake agent commands on PATH, for the
// tests of agent detection and of the agent commands; and a live session entry whose commands
// the test reads.
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "agents/agents_state.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::testing {

// A live session's entry for AgentsState and the receiving end of its commands.
struct FakeLiveSession {
  agents::SessionHandle handle;
  Receiver<agents::SessionCmd> commands;
};

inline FakeLiveSession fake_live_session(const std::string& span, const std::string& session,
                                         const std::string& agent = "claude",
                                         agents::SessionState state = agents::SessionState::Starting) {
  auto [tx, rx] = make_channel<agents::SessionCmd>(agents::kCommandCapacity);
  agents::SessionHandle h{span, session, agent, "name", std::move(tx),
                          std::make_shared<Locked<agents::SessionState>>(state),
                          std::make_shared<Locked<std::deque<std::string>>>(),
                          std::make_shared<agents::SessionSignal>()};
  return {std::move(h), std::move(rx)};
}

class FakeAgentHome {
 public:
  FakeAgentHome()
      : home_(dir_.path() / "home"), bin_(dir_.path() / "bin"), env_home_("HOME", home_.string()),
        env_zdotdir_("ZDOTDIR", std::nullopt) {
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(bin_);
    // zsh reads .zshrc last for an interactive login shell; bash reads .profile. Both replace
    // PATH, as a user's start-up files may.
    std::string path_line = "PATH=" + bin_.string() + "\nexport PATH\n";
    write_file(home_ / ".zshrc", path_line);
    write_file(home_ / ".profile", path_line);
  }

  // Adds an executable shell script named `name` with the given body (after "#!/bin/sh").
  void command(const std::string& name, const std::string& body) {
    auto path = bin_ / name;
    write_file(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }

  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& bin() const { return bin_; }
  std::filesystem::path scratch() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::filesystem::path home_, bin_;
  ScopedEnv env_home_, env_zdotdir_;
};

}  // namespace nimbrel::testing
