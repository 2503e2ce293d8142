#include "commands/agents.hpp"

#include <sys/stat.h>

#include <format>

#include "agents/agents_state.hpp"
#include "agents/probe.hpp"

namespace nimbrel::commands::agents {

namespace ag = nimbrel::agents;

nlohmann::ordered_json list_agents(AppState& state) {
  std::vector<ag::AgentInfo> list;
  {
    auto config = state.config.lock();
    list = ag::list_agents(*config);
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& info : list) answer.push_back(ag::to_json(info));
  return answer;
}

nlohmann::ordered_json agents_catalog(AppState& state, bool refresh, const ag::ProbeSettings& settings) {
  if (!refresh)
    if (auto stored = state.agents->catalog()) return ag::to_json(*stored);
  ag::AgentsCatalog catalog = ag::detect_all(settings);
  state.agents->set_catalog(catalog);
  return ag::to_json(catalog);
}

Result<void> agent_reveal_output(AppHandle& app, const std::string& path) {
  struct stat st;
  // Follows links: a dangling one counts as gone.
  if (::stat(path.c_str(), &st) != 0) return fail(std::format("file no longer exists: {}", path));
  return app.reveal_path(path);
}

std::vector<Command> rows() {
  using enum ArgKind;
  return {
      {"list_agents", {}, kSync, [](const Context& c, Args&) { return reply(list_agents(*c.state)); }},
      {"agents_catalog", {{"refresh", Bool}}, kAsync,
       [](const Context& c, Args& a) { return reply(agents_catalog(*c.state, a.boolean(0))); }},
      later("agent_sessions", {{"spanId", Text}}),
      later("agent_session", {{"spanId", Text}, {"sessionId", Text}}),
      later("agent_span_summaries", {{"spanIds", TextList}}),
      later("agent_start", {{"spanId", Text},
                            {"name", Text},
                            {"agentId", Text},
                            {"cwd", Text},
                            {"prompt", Text},
                            {"templateId", OptText}}),
      later("agent_prompt", {{"spanId", Text}, {"sessionId", Text}, {"text", Text}}),
      later("agent_cancel", {{"spanId", Text}, {"sessionId", Text}}),
      later("agent_stop", {{"spanId", Text}, {"sessionId", Text}}),
      later("agent_restart", {{"spanId", Text}, {"sessionId", Text}}),
      later("agent_rename", {{"spanId", Text}, {"sessionId", Text}, {"name", Text}}),
      later("agent_delete", {{"spanId", Text}, {"sessionId", Text}}),
      later("agent_open_output", {{"path", Text}}),
      {"agent_reveal_output", {{"path", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_reveal_output(*c.app, a.text(0))); }},
      later("agent_read_output", {{"path", Text}}),
  };
}

}  // namespace nimbrel::commands::agents
