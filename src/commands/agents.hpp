#pragma once
// Coding-agent commands: the agents and their catalog, sessions per span, prompts, and the
// files they write. The agent list, the catalog and showing an output file are built; the
// others answer that they are not available.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/probe.hpp"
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

// Shows a file in the file manager; fails with "file no longer exists: PATH" when the path
// (links followed) cannot be read, or with the opener's text.
Result<void> agent_reveal_output(AppHandle& app, const std::string& path);

// list_agents, agents_catalog, agent_sessions, agent_session, agent_span_summaries,
// agent_start, agent_prompt, agent_cancel, agent_stop, agent_restart, agent_rename,
// agent_delete, agent_open_output, agent_reveal_output, agent_read_output.
std::vector<Command> rows();

}  // namespace nimbrel::commands::agents
