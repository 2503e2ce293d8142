#pragma once
// The client side of one session's conversation: `drive` sets the session up ("initialize",
// then "session/load" or "session/new"), writes the log's meta line when the log is new, sends
// the first prompt, and then follows the session: the user's prompts (sent at once while idle,
// queued behind a running turn), cancel requests, the end of each turn, and the end of the
// agent. Stop, the end of the command channel and the agent's end are watched during set-up
// too; prompts that arrive during set-up wait in the prompt queue and are sent after it. No
// request has a time-out (an agent started through "npx" may download for minutes first).
//
// Threads and locks: `drive` runs on the session thread and waits only on the session's
// doorbell, never while holding a lock. It takes the prompt queue's lock to change the queue
// (and, while idle, around starting a turn: the "user_message" push, the "running" state and
// the send), and sets the state through `set_status` (the state lock alone).
#include <expected>
#include <optional>
#include <string>

#include "agents/agents_state.hpp"
#include "agents/rpc_peer.hpp"
#include "agents/session.hpp"
#include "agents/session_handlers.hpp"
#include "agents/session_text.hpp"

namespace nimbrel::agents {

struct DriverInputs {
  RpcPeer& peer;
  SessionContext& session;
  std::string agent_id;
  std::string name;
  NameSource name_source = NameSource::Auto;
  std::optional<std::string> template_id;
  std::optional<std::string> mcp_url;
  std::optional<InitialPrompt> initial;
  std::optional<std::string> resume_id;
  Receiver<SessionCmd>& commands;
  SessionSignal& signal;
  PromptQueue queue;
  StderrTail& tail;
};

// Runs the session until Stop, the end of the command channel or the agent's end (success), or
// until the set-up or a cancel fails (that error).
std::expected<void, RpcError> drive(DriverInputs& in);

// The content of a first prompt: the user's text, then the meeting's title and the transcript
// as embedded text resources "nimbrel://span/ID/meeting.txt" and ".../transcript.txt".
Json initial_prompt_blocks(const std::string& user_text, const std::string& meeting, const std::string& transcript,
                           const std::string& span_id);

// The parameters of "session/prompt" with one text block.
Json prompt_request(const std::string& acp_session_id, const std::string& text);

}  // namespace nimbrel::agents
