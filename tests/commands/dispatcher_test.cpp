/*
 * Checks the command layer from the page's side: which names exist, how arguments are refused or
 * taken, which thread answers, and what text or JSON comes back. The table-driven tests pair a
 * command name and JSON arguments with the exact answer and send them through the fixture's invoke
 * helper. Others call handle or call on the dispatcher directly, to see whether the callback runs
 * and where. The last two tests need no fixture and check how errors become text and how handler
 * results become answers.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <latch>
#include <set>
#include <thread>

#include "commands/args.hpp"
#include "commands/dispatcher.hpp"
#include "commands/err.hpp"
#include "tests/support/command_fixture.hpp"

using nlohmann::json;
using nimbrel::commands::command_table;

namespace {

class Dispatch : public nimbrel::testing::CommandFixture {};

// The set drops duplicates, so finding 55 entries in both the table and the set proves that no
// name is registered twice. The asynchronous names are compared as a whole set, so a flag missing
// from one command fails just as a flag too many does. Adding a command means updating these
// figures.
TEST(CommandTable, FiftyFiveNamesSevenOfThemAsync) {
  const auto& table = command_table();
  std::set<std::string_view> names;
  std::set<std::string_view> async;
  for (const auto& c : table) {
    names.insert(c.name);
    if (c.async) async.insert(c.name);
  }
  EXPECT_EQ(table.size(), 55u);
  EXPECT_EQ(names.size(), 55u);
  EXPECT_EQ(async, (std::set<std::string_view>{"pick_directory", "download_model", "calendar_connect",
                                               "calendar_connect_ics", "calendar_sync_now",
                                               "calendar_list_events", "agents_catalog"}));
}

// Builds the outer wording shared by argument failures. For example, key `refresh`, command
// `agents_catalog` and detail "invalid type: null, expected a boolean" give "invalid args
// `refresh` for command `agents_catalog`: invalid type: null, expected a boolean".
std::string frame(std::string_view key, std::string_view command, std::string_view detail) {
  return std::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

// An absent key names the command and the key twice, once in the frame and once in the detail, in
// opposite order.
std::string missing(std::string_view key, std::string_view command) {
  return frame(key, command, std::format("command {} missing required key {}", command, key));
}

// What the page receives for requests that fail before (or instead of) their handler.
TEST_F(Dispatch, RequestsThatFailBeforeTheHandler) {
  struct Case {
    std::string name;
    json args;
    std::string answer;
  };
  // Names match exactly, so a different case or a trailing space is unknown. Arguments that are an
  // array or a bare string count as an object without the key. "Invalid type" means the wrong kind
  // of JSON, while "invalid value" means an integer outside the range: 9223372036854775808 is one
  // above the largest i64, -1 is below u64, and 65536 is one above the largest u16. A float is
  // refused for an integer even when whole, as with 2.0. A wrong list element is reported under
  // the key of the list.
  const std::vector<Case> cases = {
      {"Get_status", json::object(), "Command Get_status not found"},
      {"get_status ", json::object(), "Command get_status  not found"},
      {"", json::object(), "Command  not found"},
      {"load_transcript", json::object(), missing("date", "load_transcript")},
      {"load_transcript", json::array(), missing("date", "load_transcript")},
      {"load_transcript", "2025-03-14", missing("date", "load_transcript")},
      {"load_transcript", {{"date", nullptr}},
       frame("date", "load_transcript", "invalid type: null, expected a string")},
      {"load_transcript", {{"date", 20250314}},
       frame("date", "load_transcript", "invalid type: integer `20250314`, expected a string")},
      // Only the first argument that cannot be taken is reported.
      {"save_span", {{"title", 5}}, missing("start", "save_span")},
      {"save_span", {{"start", "a"}, {"end", "b"}, {"title", "t"}, {"notes", 3}},
       frame("notes", "save_span", "invalid type: integer `3`, expected a string")},
      {"capture_pause", {{"untilMs", 1.5}},
       frame("untilMs", "capture_pause", "invalid type: floating point `1.5`, expected i64")},
      {"capture_pause", {{"untilMs", "soon"}},
       frame("untilMs", "capture_pause", "invalid type: string \"soon\", expected i64")},
      {"capture_pause", {{"untilMs", 9223372036854775808ull}},
       frame("untilMs", "capture_pause", "invalid value: integer `9223372036854775808`, expected i64")},
      {"load_minimap", {{"date", "2025-03-14"}, {"bucketCount", -1}},
       frame("bucketCount", "load_minimap", "invalid value: integer `-1`, expected u64")},
      {"load_minimap", {{"date", "2025-03-14"}, {"bucketCount", 2.5}},
       frame("bucketCount", "load_minimap", "invalid type: floating point `2.5`, expected u64")},
      {"load_minimap", {{"date", "2025-03-14"}, {"bucketCount", 2.0}},
       frame("bucketCount", "load_minimap", "invalid type: floating point `2.0`, expected u64")},
      {"load_minimap", {{"date", "2025-03-14"}, {"bucketCount", "24"}},
       frame("bucketCount", "load_minimap", "invalid type: string \"24\", expected u64")},
      {"agents_catalog", json::object(), missing("refresh", "agents_catalog")},
      {"agents_catalog", {{"refresh", nullptr}},
       frame("refresh", "agents_catalog", "invalid type: null, expected a boolean")},
      {"capture_set_event_skipped", {{"eventId", "google:1"}, {"skipped", "yes"}},
       frame("skipped", "capture_set_event_skipped", "invalid type: string \"yes\", expected a boolean")},
      {"agent_session", {{"span_id", "x"}, {"sessionId", "y"}}, missing("spanId", "agent_session")},
      {"agent_span_summaries", {{"spanIds", "x"}},
       frame("spanIds", "agent_span_summaries", "invalid type: string \"x\", expected a sequence")},
      {"agent_span_summaries", {{"spanIds", {"a", 1}}},
       frame("spanIds", "agent_span_summaries", "invalid type: integer `1`, expected a string")},
      {"set_config", json::object(), missing("patch", "set_config")},
      {"set_config", {{"patch", {{"mcp_port", 65536}}}},
       frame("patch", "set_config", "invalid value: integer `65536`, expected u16")},
      {"agent_reveal_output", {{"path", "/no/such/file"}}, "file no longer exists: /no/such/file"},
  };
  for (const auto& c : cases) {
    auto r = invoke(c.name, c.args);
    // Must be an ASSERT, because error() may only be read when there is no value. A case that
    // unexpectedly succeeds therefore ends the test before the later ones run.
    ASSERT_FALSE(r) << c.name << " " << c.args.dump() << " answered " << r->dump();
    EXPECT_EQ(r.error(), c.answer) << c.name << " " << c.args.dump();
  }
  // The failures leave no side effects: the opener was not asked for the missing path, and the
  // refused set_config patch did not create a settings file.
  EXPECT_TRUE(app->revealed().empty());
  EXPECT_FALSE(std::filesystem::exists(state->app_dir / "config.json"));
}

// Arguments that are taken: absent and null optional values, unused keys, empty lists. The
// handler is reached and answers.
TEST_F(Dispatch, ArgumentsThatAreTaken) {
  struct Case {
    std::string name;
    json args;
    std::expected<json, std::string> answer;
  };
  // A pause without an end time is a manual one with a null `until`; leaving untilMs out and
  // passing null must both give this.
  const json paused = json::parse(R"({"suspended":{"kind":"manual","until":null},"skipped_events":[]})");
  // The smallest i64 passes the argument check, so its refusal is the handler's own and comes
  // without the "invalid args" frame. It is written as -9223372036854775807 - 1 because
  // 9223372036854775808 does not fit a signed literal.
  const std::vector<Case> cases = {
      {"capture_pause", json::object(), paused},
      {"capture_pause", {{"untilMs", nullptr}}, paused},
      {"capture_pause", {{"untilMs", -9223372036854775807ll - 1}}, std::unexpected("input is out of range")},
      {"agent_span_summaries", {{"spanIds", json::array()}}, json::object()},
      // A stored catalog answers without detecting anything.
      {"agents_catalog", {{"refresh", false}}, json::parse(R"({"entries":[],"npx_ok":true})")},
  };
  // Has to be stored before the loop, since the agents_catalog case with refresh false expects
  // exactly this empty list and npx_ok true.
  state->agents->set_catalog(nimbrel::agents::AgentsCatalog{{}, true});
  for (const auto& c : cases) EXPECT_EQ(invoke(c.name, c.args), c.answer) << c.name << " " << c.args.dump();
}

TEST_F(Dispatch, UnusedKeysAndNonObjectArgumentsLeaveArgumentFreeCommandsWorking) {
  // The value of `patch` would be wrong for set_config, but get_status takes no arguments and so
  // must not look at it.
  EXPECT_TRUE(invoke("get_status", {{"a", 1}, {"spanId", "x"}, {"patch", nullptr}}));
  EXPECT_TRUE(invoke("get_status", json::array({1, 2})));
  EXPECT_TRUE(invoke("permissions_check", nullptr));
}

// For an unknown name handle returns false and leaves the callback alone, so its caller has to
// produce the "not found" answer. The call variant reports the same thing as an empty optional,
// distinct from a command that ran and failed.
TEST_F(Dispatch, UnknownNameIsNotHandledAndNotAnswered) {
  bool answered = false;
  EXPECT_FALSE(dispatcher->handle("get_Status", json::object(), [&](auto) { answered = true; }));
  EXPECT_FALSE(answered);
  EXPECT_FALSE(dispatcher->call("nope", json::object()).has_value());
}

TEST_F(Dispatch, SynchronousCommandsAnswerOnTheDeliveringThread) {
  // Starts as the id of no thread, so the comparison also fails if the callback has not run by the
  // time handle returns.
  std::thread::id answered_on;
  EXPECT_TRUE(dispatcher->handle("get_config", json::object(),
                                 [&](auto) { answered_on = std::this_thread::get_id(); }));
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

TEST_F(Dispatch, TwoAsynchronousRequestsRunSideBySide) {
  // Each picker waits until both are open: the requests only finish if they run at once.
  std::latch both_open(2);
  // The first picker lowers the latch from 2 to 1 and blocks, and the second lowers it to 0 and
  // releases both. Run one after the other, the first would never return and the waits below would
  // time out.
  app->set_picker([&]() -> nimbrel::Result<std::optional<std::filesystem::path>> {
    both_open.arrive_and_wait();
    return std::optional<std::filesystem::path>{"/tmp/picked"};
  });
  // The answers arrive through callbacks on other threads, so promises carry them back. The time
  // limit turns a request that never finishes into a failed assertion, where a plain get() would
  // block forever.
  std::promise<nimbrel::Answer> first, second;
  auto f1 = first.get_future(), f2 = second.get_future();
  EXPECT_TRUE(dispatcher->handle("pick_directory", json::object(), [&](auto a) { first.set_value(a); }));
  EXPECT_TRUE(dispatcher->handle("pick_directory", json::object(), [&](auto a) { second.set_value(a); }));
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(f1.get().value().json(), nlohmann::ordered_json("/tmp/picked"));
  EXPECT_EQ(f2.get().value().json(), nlohmann::ordered_json("/tmp/picked"));
}

TEST_F(Dispatch, RevealOutputAsksTheOpenerForAnExistingPath) {
  auto file = tmp.path() / "out.md";
  std::ofstream(file) << "x";
  auto r = invoke("agent_reveal_output", {{"path", file.string()}});
  ASSERT_TRUE(r) << r.error();
  // Success has nothing to report, so the page receives JSON null.
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(app->revealed(), std::vector<std::string>{file.string()});

  // The path still exists here, so the request gets past the existence check and the opener's own
  // failure text reaches the page unchanged.
  app->fail_opener("Failed to reveal item");
  EXPECT_EQ(failure("agent_reveal_output", {{"path", file.string()}}), "Failed to reveal item");

  // A dangling link counts as gone.
  std::filesystem::create_symlink(tmp.path() / "missing", tmp.path() / "link");
  EXPECT_EQ(failure("agent_reveal_output", {{"path", (tmp.path() / "link").string()}}),
            "file no longer exists: " + (tmp.path() / "link").string());
}

TEST(CommandErrorText, OutermostMessageAndOsErrors) {
  using nimbrel::Error;
  using nimbrel::commands::err;
  // Added context replaces the underlying error in the text, so the os error number appears only
  // when no context was given.
  EXPECT_EQ(err(Error::io(ENOENT).context("read day file")), "read day file");
  EXPECT_EQ(err(Error::io(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(err(std::make_error_code(std::errc::permission_denied)), "Permission denied (os error 13)");
  EXPECT_EQ(err(std::make_exception_ptr(std::runtime_error("task panicked"))), "task panicked");
}

// What the page receives for each kind of handler result.
TEST(CommandReply, ResultsAsThePageReceivesThem) {
  using nimbrel::Error;
  using nimbrel::JsonText;
  using nimbrel::Result;
  using nimbrel::commands::reply;
  // Flattens an answer to one string; the "! " prefix keeps a failure text from being mistaken for
  // JSON output.
  auto page = [](const nimbrel::Answer& a) { return a ? a->dump() : "! " + a.error(); };
  // The key z is inserted before a, so sorted output would show up as a difference. The lone byte
  // 0xFF is not valid UTF-8 and must come out as U+FFFD, the bytes EF BF BD, instead of making the
  // dump throw.
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = "\xff";
  EXPECT_EQ(page(reply(ordered)), "{\"z\":1,\"a\":\"\xEF\xBF\xBD\"}") << "keys in order, invalid UTF-8 replaced";
  EXPECT_EQ(page(reply(Result<std::uint64_t>(7))), "7");
  EXPECT_EQ(page(reply(Result<void>())), "null");
  EXPECT_EQ(page(reply(Result<std::optional<std::string>>(std::nullopt))), "null");
  EXPECT_EQ(page(reply(Result<std::optional<std::string>>("/x"))), R"("/x")");
  EXPECT_EQ(page(reply(Result<int>(std::unexpected(Error::io(ENOENT).context("read day file"))))),
            "! read day file");
  // Written text goes out as it is, and reads back as the value it writes.
  auto written = reply(Result<JsonText>(JsonText{R"({"z": [1, 2],"a":null})"}));
  // The uneven spacing is deliberate: it survives here, which shows the text was not parsed and
  // written again, while json() below parses it and dumps the compact form.
  EXPECT_EQ(page(written), R"({"z": [1, 2],"a":null})");
  ASSERT_NE(written->written(), nullptr);
  EXPECT_EQ(written->json().dump(), R"({"z":[1,2],"a":null})");
}

}  // namespace
