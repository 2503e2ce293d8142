#pragma once
// Coding-agent commands: the agents and their catalog, sessions per span, prompts, and the
// files they write. Only showing an output file is built; the others answer that they are not
// available.
#include <string>
#include <vector>

#include "app/app_handle.hpp"
#include "commands/command.hpp"

namespace nimbrel::commands::agents {

// Shows a file in the file manager; fails with "file no longer exists: PATH" when the path
// (links followed) cannot be read, or with the opener's text.
Result<void> agent_reveal_output(AppHandle& app, const std::string& path);

// list_agents, agents_catalog, agent_sessions, agent_session, agent_span_summaries,
// agent_start, agent_prompt, agent_cancel, agent_stop, agent_restart, agent_rename,
// agent_delete, agent_open_output, agent_reveal_output, agent_read_output.
std::vector<Command> rows();

}  // namespace nimbrel::commands::agents
