/*
 * Builds the text a session starts from and keeps the composer's choices in the configuration
 * passed in; nothing here writes the configuration to storage.
 */
#include "agents/first_prompt.hpp"

#include <algorithm>
#include <chrono>
#include <format>

namespace nimbrel::agents {

std::string transcript_text(const SpanDetail& detail) {
  std::string text;
  for (const auto& line : detail.lines) {
    auto minute = std::chrono::floor<std::chrono::minutes>(line.t.local());
    std::string entry = std::format("{:%H:%M}  {}", minute, line.text);
    // Only whole entries are added, and the check counts neither the joining line feed nor the
    // note. If the first entry alone is too long, the result is just the note.
    if (text.size() + entry.size() > kTranscriptLimit) {
      text += std::format("\n[transcript truncated — read the rest via Nimbrel's MCP `read_span` tool, span id `{}`]",
                          detail.span.id);
      break;
    }
    if (!text.empty()) text += '\n';
    text += entry;
  }
  return text;
}

const AgentTemplate* find_template(const Config& config, std::string_view id) {
  // The returned pointer leads into `config.agent_templates`, so it holds only while that vector
  // is unchanged.
  auto it = std::ranges::find(config.agent_templates, id, &AgentTemplate::id);
  return it == config.agent_templates.end() ? nullptr : &*it;
}

std::string restart_prompt(const Config& config, const std::optional<std::string>& template_id,
                           const std::string& logged_prompt) {
  // A stored template wins even when its instructions are empty; only a missing one falls through
  // to the logged prompt.
  if (template_id)
    if (const AgentTemplate* t = find_template(config, *template_id)) return t->instructions;
  if (!logged_prompt.empty()) return logged_prompt;
  return "Continue working on this meeting.";
}

void remember_composer_choice(Config& config, std::string_view agent_id, std::string_view cwd) {
  config.last_agent_id = std::string(agent_id);
  config.last_cwd = std::string(cwd);
  // An empty folder still clears `last_cwd`, but leaves the recent list alone.
  if (cwd.empty()) return;
  // Erasing before inserting keeps the folder listed once, so reusing one of eight pushes none
  // out.
  std::erase(config.recent_cwds, cwd);
  config.recent_cwds.insert(config.recent_cwds.begin(), std::string(cwd));
  if (config.recent_cwds.size() > kRecentFolders) config.recent_cwds.resize(kRecentFolders);
}

}  // namespace nimbrel::agents
