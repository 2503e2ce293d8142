#pragma once
// The coding agents the program can start: a fixed table of built-in agents, merged with the
// user's own definitions from the settings; the resolution of an agent id to the definition a
// session starts with; and the catalog records that report which built-in agents are installed.
// The command line every agent and detection command runs under is in login_shell.hpp, the
// detection itself in probe.hpp.
//
// `defs`: the ten built-in agents, `list_agents`, `resolve_agent`. `login_shell`: agents and probes
// run as `SHELL -lic "exec WORDS"`, SHELL the user's own zsh or bash from the password database,
// else zsh, else bash; words are single-quoted when they hold a shell character (`{ } ! ^`
// included: zsh's brace expansion, history and glob options).
#include <optional>
#include <string>
#include <vector>

#include "agents/agent_event.hpp"
#include "app/config.hpp"

namespace nimbrel::agents {

// One row of the built-in table.
struct CatalogEntry {
  std::string id;
  std::string name;
  std::string logo;  // one glyph, the agent's fallback icon
  std::string command;
  std::vector<std::string> args;
  std::vector<std::string> detect_command;               // the version command, program first
  std::optional<std::vector<std::string>> auth_command;  // the sign-in status command
  bool needs_npx = false;                                // `command` is "npx"

  bool operator==(const CatalogEntry&) const = default;
};

// The ten built-in agents, in the order of the agent list and of the catalog.
const std::vector<CatalogEntry>& builtin_agents();

// An item of the agent list: a definition, whether it is built in, and its logo ("" for the
// user's own agents).
struct AgentInfo {
  AgentDef def;
  bool builtin = false;
  std::string logo;
};
// {"id", "name", "command", "args", "env", "builtin", "logo"}.
Json to_json(const AgentInfo& info);

// The detection result of one built-in agent. `installed` is true exactly when a version was
// found; `authenticated` is none unless the agent is installed and has a sign-in command.
struct CatalogEntryStatus {
  CatalogEntry entry;
  bool installed = false;
  std::optional<std::string> version;
  std::optional<bool> authenticated;

  bool operator==(const CatalogEntryStatus&) const = default;
};
// The row's keys, then "installed", "version" and "authenticated"; absent values are null.
Json to_json(const CatalogEntryStatus& status);

// What the page learns of the built-in agents: one status per row in table order, and whether
// the package runner "npx" answered its version command.
struct AgentsCatalog {
  std::vector<CatalogEntryStatus> entries;
  bool npx_ok = false;

  bool operator==(const AgentsCatalog&) const = default;
};
// {"entries", "npx_ok"}.
Json to_json(const AgentsCatalog& catalog);

// The built-in agents (table order, empty environment), then the user's own in stored order.
// A user's agent that reuses a built-in id is listed as well.
std::vector<AgentInfo> list_agents(const Config& config);

// The definition of a built-in row: its id, name, command and arguments, no environment.
AgentDef entry_def(const CatalogEntry& entry);

// The definition for an agent id: the built-in row with exactly that id ("claude-code" names
// "claude"), else the first of the user's agents with that id, else none.
std::optional<AgentDef> resolve_agent(const Config& config, std::string_view id);

}  // namespace nimbrel::agents
