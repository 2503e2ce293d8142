#pragma once
// The log of one agent session: "agents/<spanId>.<sessionId>.agent.jsonl" in the application
// data folder. Its first line is the session's `Meta` (with "type": "meta" as its last key);
// every other line is one logged event with its "at" stamp. Lines are compact JSON, each ended
// by one line feed. The log outlives the process: conversations, session lists, restarts and
// renames all read it back. Logs are written mode 0600 and the agents folder is made 0700: the
// first prompt holds the meeting's transcript.
//
// Threads and locks: a `SessionLog` is a plain value (a path); copies may be used from several
// threads at once. Every change to one file (the meta write, appends, the meta rewrite and
// the removal) runs under a lock that belongs to the file's path, so a rename that rewrites the
// first line never loses an event appended meanwhile. Reads take no lock: a line still being
// written reads as a damaged line and is skipped. Reads, appends and rewrites take a regular file
// only (`core/file_open`): a FIFO or a device in a log's place fails with "not a regular file"
// (after "append PATH" or "read PATH") without waiting.
//
// `session_log`: `SessionLog` is a path (`agents/<spanId>.<sessionId>.agent.jsonl`). Changes to one
// file (meta write, append, meta rewrite, removal) take a lock chosen by the path's hash from a
// fixed table, so a rename never loses an appended line. Reads decode line by line: a line that is
// not valid UTF-8 or not one JSON value (a torn tail) is skipped, and kept byte for byte by the
// meta rewrite (`replace_file` through "<name>.tmp"); an append after a torn tail starts on a new
// line. Logs are mode 0600 and the agents folder is made 0700 (the first prompt holds the
// transcript). Ids from the page go through `check_ids` ("invalid id: X") before a path is made
// (`publish.hpp`'s `session_log(state, span, session)`); `sessions_for_span` lists a span's logs
// and moves the older "<spanId>.jsonl" form.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_event.hpp"
#include "core/error.hpp"
#include "core/local_time.hpp"

namespace nimbrel::agents {

// Where a session's name came from; written as its lower-case name.
enum class NameSource { Template, Agent, User, Auto };
std::string_view to_string(NameSource source);

struct Meta {
  std::string agent_id;
  std::string name;
  NameSource name_source = NameSource::User;
  std::optional<std::string> template_id;
  std::string cwd;
  std::string prompt;
  std::optional<std::string> acp_session_id;  // the agent's own session id, once it answered

  bool operator==(const Meta&) const = default;
};

// The meta line's object: the fields in order (the optional ones as null when empty), then
// "type": "meta".
Json to_json(const Meta& meta);
// Reads a meta line's object: "agent_id" and "cwd" must be texts; a missing "name" or "prompt"
// is empty, a missing "name_source" is "user", a missing or null "template_id" or
// "acp_session_id" is none; unknown keys are ignored. None when a key has the wrong type.
std::optional<Meta> decode_meta(const Json& value);

// What a log holds: its meta (none when it has no readable meta line) and every other line's
// JSON value, in file order.
struct LogContents {
  std::optional<Meta> meta;
  std::vector<Json> events;
};

class SessionLog {
 public:
  // The log of a session in `dir`; touches no file and never fails. The ids must have been
  // checked (check_ids): they become part of a file name.
  SessionLog(const std::filesystem::path& dir, std::string_view span_id, std::string_view session_id);

  const std::filesystem::path& path() const { return path_; }

  // Creates the folder when missing, then the file (it must not exist: "create PATH") with the
  // meta line.
  Result<void> write_meta(const Meta& meta) const;
  // Appends one value as a line to the existing file ("append PATH"; never creates it). A file
  // whose last line was torn by a crash gets a line feed first, so the new line stands alone.
  Result<void> append(const Json& value) const;
  // The meta and the events. A missing file holds nothing; lines that are not one complete JSON
  // value in valid UTF-8 (blank, torn or damaged ones) are skipped; the last meta line decides.
  // Fails only when the file cannot be read.
  Result<LogContents> read() const;
  // Replaces the first meta line, keeping every other line byte for byte (damaged ones
  // included), through "<name>.tmp" renamed over the log. Fails with "read PATH", "log has no
  // meta line: PATH" (the file untouched) or "replace PATH".
  Result<void> rewrite_meta(const Meta& meta) const;
  // Removes the file; one already gone is success; else "delete PATH".
  Result<void> remove() const;

 private:
  std::filesystem::path path_;
};

// Session ids: the local time at which they are minted, "%Y%m%dT%H%M%S" and three digits of
// milliseconds, 18 characters. Ids minted by one process are unique: one minted in the same
// millisecond as the one before takes the next millisecond.
std::string session_id_at(const LocalTime& t);
std::string mint_session_id();

// Whether a text has the exact form of a session id, or of a span id ("2025-03-01T143005.042",
// a valid date and time of day).
bool is_session_id(std::string_view id);
bool is_span_id(std::string_view id);
// Ids from the page before they name a file: "invalid id: ID" for the first that has not its
// exact form.
Result<void> check_ids(std::string_view span_id, std::string_view session_id);

// The session ids with a log for the span in `dir`, ascending. A log of the older form
// ("<spanId>.jsonl") is first moved to the current form, under an id made from its modification
// time, unless the span already has a log of the current form. Never fails: a missing folder,
// or a span id of the wrong form, gives none.
std::vector<std::string> sessions_for_span(const std::filesystem::path& dir, std::string_view span_id);

}  // namespace nimbrel::agents
