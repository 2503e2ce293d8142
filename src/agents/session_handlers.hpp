#pragma once
// The program's answers to what an agent asks of it on one session's connection:
// "session/update" (an event logged and broadcast; the session's state is left to the driver),
// "session/request_permission" (answered at once, never asking the user), and
// "fs/read_text_file" and "fs/write_text_file".
//
// The agent's prompt carries other people's speech, so its file requests are held to the safe
// form: absolute paths only (made normal before use); reads of regular files only, a whole
// read at most kWholeReadLimit bytes (larger files are read in windows of lines, reading only
// what the window needs); writes go to a temporary file beside the target, which then takes
// the target's name and mode, so an interrupted write never leaves a cut file, and a link is
// written through to its target as a plain write would.
//
// Threads and locks: the handlers run on the agent process's output reader. They take no lock
// of the session's own.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "agents/agents_state.hpp"
#include "agents/rpc_peer.hpp"
#include "agents/session_log.hpp"
#include "app/app_handle.hpp"
#include "app/app_state.hpp"

namespace nimbrel::agents {

// What one session's handlers and driver share.
struct SessionContext {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  SessionLog log;
  std::string span_id;
  std::string session_id;
  std::string cwd;
  StateCell state_cell;
  // Set while "session/load" is in flight: the agent then replays the conversation, which the
  // log and the page already hold, so those updates are neither logged nor broadcast. Cleared
  // on the output reader as the answer arrives, so nothing written after the answer is lost.
  std::atomic<bool> loading{false};
};

// The largest file a read without a window returns.
inline constexpr std::uint64_t kWholeReadLimit = 2 * 1024 * 1024;

// Registers the four handlers on the connection.
void register_handlers(RpcPeer& peer, const std::shared_ptr<SessionContext>& session);

// The answer to a permission request: the first "allow_always" option, else the first
// "allow_once", else the first option; the cancelled outcome when there are none.
Json permission_outcome(const Json& params);

// "fs/read_text_file" and "fs/write_text_file" without the session's event.
RpcResult read_text_file(const Json& params);
RpcResult write_text_file(const Json& params);

}  // namespace nimbrel::agents
