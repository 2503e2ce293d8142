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
//
// Live sessions (`session.hpp`): `spawn` inserts the `SessionHandle` (an entry under the same ids
// is replaced and its task woken to end), sets "starting" and starts a detached session thread that
// holds the shared state, the app handle and its session's cells. The thread runs `RpcPeer`
// (`rpc_peer`: JSON-RPC 2.0, one message per line, read with the 64-level bound; lines that are not
// JSON, or nest deeper, are logged and skipped; answers are matched by id; the agent's requests and
// notifications go to handlers by method, on the output reader, in order) over `AgentProcess`
// (`agent_process`: the login-shell command in a new session, an output reader that also watches
// the exit through a pidfd, an input writer fed from a queue so no thread waits on a full pipe, an
// error reader keeping the `StderrTail`; an unended line holds at most 32 MiB on the output, where
// a longer one is dropped up to its end, and 4 KiB on the error stream, cut there with "…";
// destroying it kills the process group and reaps). The exit report is clean for status 0, else
// "Process exited with exit code N: LAST ERROR LINES". `session_driver`'s `drive` sets up, prompts
// and follows the session; it waits on one `Wake` per session, rung by answers, the agent's end,
// every command, Stop (a flag in `SessionSignal` that no full channel drops) and the handle's
// removal, and checks Stop, the turn, the exit and the commands in that order. Prompts sent during
// set-up go to the prompt queue. Updates replayed while "session/load" is in flight are dropped
// (the flag is cleared on the output reader as the answer arrives). Only the driver sets "running"
// and "idle"; an update outside a turn changes no state. After the driver the agent is killed
// first, then the entry removed and "dead" announced under the sessions lock (`retire`; a deleted
// session's entry is gone already, and a task whose entry a newer one took over announces nothing).
// `session_handlers`: the update, permission and file handlers (absolute, normalised paths; regular
// files; whole reads up to 2 MiB, windows read as far as needed; writes through a uniquely named
// temporary file renamed over the link's target, mode kept). `kill_all_agents` runs from the
// shell's exit hook before Quit's (and a signal's) `_Exit` and restart's `execv`. Tests start real
// agents from `tests/acp/` (on the official ACP SDK, and two hand-written ones:
// `scripted_agent.mjs`, and `hostile_agent.mjs` for deep and endless lines, an update behind the
// load answer and a chunk after a cancelled turn); `tests/shell/agent_signal_session_test.cpp` ends
// the test build with each signal while two agents run and finds nothing of their process groups
// left.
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
