// The one way from an agent id to the definition a session starts with: the built-in rows come
// first (with the older id "claude-code" for "claude"), then the user's agents in stored order;
// ids are compared exactly.
#include <gtest/gtest.h>

#include "agents/defs.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::agents;

TEST(ResolveAgent, BuiltInsFirstThenTheFirstOfTheUsersAgentsWithThatExactId) {
  const AgentDef claude{"claude", "Claude Code", "npx", {"-y", "@agentclientprotocol/claude-agent-acp"}, {}};
  const AgentDef codex{"codex", "Codex", "npx", {"-y", "@agentclientprotocol/codex-acp"}, {}};
  const AgentDef first_mine{"mine", "Mine", "/opt/mine/bin/agent", {"acp"}, {{"MINE_MODE", "first"}}};
  Config config;
  config.agents = {
      AgentDef{"codex", "My Codex", "/usr/local/bin/codex-acp", {}, {}},  // reuses a built-in id
      first_mine,
      AgentDef{"mine", "Mine again", "/opt/mine/bin/agent", {"acp"}, {{"MINE_MODE", "second"}}},
  };
  struct Case {
    const char* id;
    std::optional<AgentDef> resolved;
  } cases[] = {
      {"claude", claude},
      {"claude-code", claude},  // the older id of the same row
      {"codex", codex},         // the built-in wins over the user's agent of that id
      {"mine", first_mine},     // of two user's agents with one id, the first in stored order
      {"Claude", std::nullopt}, // ids are compared case for case
      {"MINE", std::nullopt},
      {"nobody", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_agent(config, c.id), c.resolved) << c.id;
}

}  // namespace
