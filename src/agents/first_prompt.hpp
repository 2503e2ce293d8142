#pragma once
// What a new or restarted session starts from: the span's transcript as the agent reads it, the
// template a restarted session takes its prompt from, and the composer's remembered choices.
//
// `first_prompt`: `transcript_text` ("HH:MM  text" lines, cut near 200,000 bytes with a note naming
// the MCP tool `read_span`), `restart_prompt` (the template's instructions, else the logged prompt,
// else a fixed text), `remember_composer_choice` (`last_agent_id`, `last_cwd`, eight
// `recent_cwds`).
#include <cstddef>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "store/store.hpp"

namespace nimbrel::agents {

// The transcript given to an agent stays within about this many bytes; the agent reads the rest
// through the MCP tool `read_span`.
inline constexpr std::size_t kTranscriptLimit = 199'999;

// One entry per line, "HH:MM" (the line's own offset), two spaces and the text, joined by line
// feeds. An entry that would take the text past kTranscriptLimit bytes ends it with the note
// "\n[transcript truncated — read the rest via Nimbrel's MCP `read_span` tool, span id `ID`]".
std::string transcript_text(const SpanDetail& detail);

// The first stored template with exactly this id (enabled or not); none without one.
const AgentTemplate* find_template(const Config& config, std::string_view id);

// The prompt of a restarted session: the instructions of the template it was started from while
// one with that id is stored; else the logged prompt when not empty; else
// "Continue working on this meeting.".
std::string restart_prompt(const Config& config, const std::optional<std::string>& template_id,
                           const std::string& logged_prompt);

// Remembers the agent and folder of a start for the next one: `last_agent_id` as given,
// `last_cwd`, and a non-empty folder moved (byte for byte) to the front of `recent_cwds`, which
// keeps eight.
void remember_composer_choice(Config& config, std::string_view agent_id, std::string_view cwd);
inline constexpr std::size_t kRecentFolders = 8;

}  // namespace nimbrel::agents
