/*
 * Checks the commands that list the agents and detect which are installed. The list is compared as
 * exact text, so the order of entries and keys counts. Detection runs against a fake home whose
 * scripts record each run, which lets the test tell a stored answer from a fresh one.
 */
#include <gtest/gtest.h>

#include "tests/support/command_fixture.hpp"
#include "tests/support/fake_agents.hpp"

using nlohmann::json;
using nimbrel::testing::read_file;

namespace {

class AgentCommands : public nimbrel::testing::CommandFixture {};

TEST_F(AgentCommands, ListAgentsGivesTheBuiltInsThenTheUsersOwn) {
  // The first entry reuses the id of a built-in. Nothing is merged or replaced: ten built-ins plus
  // two own entries make twelve, and the user's "codex" is at index 10.
  state->config.lock()->agents = {
      nimbrel::AgentDef{"codex", "My Codex", "/opt/codex", {"--acp"}, {{"KEY", "v"}}},
      nimbrel::AgentDef{"mine", "Mine", "mine", {}, {}},
  };
  // Parsed as ordered_json because the plain json type sorts its keys, which would hide the order
  // compared below.
  auto list = nlohmann::ordered_json::parse(ok_text("list_agents"));
  ASSERT_EQ(list.size(), 12u);
  EXPECT_EQ(list[0].dump(),
            R"({"id":"claude","name":"Claude Code","command":"npx","args":["-y","@agentclientprotocol/claude-agent-acp"],)"
            R"("env":[],"builtin":true,"logo":"✳"})");
  std::vector<std::string> ids;
  for (const auto& a : list) ids.push_back(a["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "cursor", "gemini", "hermes", "kimi", "openclaw",
                                           "opencode", "pi", "qwen", "codex", "mine"}));
  EXPECT_EQ(list[10].dump(),
            R"({"id":"codex","name":"My Codex","command":"/opt/codex","args":["--acp"],"env":[["KEY","v"]],)"
            R"("builtin":false,"logo":""})");
}

TEST_F(AgentCommands, TheCatalogIsDetectedOnceAndAgainOnRefresh) {
  nimbrel::testing::FakeAgentHome home;
  auto runs = home.scratch() / "runs";
  // The script appends a line for every run. Called with "auth" it exits with 1, which is read as
  // not signed in; otherwise it prints a version. One detection therefore leaves two lines.
  home.command("claude", "echo run >> " + runs.string() + R"(; if [ "$1" = auth ]; then exit 1; fi; echo 2.0.14)");
  auto first = invoke("agents_catalog", {{"refresh", false}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(read_file(runs), "run\nrun\n");  // version, then sign-in status
  const json& claude = (*first)["entries"][0];
  EXPECT_EQ(claude["version"], "2.0.14");
  EXPECT_EQ(claude["authenticated"], false);
  EXPECT_EQ((*first)["entries"].size(), 10u);
  EXPECT_EQ((*first)["npx_ok"], false);
  std::string text = ok_text("agents_catalog", {{"refresh", false}});
  EXPECT_TRUE(text.starts_with(
            R"({"entries":[{"id":"claude","name":"Claude Code","logo":"✳","command":"npx","args":["-y",)"
            R"("@agentclientprotocol/claude-agent-acp"],"detect_command":["claude","--version"],)"
            R"("auth_command":["claude","auth","status"],"needs_npx":true,"installed":true,"version":"2.0.14",)"
            R"("authenticated":false},{"id":"codex")"))
      << text;
  EXPECT_EQ(read_file(runs), "run\nrun\n");  // the stored catalog: nothing ran

  // Added after the first detection, so a changed npx_ok proves that the refresh looked again.
  home.command("npx", "echo 10.0.0");
  auto again = invoke("agents_catalog", {{"refresh", true}});
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["npx_ok"], true);
  // The refresh ran both claude commands once more: two lines before, four now.
  EXPECT_EQ(read_file(runs), "run\nrun\nrun\nrun\n");
  // The refreshed result replaces the stored one, so a call without refresh now sees npx too.
  EXPECT_EQ(json::parse(ok_text("agents_catalog", {{"refresh", false}}))["npx_ok"], true);
  // The flag must be a real boolean; text is refused, not converted.
  EXPECT_EQ(failure("agents_catalog", {{"refresh", "yes"}}),
            "invalid args `refresh` for command `agents_catalog`: invalid type: string \"yes\", expected a boolean");
}

}  // namespace
