#pragma once
// The files an agent session produced, read from its logged events: the locations of completed
// "edit" tool calls, the shell writes of completed tool calls of any kind, and every file it
// wrote through the client ("write_file"). Paths are taken as logged: nothing checks that they
// exist or lie in the session's folder.
//
// `outputs`: `output_paths` gives a session's files from its logged events: locations of completed
// "edit" calls, shell writes of completed calls, "write_file" paths; in the order of the line that
// first named them, each once.
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_event.hpp"

namespace nimbrel::agents {

// The session's output paths in the order of the events that first named them (a tool call
// counts at its "tool_call" line, its locations before its shell writes), each once. A call's
// updates change its status and locations and add shell writes; an update of a call never
// logged adds nothing; a second "tool_call" line with the same id replaces the call. Kind
// "edit" and status "completed" are compared exactly. Lines of an unexpected shape are
// skipped; never fails.
std::vector<std::string> output_paths(const std::vector<Json>& events);

// The string elements of the line's member `key` when it is an array; else none.
std::vector<std::string> string_list(const Json& line, std::string_view key);

}  // namespace nimbrel::agents
