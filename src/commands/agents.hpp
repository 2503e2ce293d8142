#pragma once
// Coding-agent commands: the agents and their catalog, the sessions of a span (listed from
// their logs and the live sessions), prompts, cancel and stop, names, deletion, and the files
// agents wrote.
//
// Commands (`commands/agent_sessions.cpp`, `commands/agent_outputs.cpp`): the session lists and the
// session view join the logs (`sessions_for_span`, `SessionLog::read`) with the live entries;
// rename rewrites the meta line, then the live name; delete stops and forgets the live session,
// then removes its log. The output files: `agent_open_output` opens folders and regular files,
// shows an executable file in the file manager instead of running it, and refuses anything else;
// `agent_read_output` reads regular files only (`core/file_read`'s `read_regular_file` opens
// without waiting, so a FIFO or device never blocks), at most 2 MiB.
//
// `agent_start` and `agent_restart` (`commands/agent_start.cpp`) check the span, the agent, the
// logs folder and then a named working folder (an existing absolute folder; empty is allowed), hand
// `spawn` the running MCP server's address (no entry while it is not running) and the first prompt
// (`transcript_text`); a start then remembers the composer's choice under the configuration lock (a
// failed save is a warning). `agent_stop` and `agent_delete` stop through the session's Stop flag.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agent_event.hpp"
#include "agents/probe.hpp"
#include "agents/session.hpp"
#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "commands/command.hpp"

namespace nimbrel::commands::agents {

// The built-in agents, then the user's own (read under the configuration lock).
nlohmann::ordered_json list_agents(AppState& state);

// The stored catalog when `refresh` is false and one is stored; otherwise a new detection of
// every built-in agent and of "npx", stored and returned. Never fails; runs for up to two probe
// limits, so it runs on the task pool.
nlohmann::ordered_json agents_catalog(AppState& state, bool refresh,
                                      const nimbrel::agents::ProbeSettings& settings = {});

// One session of a span as the lists show it: its id, the name in its log ("" without one),
// its live state ("dead" when not live) and the files it produced.
struct SessionSummary {
  std::string id;
  std::string name;
  nimbrel::agents::SessionState status;
  std::vector<std::string> outputs;
};
// {"id", "name", "status", "outputs"}.
nimbrel::agents::Json to_json(const SessionSummary& summary);

// The span's logged sessions and its live ones, ascending (the order they were started in).
std::vector<std::string> session_ids_for_span(AppState& state, const std::filesystem::path& dir,
                                              std::string_view span_id);
// A session's summary from its log (an unreadable log reads as empty) and its live state.
SessionSummary session_summary(AppState& state, const std::filesystem::path& dir, std::string_view span_id,
                               std::string_view session_id);

// The span's session summaries; "resolve app data dir" without a data folder.
Result<nimbrel::agents::Json> agent_sessions(AppState& state, const std::string& span_id);
// {span id: {"sessions": [...]}} for each given span that has a session.
Result<nimbrel::agents::Json> agent_span_summaries(AppState& state, const std::vector<std::string>& span_ids);
// {"status", "agent_id", "name", "events", "queue", "can_resume", "cwd"}; "no such agent
// session" when it is neither live nor logged.
Result<nimbrel::agents::Json> agent_session(AppState& state, const std::string& span_id,
                                            const std::string& session_id);

// What the page starts a session with.
struct StartRequest {
  std::string span_id;
  std::string name;      // the display name, as passed
  std::string agent_id;  // resolved with resolve_agent ("claude-code" names "claude")
  std::string cwd;       // empty, or an existing absolute folder
  std::string prompt;
  std::optional<std::string> template_id;
};
// Starts a session on the span: its agent, folder, the address of the running MCP server (none
// while it is not running) and a first prompt with the span's title and transcript; remembers
// the agent and folder for the composer (a failed save is a warning). Returns the new session
// id. Fails with the store's message, "unknown span: ID", "unknown agent: ID", "resolve app data
// dir" or "working folder does not exist: DIR", in that order, leaving nothing behind.
Result<std::string> agent_start(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                                const StartRequest& request, const nimbrel::agents::SessionSettings& settings = {});
// Starts a logged session that is not live again, with its logged agent, folder, name and the
// agent's own session to load: "the agent session is still running", "no previous agent
// session", "unknown agent: ID", "unknown span: ID", "working folder does not exist: DIR".
Result<void> agent_restart(const std::shared_ptr<AppHandle>& app, const std::shared_ptr<AppState>& state,
                           const std::string& span_id, const std::string& session_id,
                           const nimbrel::agents::SessionSettings& settings = {});

// Hands a prompt to the live session; "no live agent session" when it is not live or its
// command channel is full.
Result<void> agent_prompt(AppState& state, const std::string& span_id, const std::string& session_id,
                          const std::string& text);
// Asks the live session to cancel its turn; nothing when it is not live.
void agent_cancel(AppState& state, const std::string& span_id, const std::string& session_id);
// Ends the live session (its Stop flag, which no full channel drops); nothing when it is not
// live.
void agent_stop(AppState& state, const std::string& span_id, const std::string& session_id);
// Stores the trimmed name as the user's in the log's meta line, then in the live session:
// "session name cannot be empty", "no such agent session" (no meta line yet).
Result<void> agent_rename(AppState& state, const std::string& span_id, const std::string& session_id,
                          const std::string& name);
// Stops and forgets the live session, then removes its log (one already gone is success).
Result<void> agent_delete(AppState& state, const std::string& span_id, const std::string& session_id);

// The largest file the viewer is given.
inline constexpr std::size_t kPreviewLimit = 2 * 1024 * 1024;

// Opens a folder or a regular file with its default application; an executable file is shown
// in the file manager instead. "file no longer exists: PATH" when the path (links followed)
// cannot be read, "not a file or folder: PATH" for a FIFO, socket or device, or the opener's text.
Result<void> agent_open_output(AppHandle& app, const std::string& path);
// Shows a file in the file manager; fails with "file no longer exists: PATH" when the path
// (links followed) cannot be read, or with the opener's text.
Result<void> agent_reveal_output(AppHandle& app, const std::string& path);
// The text of a regular file of at most kPreviewLimit bytes: "file no longer exists: PATH",
// "not a regular file: PATH" (a FIFO or device is never opened for reading), "Is a directory
// (os error 21)", "file too large to preview: PATH", "stream did not contain valid UTF-8".
Result<std::string> agent_read_output(const std::string& path);

// list_agents, agents_catalog, agent_sessions, agent_session, agent_span_summaries,
// agent_start, agent_prompt, agent_cancel, agent_stop, agent_restart, agent_rename,
// agent_delete, agent_open_output, agent_reveal_output, agent_read_output.
std::vector<Command> rows();

}  // namespace nimbrel::commands::agents
