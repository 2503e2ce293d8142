/*
 * Answers the agent list and the catalog from the shared state, and binds the agent commands to
 * the functions that carry them out. A row names the command, its argument keys with their kinds,
 * and whether it runs as kSync or kAsync; its handler picks the decoded arguments by position and
 * wraps the outcome with `reply`. The catalog is detected once and then served from `state.agents`
 * until a refresh is asked for.
 */
#include "commands/agents.hpp"

#include "agents/agents_state.hpp"
#include "agents/probe.hpp"

namespace nimbrel::commands::agents {

namespace ag = nimbrel::agents;

nlohmann::ordered_json list_agents(AppState& state) {
  std::vector<ag::AgentInfo> list;
  {
    // The lock covers only the gathering of the list; the JSON is built from `list` after it is
    // released.
    auto config = state.config.lock();
    list = ag::list_agents(*config);
  }
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& info : list) answer.push_back(ag::to_json(info));
  return answer;
}

nlohmann::ordered_json agents_catalog(AppState& state, bool refresh, const ag::ProbeSettings& settings) {
  // Without a refresh, an empty store falls through to a detection, so the first call can be as
  // slow as a refresh.
  if (!refresh)
    if (auto stored = state.agents->catalog()) return ag::to_json(*stored);
  ag::AgentsCatalog catalog = ag::detect_all(settings);
  // Replaces the stored catalog, so later calls without `refresh` get this result.
  state.agents->set_catalog(catalog);
  return ag::to_json(catalog);
}

std::vector<Command> rows() {
  using enum ArgKind;
  // The number passed to `a.text(n)` and its like is the place of the key in the row's list, and
  // the accessor has to match its kind. Reordering keys means renumbering the handler.
  return {
      {"list_agents", {}, kSync, [](const Context& c, Args&) { return reply(list_agents(*c.state)); }},
      {"agents_catalog", {{"refresh", Bool}}, kAsync,
       [](const Context& c, Args& a) { return reply(agents_catalog(*c.state, a.boolean(0))); }},
      {"agent_sessions", {{"spanId", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_sessions(*c.state, a.text(0))); }},
      {"agent_session", {{"spanId", Text}, {"sessionId", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_session(*c.state, a.text(0), a.text(1))); }},
      {"agent_span_summaries", {{"spanIds", TextList}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_span_summaries(*c.state, a.texts(0))); }},
      {"agent_start",
       {{"spanId", Text}, {"name", Text}, {"agentId", Text}, {"cwd", Text}, {"prompt", Text}, {"templateId", OptText}},
       kSync,
       [](const Context& c, Args& a) {
         // The fields of StartRequest are filled in declaration order, which the key list follows:
         // 0 is the span, 1 the name, 2 the agent, 3 the folder, 4 the prompt, 5 the optional
         // template.
         return reply(agent_start(c.app, c.state,
                                  StartRequest{a.text(0), a.text(1), a.text(2), a.text(3), a.text(4), a.opt_text(5)}));
       }},
      {"agent_prompt", {{"spanId", Text}, {"sessionId", Text}, {"text", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_prompt(*c.state, a.text(0), a.text(1), a.text(2))); }},
      {"agent_cancel", {{"spanId", Text}, {"sessionId", Text}}, kSync,
       [](const Context& c, Args& a) {
         // The function returns nothing, so the page gets success even when no live session took
         // the request.
         agent_cancel(*c.state, a.text(0), a.text(1));
         return reply(Result<void>());
       }},
      {"agent_stop", {{"spanId", Text}, {"sessionId", Text}}, kSync,
       [](const Context& c, Args& a) {
         // As with cancel, success says nothing about whether a session was live.
         agent_stop(*c.state, a.text(0), a.text(1));
         return reply(Result<void>());
       }},
      {"agent_restart", {{"spanId", Text}, {"sessionId", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_restart(c.app, c.state, a.text(0), a.text(1))); }},
      {"agent_rename", {{"spanId", Text}, {"sessionId", Text}, {"name", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_rename(*c.state, a.text(0), a.text(1), a.text(2))); }},
      {"agent_delete", {{"spanId", Text}, {"sessionId", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_delete(*c.state, a.text(0), a.text(1))); }},
      {"agent_open_output", {{"path", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_open_output(*c.app, a.text(0))); }},
      {"agent_reveal_output", {{"path", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(agent_reveal_output(*c.app, a.text(0))); }},
      {"agent_read_output", {{"path", Text}}, kSync,
       [](const Context&, Args& a) { return reply(agent_read_output(a.text(0))); }},
  };
}

}  // namespace nimbrel::commands::agents
