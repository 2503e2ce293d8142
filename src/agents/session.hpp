#pragma once
// Live agent sessions: `spawn` registers a session in `AgentsState`, announces it "starting"
// and runs it on a thread of its own: the agent started through the login shell, the protocol
// connection with the program's answers to the agent's requests (session_handlers.hpp), and the
// driver (session_driver.hpp) that sets the session up, sends the prompts and follows the
// agent until the session ends. Then the agent is killed with its process group, the live entry
// removed and the session announced "dead".
//
// Threads and locks: one session thread per live session (detached; it keeps the application
// state, the application handle and everything of its session alive until it ends), plus the
// agent process's three threads (agent_process.hpp). The session thread takes the sessions lock
// only to remove its own entry; no lock is held while an event is broadcast or the log written.
#include <memory>
#include <optional>
#include <string>

#include "agents/session_log.hpp"
#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"

namespace nimbrel::agents {

// The first prompt of a new or restarted session.
struct InitialPrompt {
  std::string user_text;   // the user's instructions
  std::string meeting;     // the span's title
  std::string transcript;  // the span's transcript text
};

struct SpawnParams {
  std::string span_id;
  std::string session_id;
  AgentDef agent;
  std::string name;  // the display name
  std::optional<std::string> template_id;
  std::string cwd;                      // the folder the agent works in
  std::optional<std::string> mcp_url;   // offered to agents that take MCP servers over HTTP
  std::optional<InitialPrompt> initial;
  std::optional<std::string> acp_session_id;  // the agent's session to load instead of a new one
  NameSource name_source = NameSource::Auto;
};

// What a session runs with that is not the caller's to choose; tests change it.
struct SessionSettings {
  // The shell the agent starts under; empty: the user's login shell (login_shell.hpp).
  std::string shell;
};

// Registers the live session (replacing an entry under the same ids, whose task then ends),
// sets "starting" and starts the session thread. Never fails: a session that cannot start ends
// with "error" and "dead". `state.agents` must be set.
void spawn(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, SpawnParams params, SessionLog log,
           SessionSettings settings = {});

// Kills every running agent with its process group (agent_process.hpp); the shell calls it
// before the program ends or replaces itself.
void kill_all_agents();

}  // namespace nimbrel::agents
