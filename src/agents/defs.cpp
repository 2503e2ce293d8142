/*
 * Holds the table of built-in agents and turns it, together with the agents from the config, into
 * definitions that can be started. list_agents joins both sources in one list, and resolve_agent
 * searches them in the same order, built-ins first. The JSON overloads build on one another: a
 * catalog writes its entries through the entry overload, and an agent's info extends the JSON of
 * its definition.
 */
#include "agents/defs.hpp"

namespace nimbrel::agents {

namespace {

using Words = std::vector<std::string>;

// Splits a whole command line into program and arguments, so `command` must hold at least one
// word. For "pi", {"npx", "-y", "pi-acp"} becomes command "npx" with args {"-y", "pi-acp"}, and
// needs_npx is true.
CatalogEntry row(std::string id, std::string name, std::string logo, Words command, Words detect,
                 std::optional<Words> auth = std::nullopt) {
  CatalogEntry e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.logo = std::move(logo);
  e.command = command.front();
  e.args.assign(command.begin() + 1, command.end());
  e.detect_command = std::move(detect);
  e.auth_command = std::move(auth);
  e.needs_npx = e.command == "npx";
  return e;
}

Json words(const Words& w) { return Json(w); }

}  // namespace

const std::vector<CatalogEntry>& builtin_agents() {
  // Built once, on the first call, and never changed, so callers may keep the reference. The row
  // order is also the order in which list_agents shows the built-ins.
  static const std::vector<CatalogEntry> table = {
      row("claude", "Claude Code", "\u2733", {"npx", "-y", "@agentclientprotocol/claude-agent-acp"},
          {"claude", "--version"}, Words{"claude", "auth", "status"}),
      row("codex", "Codex", "\u25C6", {"npx", "-y", "@agentclientprotocol/codex-acp"}, {"codex", "--version"},
          Words{"codex", "login", "status"}),
      row("cursor", "Cursor Agent", "\u25B8", {"agent", "acp"}, {"agent", "--version"}),
      row("gemini", "Gemini CLI", "\u264A", {"npx", "-y", "@google/gemini-cli", "--experimental-acp"},
          {"gemini", "--version"}),
      row("hermes", "Hermes", "\u263F", {"hermes", "acp"}, {"hermes", "--version"}),
      row("kimi", "Kimi CLI", "\U0001F319", {"kimi", "acp"}, {"kimi", "--version"}),
      row("openclaw", "OpenClaw", "\U0001F99E", {"openclaw", "acp"}, {"openclaw", "--version"}),
      row("opencode", "opencode", "\u232C", {"opencode", "acp"}, {"opencode", "--version"}),
      row("pi", "Pi", "\u03C0", {"npx", "-y", "pi-acp"}, {"pi", "--version"}),
      row("qwen", "Qwen Code", "\u79BE", {"npx", "-y", "@qwen-code/qwen-code", "--experimental-acp"},
          {"qwen", "--version"}),
  };
  return table;
}

Json to_json(const AgentInfo& info) {
  Json j = to_json(info.def);
  j["builtin"] = info.builtin;
  j["logo"] = info.logo;
  return j;
}

Json to_json(const CatalogEntryStatus& status) {
  const CatalogEntry& e = status.entry;
  Json j = Json::object();
  j["id"] = e.id;
  j["name"] = e.name;
  j["logo"] = e.logo;
  j["command"] = e.command;
  j["args"] = words(e.args);
  j["detect_command"] = words(e.detect_command);
  // Null marks an agent without such a command, such as "cursor", whose row leaves the argument
  // out.
  j["auth_command"] = e.auth_command ? words(*e.auth_command) : Json(nullptr);
  j["needs_npx"] = e.needs_npx;
  j["installed"] = status.installed;
  j["version"] = status.version ? Json(*status.version) : Json(nullptr);
  // Null means that no answer is held, which keeps an unknown state apart from a negative one.
  j["authenticated"] = status.authenticated ? Json(*status.authenticated) : Json(nullptr);
  return j;
}

Json to_json(const AgentsCatalog& catalog) {
  Json j = Json::object();
  j["entries"] = Json::array();
  for (const auto& entry : catalog.entries) j["entries"].push_back(to_json(entry));
  j["npx_ok"] = catalog.npx_ok;
  return j;
}

// The fields are filled by position, so this line depends on the order in which AgentDef declares
// them.
AgentDef entry_def(const CatalogEntry& entry) { return AgentDef{entry.id, entry.name, entry.command, entry.args, {}}; }

std::vector<AgentInfo> list_agents(const Config& config) {
  std::vector<AgentInfo> list;
  for (const auto& entry : builtin_agents()) list.push_back(AgentInfo{entry_def(entry), true, entry.logo});
  for (const auto& def : config.agents) list.push_back(AgentInfo{def, false, ""});
  return list;
}

std::optional<AgentDef> resolve_agent(const Config& config, std::string_view id) {
  // "claude-code" is accepted as another id for the built-in "claude"; the definition returned
  // carries the id "claude".
  std::string_view wanted = id == "claude-code" ? std::string_view("claude") : id;
  for (const auto& entry : builtin_agents())
    if (entry.id == wanted) return entry_def(entry);
  // Reached only when no built-in matched, so a built-in wins over a configured agent with the
  // same id. "claude-code" never gets this far, because the table has a "claude" row.
  for (const auto& def : config.agents)
    if (def.id == id) return def;
  return std::nullopt;
}

}  // namespace nimbrel::agents
