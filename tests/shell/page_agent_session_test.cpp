// An agent session from the product page in the real web view (WebKitGTK in a virtual X server,
// with a private D-Bus session), with the real back end and the test agent on the official ACP
// SDK (tests/acp/agent.mjs) configured as the user's own agent: a probe script opens the day's
// span, starts a session on it from the composer and follows the reply into the conversation
// (the agent holds its second chunk back until the page has shown the first), prompts the
// running session again, opens the session anew from the transcript and stops a turn from the
// composer. The window's screenshot is kept in the build folder (screens/webkit-agent.png).
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "tests/support/probed_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using nimbrel::test::command_output;
using nimbrel::test::free_port;
using nimbrel::test::write_day;

namespace {

// The requests the test agent received, as {method, params}.
std::vector<json> journal(const fs::path& file) {
  std::vector<json> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

std::vector<json> requests(const std::vector<json>& all, const std::string& method) {
  std::vector<json> out;
  for (const auto& r : all)
    if (r["method"] == method) out.push_back(r["params"]);
  return out;
}

}  // namespace

TEST(PageAgentSession, StartsASessionOnASpanAndTheReplyStreamsIn) {
  if (nimbrel::test::rerun_outside_session("PageAgentSession.*", 280s)) return;

  nimbrel::testing::TempDir home;
  nimbrel::test::use_page_zone();
  // Today's lines with a span over lines 10-19.
  ASSERT_NO_FATAL_FAILURE(write_day(home.path() / "meetings", 40, 10, 19, "Design review"));
  auto app_dir = home.path() / ".local/share/com.quendalor.nimbrel";
  auto work = home.path() / "work";
  auto agent_journal = home.path() / "journal.jsonl";
  fs::create_directories(work);
  // The test agent as the user's own agent, chosen last time with the working folder.
  nimbrel::Config config;
  config.mcp_port = free_port();
  config.agents = {{"test-agent", "Test Agent", "node",
                    {(fs::path(NIMBREL_SOURCE_DIR) / "tests/acp/agent.mjs").string()},
                    {{"ACP_JOURNAL", agent_journal.string()}, {"ACP_GATE", (home.path() / "reports/gate.json").string()}}}};
  config.last_agent_id = "test-agent";
  config.last_cwd = work.string();
  config.recent_cwds = {work.string()};
  ASSERT_TRUE(config.save(app_dir));

  nimbrel::test::ProbedPage app(home.path(), {"agent_session.js"});
  auto report = app.report("agent", 230s);
  ASSERT_TRUE(report) << app.log("agent");
  json r = *report;
  // What the program and the agent wrote, for a failure here.
  SCOPED_TRACE("the program's log:\n" + app.log());
  SCOPED_TRACE(r.dump(2));
  ASSERT_EQ(r["ready"], true);
  ASSERT_EQ(r["panelOpen"], true);
  // The agent's chip (its first letter, no drawing of its own) and the folder's.
  ASSERT_EQ(r["composerChips"].size(), 2u);
  EXPECT_EQ(r["composerChips"][0], "TTest Agent");
  EXPECT_EQ(r["composerChips"][1], "work");

  // The first message started the session; the reply's first chunk showed while the turn ran,
  // and the next one joined it.
  EXPECT_EQ(r["sendReady"], true);
  ASSERT_EQ(r["started"], true);
  // A session whose agent went before the turns ended (the page's record of it, its error last).
  ASSERT_FALSE(r.contains("sessionEnded")) << r["sessionEnded"].dump(2);
  EXPECT_EQ(r["partReplied"], true);
  EXPECT_EQ(r["partWhile"], json::parse(R"({"status": "running", "cursor": true})"));
  EXPECT_EQ(r["replied"], true);
  EXPECT_EQ(r["turnEnded"], true);
  EXPECT_EQ(r["composerCleared"], true);
  EXPECT_EQ(r["contextChip"], "10 transcript lines attached");
  EXPECT_EQ(r["thoughts"], json::array({"thinking"}));
  EXPECT_EQ(r["plan"], json::array({"step one"}));
  EXPECT_EQ(r["spanBoxSessions"], 1);
  // The second message went to the running session.
  EXPECT_EQ(r["secondReady"], true);
  EXPECT_EQ(r["secondReplied"], true);
  EXPECT_EQ(r["secondEnded"], true);
  EXPECT_EQ(r["userBubbles"], json::array({"gated", "second message"}));
  EXPECT_EQ(r["replies"], json::array({"Hello world", "echo: second message"}));
  EXPECT_EQ(r["status"], "idle");
  // Opened again, the conversation is read back from the session's log.
  EXPECT_EQ(r["closed"], true);
  EXPECT_EQ(r["reopened"], true);
  EXPECT_EQ(r["reopenedReplies"], r["replies"]);
  EXPECT_EQ(r["reopenedBubbles"], r["userBubbles"]);
  EXPECT_EQ(r["reopenedThoughts"], json::array({"thinking"}));
  EXPECT_EQ(r["reopenedStatus"], "idle");
  // A turn stopped from the composer.
  EXPECT_EQ(r["waiting"], true);
  EXPECT_EQ(r["stopped"], true);
  EXPECT_EQ(r["errors"], json::array());
  std::cout << "the replies as the conversation showed them: " << r["replySteps"].dump() << "\n";

  // The agent was given the running MCP server, the folder and the span's transcript.
  auto received = journal(agent_journal);
  auto created = requests(received, "session/new");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0]["cwd"], work.string());
  ASSERT_EQ(created[0]["mcpServers"].size(), 1u);
  EXPECT_EQ(created[0]["mcpServers"][0]["url"], std::format("http://127.0.0.1:{}/mcp", config.mcp_port));
  auto prompts = requests(received, "session/prompt");
  ASSERT_EQ(prompts.size(), 3u);
  EXPECT_EQ(prompts[0]["prompt"][0]["text"], "gated");
  auto transcript = prompts[0]["prompt"][2]["resource"]["text"].get<std::string>();
  EXPECT_NE(transcript.find("Line 10:"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("Line 19:"), std::string::npos) << transcript;
  EXPECT_EQ(transcript.find("Line 20:"), std::string::npos) << transcript;
  EXPECT_EQ(prompts[1]["prompt"][0]["text"], "second message");
  EXPECT_EQ(prompts[2]["prompt"][0]["text"], "wait");
  EXPECT_EQ(requests(received, "session/cancel").size(), 1u);
  // The session's log is on disk under the session's id.
  auto session = r["sessionId"].get<std::string>();
  int logs = 0;
  for (const auto& e : fs::directory_iterator(app_dir / "agents"))
    logs += e.path().filename().string().ends_with("." + session + ".agent.jsonl");
  EXPECT_EQ(logs, 1);

  // The window as it looks, kept for review.
  EXPECT_TRUE(fs::exists(nimbrel::test::shoot_window("webkit-agent.png")));
}
