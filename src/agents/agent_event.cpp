/*
 * Translates a protocol update object into a typed event, and typed events into tagged JSON. On
 * the way in, map_update picks a builder by the update's kind; the builders read members through
 * small helpers that treat missing, null and wrongly typed values as absent, and shrink large tool
 * payloads with cap_payload. On the way out, to_json visits the variant, writes its tag and lets
 * the matching put_fields overload add the rest. Nothing is shared between calls.
 */
#include "agents/agent_event.hpp"

#include <type_traits>

#include "core/utf8.hpp"

namespace nimbrel::agents {

namespace {

// A type not listed falls through to "session_info". A new event struct without a put_fields
// overload fails to compile, but a missing tag here does not, so add both together.
template <class T>
constexpr std::string_view tag_of() {
  if constexpr (std::is_same_v<T, StatusEvent>) return "status";
  else if constexpr (std::is_same_v<T, UserMessageEvent>) return "user_message";
  else if constexpr (std::is_same_v<T, MessageChunkEvent>) return "message_chunk";
  else if constexpr (std::is_same_v<T, ThoughtChunkEvent>) return "thought_chunk";
  else if constexpr (std::is_same_v<T, ToolCallEvent>) return "tool_call";
  else if constexpr (std::is_same_v<T, ToolCallUpdateEvent>) return "tool_call_update";
  else if constexpr (std::is_same_v<T, PlanEvent>) return "plan";
  else if constexpr (std::is_same_v<T, WriteFileEvent>) return "write_file";
  else if constexpr (std::is_same_v<T, QueueClearedEvent>) return "queue_cleared";
  else return "session_info";
}

void put_fields(Json& j, const StatusEvent& e) {
  j["state"] = to_string(e.state);
  if (e.error) j["error"] = *e.error;
}
void put_fields(Json& j, const UserMessageEvent& e) { j["text"] = e.text; }
void put_fields(Json& j, const MessageChunkEvent& e) { j["text"] = e.text; }
void put_fields(Json& j, const ThoughtChunkEvent& e) { j["text"] = e.text; }
void put_fields(Json& j, const ToolCallEvent& e) {
  j["id"] = e.id;
  j["title"] = e.title;
  j["kind"] = e.kind;
  j["status"] = e.status;
  if (!e.locations.empty()) j["locations"] = e.locations;
  if (!e.shell_writes.empty()) j["shell_writes"] = e.shell_writes;
  if (e.raw_input) j["raw_input"] = *e.raw_input;
  if (e.raw_output) j["raw_output"] = *e.raw_output;
}
// Optional members are tested for presence, not content, so an update can carry an empty title or
// location list, which differs from leaving it out.
void put_fields(Json& j, const ToolCallUpdateEvent& e) {
  j["id"] = e.id;
  if (e.title) j["title"] = *e.title;
  if (e.status) j["status"] = *e.status;
  if (e.locations) j["locations"] = *e.locations;
  if (!e.shell_writes.empty()) j["shell_writes"] = e.shell_writes;
  if (e.raw_input) j["raw_input"] = *e.raw_input;
  if (e.raw_output) j["raw_output"] = *e.raw_output;
}
void put_fields(Json& j, const PlanEvent& e) {
  // Set before the loop so that a plan without entries is written as [] instead of lacking the
  // member. In the loop, each inner brace pair starts with a string, which makes the library build
  // an object and not an array.
  j["entries"] = Json::array();
  for (const auto& entry : e.entries) j["entries"].push_back(Json{{"content", entry.content}, {"status", entry.status}});
}
void put_fields(Json& j, const WriteFileEvent& e) { j["path"] = e.path; }
void put_fields(Json& j, const QueueClearedEvent& e) { j["prompts"] = e.prompts; }
void put_fields(Json& j, const SessionInfoEvent& e) { j["name"] = e.name; }

// A member that is present and not null.
const Json* member(const Json& object, const char* key) {
  // The returned pointer refers into object, so it is good only while object lives and is not
  // changed.
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The text of a content block, when it is a text block.
std::optional<std::string> text_block(const Json& update) {
  const Json* content = member(update, "content");
  if (!content || !content->is_object()) return std::nullopt;
  // An absent optional compares unequal to any text, so a block without a "type" is rejected here
  // too.
  if (text_member(*content, "type") != "text") return std::nullopt;
  return text_member(*content, "text");
}

// The paths of a location list, in order; none when the list is not an array.
std::optional<std::vector<std::string>> location_paths(const Json* locations) {
  if (!locations || !locations->is_array()) return std::nullopt;
  std::vector<std::string> paths;
  // Entries without a text "path" are skipped, not fatal: of three locations with one malformed,
  // two paths remain.
  for (const auto& loc : *locations)
    if (loc.is_object())
      if (auto path = text_member(loc, "path")) paths.push_back(std::move(*path));
  return paths;
}

// The files the call's shell command writes, from the uncapped raw input.
std::vector<std::string> writes_of(const Json* raw_input, std::string_view cwd, const ShellWriteDetector& detector) {
  if (!raw_input || !raw_input->is_object()) return {};
  auto command = text_member(*raw_input, "command");
  if (!command) return {};
  return detector.detect(*command, cwd);
}

std::optional<Json> payload(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  // in_place builds the held value directly, which keeps Json's broad implicit conversions out of
  // the choice of optional's constructor.
  return std::optional<Json>(std::in_place, cap_payload(*v));
}

std::optional<AgentEvent> tool_call(const Json& u, std::string_view cwd, const ShellWriteDetector& detector) {
  auto id = text_member(u, "toolCallId");
  auto title = text_member(u, "title");
  // Only the id and title are required; the other members fall back to a default or stay absent.
  if (!id || !title) return std::nullopt;
  ToolCallEvent e;
  e.id = std::move(*id);
  e.title = std::move(*title);
  const Json* kind = member(u, "kind");
  const Json* status = member(u, "status");
  // The protocol's defaults when the agent leaves them out.
  e.kind = kind ? enum_str(*kind) : "other";
  // The default applies to a missing or null status only; one of another type, such as a number,
  // becomes an empty string.
  e.status = status ? enum_str(*status) : "pending";
  e.locations = location_paths(member(u, "locations")).value_or(std::vector<std::string>{});
  // Reads the update itself and not e.raw_input, because a payload over the cap is stored as a
  // plain string with no "command" member to find.
  e.shell_writes = writes_of(member(u, "rawInput"), cwd, detector);
  e.raw_input = payload(u, "rawInput");
  e.raw_output = payload(u, "rawOutput");
  return e;
}

std::optional<AgentEvent> tool_call_update(const Json& u, std::string_view cwd, const ShellWriteDetector& detector) {
  auto id = text_member(u, "toolCallId");
  if (!id) return std::nullopt;
  ToolCallUpdateEvent e;
  e.id = std::move(*id);
  e.title = text_member(u, "title");
  if (const Json* status = member(u, "status")) e.status = enum_str(*status);
  // Stays absent when the update has no location array, whereas tool_call turns that case into an
  // empty list.
  e.locations = location_paths(member(u, "locations"));
  e.shell_writes = writes_of(member(u, "rawInput"), cwd, detector);
  e.raw_input = payload(u, "rawInput");
  e.raw_output = payload(u, "rawOutput");
  return e;
}

std::optional<AgentEvent> plan(const Json& u) {
  const Json* entries = member(u, "entries");
  if (!entries || !entries->is_array()) return std::nullopt;
  PlanEvent e;
  for (const auto& entry : *entries) {
    // One malformed entry rejects the whole plan, unlike a location list. An empty array still
    // gives an event, with no entries.
    if (!entry.is_object()) return std::nullopt;
    auto content = text_member(entry, "content");
    const Json* status = member(entry, "status");
    if (!content || !status) return std::nullopt;
    e.entries.push_back(PlanEntry{std::move(*content), enum_str(*status)});
  }
  return e;
}

}  // namespace

std::string_view to_string(SessionState state) {
  switch (state) {
    case SessionState::Starting: return "starting";
    case SessionState::Running: return "running";
    case SessionState::Idle: return "idle";
    case SessionState::Error: return "error";
    case SessionState::Dead: return "dead";
  }
  // Reached only for a value outside the enumerators, such as one made by a cast.
  return "dead";
}

Json to_json(const AgentEvent& event) {
  return std::visit(
      [](const auto& e) {
        Json j = Json::object();
        // Written before the fields because ordered JSON keeps insertion order, which puts the tag
        // first.
        j["type"] = tag_of<std::decay_t<decltype(e)>>();
        put_fields(j, e);
        return j;
      },
      event);
}

Json to_json(const AgentUpdate& update) {
  Json j = Json::object();
  j["span_id"] = update.span_id;
  j["session_id"] = update.session_id;
  j["at"] = update.at;
  j["event"] = to_json(update.event);
  return j;
}

std::string event_stamp(const LocalTime& t) { return format_rfc3339_numeric(t); }

std::optional<AgentEvent> map_update(const Json& update, std::string_view cwd, const ShellWriteDetector& shell_writes) {
  if (!update.is_object()) return std::nullopt;
  auto kind = text_member(update, "sessionUpdate");
  if (!kind) return std::nullopt;
  if (*kind == "agent_message_chunk") {
    if (auto text = text_block(update)) return MessageChunkEvent{std::move(*text)};
    return std::nullopt;
  }
  if (*kind == "agent_thought_chunk") {
    if (auto text = text_block(update)) return ThoughtChunkEvent{std::move(*text)};
    return std::nullopt;
  }
  if (*kind == "tool_call") return tool_call(update, cwd, shell_writes);
  if (*kind == "tool_call_update") return tool_call_update(update, cwd, shell_writes);
  if (*kind == "plan") return plan(update);
  if (*kind == "session_info_update") {
    // The protocol's "title" becomes the event's name; an empty title still gives an event.
    if (auto title = text_member(update, "title")) return SessionInfoEvent{std::move(*title)};
    return std::nullopt;
  }
  // "user_message_chunk" (the program logs the user's prompts itself), the command, mode,
  // option and usage updates, and kinds this program does not know.
  return std::nullopt;
}

std::optional<Json> cap_payload(const std::optional<Json>& value) {
  if (!value) return std::nullopt;
  // The dereferenced value matches the const Json& overload exactly, so this does not call itself.
  return std::optional<Json>(std::in_place, cap_payload(*value));
}

Json cap_payload(const Json& value) {
  std::string text;
  try {
    // dump throws on text that is not valid UTF-8; such a value is kept whole, whatever its size.
    text = value.dump(2);
  } catch (const Json::exception&) {
    return value;
  }
  if (text.size() <= kPayloadCap) return value;
  // If a three-byte character starts at byte 16383, the cap falls inside it and the text is cut to
  // 16383 bytes.
  text.resize(utf8::boundary_at_or_before(text, kPayloadCap));
  // The marker comes on top of the cap, so the result can exceed it by 14 bytes. Cap a payload
  // once: a second pass would quote, escape and cut the text again.
  text += "\n… truncated";
  return Json(std::move(text));
}

std::string enum_str(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

}  // namespace nimbrel::agents
