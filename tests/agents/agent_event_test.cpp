/*
 * Runs session updates, given as JSON, through `map_update` and compares the dumped event with the
 * exact text expected, so key order and left-out keys count as much as values. A small detector
 * that echoes its arguments replaces the default one wherever the test must show what was handed
 * to detection. The remaining tests work on the parts directly: `cap_payload` just below, at and
 * past its limit, `to_json` on events built by hand, and `event_stamp` on fixed instants.
 */
#include <gtest/gtest.h>

#include <string>

#include "agents/agent_event.hpp"

namespace {

using namespace nimbrel::agents;

// Finds one file per shell command, so that the tests can see where detection ran.
class EchoDetector final : public ShellWriteDetector {
 public:
  // Joining both arguments makes "/work/ls" in an expected event show that the working folder and
  // the command text arrived unchanged. The list has one entry even for an empty command, so an
  // event without "shell_writes" took nothing from here.
  std::vector<std::string> detect(std::string_view command, std::string_view cwd) const override {
    return {std::string(cwd) + "/" + std::string(command)};
  }
};

// Gives "none" when the update maps to no event, which no dumped event can equal, since those are
// JSON objects. Text that is not JSON makes `Json::parse` throw, so each row must at least parse.
std::string mapped(const char* update) {
  static const EchoDetector detector;
  auto event = map_update(Json::parse(update), "/work", detector);
  return event ? to_json(*event).dump() : "none";
}

// The expected texts also pin what is dropped: a plan entry loses its "priority", a tool call
// update loses "kind" and "content", and a title or status of null counts as not sent. Unknown
// kinds and malformed updates must give no event instead of throwing.
TEST(MapUpdate, EachKindGivesItsEvent) {
  struct Case {
    const char* update;
    const char* event;
  } cases[] = {
      {R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"hi"}})", "none"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Hello"}})",
       R"({"type":"message_chunk","text":"Hello"})"},
      {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA==","mimeType":"image/png"}})",
       "none"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}})",
       R"({"type":"thought_chunk","text":"hmm"})"},
      {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"resource_link","uri":"file:///a","name":"a"}})",
       "none"},
      // A call without locations or shell writes leaves both keys out.
      {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"Read","kind":"read","status":"pending"})",
       R"({"type":"tool_call","id":"c1","title":"Read","kind":"read","status":"pending"})"},
      // Locations keep their order and lose their line; the protocol's defaults fill kind and status.
      {R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"Edit","locations":[{"path":"/a.md","line":3},{"path":"/b.md"}]})",
       R"({"type":"tool_call","id":"c2","title":"Edit","kind":"other","status":"pending","locations":["/a.md","/b.md"]})"},
      // A "command" text in an object raw input is read for shell writes.
      {R"({"sessionUpdate":"tool_call","toolCallId":"c3","title":"Run","kind":"execute","status":"in_progress","rawInput":{"command":"ls"}})",
       R"({"type":"tool_call","id":"c3","title":"Run","kind":"execute","status":"in_progress","shell_writes":["/work/ls"],"raw_input":{"command":"ls"}})"},
      // A raw input that is a text, or whose "command" is no text, gives none.
      {R"({"sessionUpdate":"tool_call","toolCallId":"c4","title":"Run","kind":"execute","status":"pending","rawInput":"ls"})",
       R"({"type":"tool_call","id":"c4","title":"Run","kind":"execute","status":"pending","raw_input":"ls"})"},
      {R"({"sessionUpdate":"tool_call","toolCallId":"c5","title":"Run","kind":"execute","status":"pending","rawInput":{"command":["ls"]},"rawOutput":{"ok":true}})",
       R"({"type":"tool_call","id":"c5","title":"Run","kind":"execute","status":"pending","raw_input":{"command":["ls"]},"raw_output":{"ok":true}})"},
      // An update carries only what it has; an empty location list it carries is written [].
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed"})",
       R"({"type":"tool_call_update","id":"c1","status":"completed"})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":"Read a","locations":[],"kind":"read","content":[]})",
       R"({"type":"tool_call_update","id":"c1","title":"Read a","locations":[]})"},
      {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","title":null,"status":null,"rawInput":{"command":"make"}})",
       R"({"type":"tool_call_update","id":"c1","shell_writes":["/work/make"],"raw_input":{"command":"make"}})"},
      {R"({"sessionUpdate":"plan","entries":[{"content":"Read","priority":"high","status":"completed"},{"content":"Write","priority":"low","status":"pending"}]})",
       R"({"type":"plan","entries":[{"content":"Read","status":"completed"},{"content":"Write","status":"pending"}]})"},
      {R"({"sessionUpdate":"session_info_update","title":"Notes"})", R"({"type":"session_info","name":"Notes"})"},
      {R"({"sessionUpdate":"session_info_update","title":null})", "none"},
      {R"({"sessionUpdate":"session_info_update"})", "none"},
      {R"({"sessionUpdate":"available_commands_update","availableCommands":[]})", "none"},
      {R"({"sessionUpdate":"current_mode_update","currentModeId":"ask"})", "none"},
      {R"({"sessionUpdate":"usage_update"})", "none"},
      {R"({"sessionUpdate":"something_new"})", "none"},
      // Not the protocol's shape.
      {R"({"sessionUpdate":"tool_call","title":"no id"})", "none"},
      {R"({"content":"no kind"})", "none"},
      {R"([1,2])", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(mapped(c.update), c.event) << c.update;
}

TEST(MapUpdate, ShellWritesComeFromTheWholeCommandEvenWhenItsInputIsCut) {
  // 21 bytes of opening line, 20,000 of body and 4 of ending make 20,025, well past the 16,384 at
  // which a payload is cut.
  std::string command = "cat > notes.md <<EOF\n" + std::string(20000, 'x') + "\nEOF";
  Json update = {{"sessionUpdate", "tool_call"}, {"toolCallId", "c"}, {"title", "t"},
                 {"kind", "execute"}, {"status", "pending"}, {"rawInput", {{"command", command}}}};
  auto event = map_update(update, "/w", EchoDetector{});
  ASSERT_TRUE(event);
  // `std::get` throws if the event is of another kind, which fails the test here.
  auto& call = std::get<ToolCallEvent>(*event);
  EXPECT_EQ(call.shell_writes, std::vector<std::string>{"/w/" + command});
  // The raw input went in as an object; once cut it can no longer be valid JSON, so it is kept as
  // a string.
  ASSERT_TRUE(call.raw_input && call.raw_input->is_string());
  EXPECT_TRUE(call.raw_input->get<std::string>().ends_with("\n… truncated"));
  // The default detector reads the here-document's target.
  EXPECT_EQ(std::get<ToolCallEvent>(*map_update(update, "/w")).shell_writes, std::vector<std::string>{"/w/notes.md"});
}

TEST(CapPayload, CutsPastTheLimitAtACharacterBoundary) {
  // A JSON string's pretty text is the text in quotes: n characters give n + 2 bytes.
  auto of_size = [](std::size_t bytes) { return Json(std::string(bytes - 2, 'a')); };
  // A missing payload stays missing; it must not turn into a JSON null.
  EXPECT_FALSE(cap_payload(std::optional<Json>()).has_value());
  // `std::in_place` builds the number inside the optional. A small value comes back as the number
  // it was, not as its text.
  EXPECT_TRUE(*cap_payload(std::optional<Json>(std::in_place, 1)) == Json(1));
  // The two quotes count towards the limit, so this is 16,382 letters, and the limit itself is
  // still allowed.
  Json at_limit = of_size(kPayloadCap);
  EXPECT_TRUE(cap_payload(at_limit) == at_limit);
  Json past = of_size(kPayloadCap + 1);
  Json cut = cap_payload(past);
  ASSERT_TRUE(cut.is_string());
  // The cut keeps the first 16,384 bytes of the pretty text: the opening quote and 16,383 letters.
  // The closing quote is lost, and the note comes on top of the limit.
  EXPECT_EQ(cut.get<std::string>(), "\"" + std::string(kPayloadCap - 1, 'a') + "\n… truncated");
  // "é" (two bytes) straddles byte 16,384: the cut falls before it.
  Json straddling = Json(std::string(kPayloadCap - 2, 'a') + "é");
  // The opening quote is byte 0 and the letters end at index 16,382, so "é" takes 16,383 and
  // 16,384.
  std::string pretty = straddling.dump(2);
  // 0xA9 is the second byte of "é" in UTF-8. This confirms that a plain cut at the limit would
  // split the character; otherwise the next check would prove nothing.
  ASSERT_EQ(static_cast<unsigned char>(pretty[kPayloadCap]), 0xA9);
  EXPECT_EQ(cap_payload(straddling).get<std::string>(), pretty.substr(0, kPayloadCap - 1) + "\n… truncated");
  // Objects are measured by their indented text.
  Json object = {{"k", std::string(kPayloadCap, 'b')}};
  // The value alone fills the limit, so the key, braces and indentation push the object past it.
  EXPECT_TRUE(cap_payload(object).is_string());
  Json small = {{"k", {1, 2, 3}}};
  // Below the limit the object keeps its structure and is not replaced by its text.
  EXPECT_TRUE(cap_payload(small) == small);
}

// Sorting keys by name would put "error" before "type", so these texts hold only while keys are
// written in the order they were added.
TEST(Events, WrittenWithTheirTagFirstAndOptionalFieldsLeftOut) {
  EXPECT_EQ(to_json(StatusEvent{SessionState::Idle, std::nullopt}).dump(), R"({"type":"status","state":"idle"})");
  EXPECT_EQ(to_json(StatusEvent{SessionState::Error, "boom"}).dump(),
            R"({"type":"status","state":"error","error":"boom"})");
  EXPECT_EQ(to_json(UserMessageEvent{"go"}).dump(), R"({"type":"user_message","text":"go"})");
  EXPECT_EQ(to_json(WriteFileEvent{"/a"}).dump(), R"({"type":"write_file","path":"/a"})");
  EXPECT_EQ(to_json(QueueClearedEvent{{"a", "b"}}).dump(), R"({"type":"queue_cleared","prompts":["a","b"]})");
  AgentUpdate update{"2025-03-01T143005.042", "20250301T150210337", "2025-03-01T15:02:10.337+00:00",
                     SessionInfoEvent{"n"}};
  EXPECT_EQ(to_json(update).dump(),
            R"({"span_id":"2025-03-01T143005.042","session_id":"20250301T150210337",)"
            R"("at":"2025-03-01T15:02:10.337+00:00","event":{"type":"session_info","name":"n"}})");
}

TEST(Events, TheStampWritesANumericOffsetAndTheFewestFractionDigits) {
  using namespace std::chrono;
  // Takes nanoseconds since the epoch in UTC and the offset in minutes; the offset changes only
  // how the instant is shown.
  auto at = [](long long ns, int offset_min) {
    return event_stamp(nimbrel::LocalTime{nimbrel::SysNanos{nanoseconds{ns}}, minutes{offset_min}});
  };
  // About 1.74e18, which still fits in 64 signed bits; the LL suffix keeps the product from being
  // computed in a narrower type.
  const long long s = 1'740'841'330LL * 1'000'000'000;  // 2025-03-01T15:02:10Z
  EXPECT_EQ(at(s, 0), "2025-03-01T15:02:10+00:00");
  EXPECT_EQ(at(s + 337'000'000, 60), "2025-03-01T16:02:10.337+01:00");
  // 330 minutes back from 15:02:10 is 09:32:10. The fraction .3371 does not fit three digits, so
  // it is padded to six.
  EXPECT_EQ(at(s + 337'100'000, -330), "2025-03-01T09:32:10.337100-05:30");
  // A single nanosecond needs all nine digits: fractions come in groups of three, and a whole
  // second has none.
  EXPECT_EQ(at(s + 1, 0), "2025-03-01T15:02:10.000000001+00:00");
}

}  // namespace
