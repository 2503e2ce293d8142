#pragma once
// What happens in an agent session, as one `AgentEvent`: the session's state changes, the
// user's prompts, the agent's streamed text and thoughts, its tool calls and their updates, its
// plan, the files it wrote through the client, dropped waiting prompts and a title the agent
// gave the session. The page receives each event inside an `AgentUpdate` ("agent:update"); the
// session log stores the logged ones with their stamp. `map_update` turns the Agent Client
// Protocol's `session/update` notifications into events.
//
// `agent_event`: `AgentEvent` (a variant, one struct per "type"), `AgentUpdate`, `SessionState`;
// `to_json` writes the tag first and leaves optional fields out. `map_update` turns a
// `session/update` notification's "update" object (ordered JSON, as the peer reads it) into at most
// one event; shell writes come through a `ShellWriteDetector` (`no_shell_writes()` until shell
// commands are read). `cap_payload` keeps tool payloads whose pretty text is at most 16,384 bytes
// and otherwise stores the cut text as a string. Stamps ("at") are `format_rfc3339_numeric`: never
// "Z".
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_time.hpp"

namespace nimbrel::agents {

// JSON values of the protocol and of the log keep their keys in the order they came in.
using Json = nlohmann::ordered_json;

// The state of one session; written as its lower-case name.
enum class SessionState { Starting, Running, Idle, Error, Dead };
std::string_view to_string(SessionState state);

// One step of an agent's plan: its text and the protocol's status ("pending", "in_progress",
// "completed").
struct PlanEntry {
  std::string content;
  std::string status;
  bool operator==(const PlanEntry&) const = default;
};

// The variants, each written as {"type": TAG, fields...} in the order given.
struct StatusEvent {  // "status"
  SessionState state;
  std::optional<std::string> error;  // left out when absent
  bool operator==(const StatusEvent&) const = default;
};
struct UserMessageEvent {  // "user_message"
  std::string text;
  bool operator==(const UserMessageEvent&) const = default;
};
struct MessageChunkEvent {  // "message_chunk"
  std::string text;
  bool operator==(const MessageChunkEvent&) const = default;
};
struct ThoughtChunkEvent {  // "thought_chunk"
  std::string text;
  bool operator==(const ThoughtChunkEvent&) const = default;
};
struct ToolCallEvent {  // "tool_call"
  std::string id;
  std::string title;
  std::string kind;    // the protocol's tool kind ("read", "edit", "execute", ...)
  std::string status;  // the protocol's tool-call status ("pending", "in_progress", ...)
  std::vector<std::string> locations;     // left out when empty
  std::vector<std::string> shell_writes;  // absolute paths; left out when empty
  std::optional<Json> raw_input;          // capped; left out when absent
  std::optional<Json> raw_output;
  bool operator==(const ToolCallEvent&) const = default;
};
struct ToolCallUpdateEvent {  // "tool_call_update"
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> status;
  std::optional<std::vector<std::string>> locations;  // an empty list carried is written []
  std::vector<std::string> shell_writes;              // left out when empty
  std::optional<Json> raw_input;
  std::optional<Json> raw_output;
  bool operator==(const ToolCallUpdateEvent&) const = default;
};
struct PlanEvent {  // "plan"
  std::vector<PlanEntry> entries;
  bool operator==(const PlanEvent&) const = default;
};
struct WriteFileEvent {  // "write_file": a file the agent wrote through the client
  std::string path;
  bool operator==(const WriteFileEvent&) const = default;
};
struct QueueClearedEvent {  // "queue_cleared": waiting prompts that were dropped
  std::vector<std::string> prompts;
  bool operator==(const QueueClearedEvent&) const = default;
};
struct SessionInfoEvent {  // "session_info": the session's new name
  std::string name;
  bool operator==(const SessionInfoEvent&) const = default;
};

using AgentEvent = std::variant<StatusEvent, UserMessageEvent, MessageChunkEvent, ThoughtChunkEvent,
                                ToolCallEvent, ToolCallUpdateEvent, PlanEvent, WriteFileEvent,
                                QueueClearedEvent, SessionInfoEvent>;

Json to_json(const AgentEvent& event);

// The payload of "agent:update".
struct AgentUpdate {
  std::string span_id;
  std::string session_id;
  std::string at;  // event_stamp of the moment the event was pushed
  AgentEvent event;
};
// {"span_id", "session_id", "at", "event"}.
Json to_json(const AgentUpdate& update);

// The "at" stamp: local RFC 3339 with the offset as ±hh:mm (never "Z") and the fewest of 3, 6
// or 9 fraction digits that show the sub-second part exactly (none on a whole second).
std::string event_stamp(const LocalTime& t);

// Finds the files a shell command writes, as absolute paths against the working folder.
class ShellWriteDetector {
 public:
  virtual ~ShellWriteDetector() = default;
  virtual std::vector<std::string> detect(std::string_view command, std::string_view cwd) const = 0;
};
// The files written from here-documents (detect_shell_writes, shell_writes.hpp).
const ShellWriteDetector& heredoc_shell_writes();

// The event of one `session/update` notification's "update" object, or none for the kinds that
// give none (the user's own message chunks, command, mode, option and usage updates, content
// other than text, a title that is missing or null) and for an update that does not have the
// protocol's shape. `cwd` is the session's working folder, against which shell writes are made
// absolute: a tool call, or an update, whose raw input is an object with a "command" text gets
// the files that command writes (whatever its kind and status). Never fails.
std::optional<AgentEvent> map_update(const Json& update, std::string_view cwd,
                                     const ShellWriteDetector& shell_writes = heredoc_shell_writes());

// The largest payload kept in a tool-call event: its pretty JSON text (two-space indentation)
// is at most this many bytes.
inline constexpr std::size_t kPayloadCap = 16384;

// A payload as an event keeps it: unchanged when its pretty text fits within kPayloadCap bytes
// (or cannot be written), otherwise a JSON string of that text cut at the last character
// boundary within the cap, followed by "\n… truncated".
Json cap_payload(const Json& value);
std::optional<Json> cap_payload(const std::optional<Json>& value);

// The protocol string of an enumeration value: the text of a JSON string, else empty.
std::string enum_str(const Json& value);

}  // namespace nimbrel::agents
