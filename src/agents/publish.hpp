#pragma once
// How the agent sessions publish what happens: an event is stamped, logged when it is to be
// kept, and broadcast to the page as "agent:update"; a state change is an event; a title the
// agent announces becomes the session's name. Also the folder of the session logs and the one
// way from page ids to a session's log.
//
// Threads and locks: callable from any thread. `push_event` takes no lock of the sessions; the
// log append (under the log's own lock) and the broadcast run on the caller's thread.
// `set_status` takes only the session's state lock; `apply_agent_title` takes the sessions
// lock briefly, after its log rewrite.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agents_state.hpp"
#include "agents/agent_event.hpp"
#include "agents/session_log.hpp"
#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "core/error.hpp"
#include "core/locked.hpp"

namespace nimbrel::agents {

// "agents" in the application data folder (not created here); "resolve app data dir" when the
// state has no application data folder.
Result<std::filesystem::path> agents_dir(const AppState& state);

// The log of a session named by ids that came from outside: "invalid id: ID" unless the span id
// and the session id have their exact forms, checked before any path is made.
Result<SessionLog> session_log(const AppState& state, std::string_view span_id, std::string_view session_id);

// Stamps the event with the current local time; when `persist` is set, appends it with its
// "at" to the log (a failure is the warning "agent log append failed: ..." and nothing more);
// then broadcasts it. Never fails.
void push_event(AppHandle& app, const SessionLog& log, std::string_view span_id, std::string_view session_id,
                const AgentEvent& event, bool persist);

// Writes the new state into the session's cell, then pushes a "status" event, logged only for
// "error".
void set_status(AppHandle& app, const SessionLog& log, std::string_view span_id, std::string_view session_id,
                Locked<SessionState>& state, SessionState new_state, std::optional<std::string> error = std::nullopt);

// Takes a title the agent announced as the session's name, unless the user or a template named
// it: rewrites the log's meta line (name, source "agent"), renames the live session and
// broadcasts "session_info". An unreadable log or a failed rewrite is a warning and changes
// nothing else; a log without a meta line changes nothing.
void apply_agent_title(AppHandle& app, AgentsState& agents, const SessionLog& log, std::string_view span_id,
                       std::string_view session_id, const std::string& title);

}  // namespace nimbrel::agents
