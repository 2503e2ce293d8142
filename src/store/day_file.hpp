#pragma once
// The day file format beneath the store's face: the records of a day file as written, their JSON
// form, reading and atomically rewriting whole day files, and the spans derived from a day's
// markers. The store's own files, its tests and the benches use these; everyone else goes
// through `Store` (store/store.hpp).
//
// Durability (`core/file_write`): an append (`append_synced`) writes line and newline in one
// `write` (preceded by a newline when the file ends in a torn line) and `fsync`s before returning;
// a new file also syncs the folder. A rewrite is `replace_file` through `<day>.jsonl.tmp`, keeping
// the day file's mode. Unreadable lines (a torn tail, a newer version's line, a hand edit, bad
// UTF-8) are skipped by reads; rewrites go through `store::read_day_file`/`write_day_file`
// (`DayFile`: the records plus each unreadable line's bytes and position), so a line update or span
// change writes them back verbatim in place. A purge keeps one only when the readable lines on both
// sides of it are kept; blank lines are never written. Text is made valid UTF-8 on the way in.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"

namespace nimbrel::store {

// The start marker of a span, stored under `span_start` on the span's first line.
struct SpanStart {
  std::string id;
  std::string title;
  std::string notes;
  LocalTime created_at;
  SpanSource source = SpanSource::User;
  std::optional<std::string> event_id;

  friend bool operator==(const SpanStart&, const SpanStart&) = default;
};
// One line of a day file.
struct Record {
  LocalTime t;
  std::uint64_t d = 0;  // milliseconds
  std::string text;
  std::optional<std::string> lang;  // written only when the day's language changes
  std::optional<SpanStart> span_start;
  std::optional<std::string> span_end;  // id of the span that ends on this line

  TranscriptLine line() const { return TranscriptLine{t, d, text, lang}; }
  // The line's end: t plus d, in the machine's zone at that instant (which may differ from t's
  // offset across a daylight-saving change).
  LocalTime end() const { return LocalTime::from_utc(t.plus_ms(d).utc); }

  friend bool operator==(const Record&, const Record&) = default;
};
// ---- JSON -----------------------------------------------------------------------------------

// One day-file line: compact JSON, keys in order, no newline. Strings escape only the quotation
// mark, the backslash and U+0000..U+001F; invalid UTF-8 is replaced by U+FFFD.
std::string record_json(const Record& r);
void append_record_json(std::string& out, const Record& r);
// Parses one day-file line; none when it cannot be read (not JSON, a required key missing, a key
// given twice, a wrong type, a `t` that is no date-time, bad UTF-8, ...). Times are converted to
// the machine's time zone.
std::optional<Record> parse_record(std::string_view line);
// ---- Day files ------------------------------------------------------------------------------

// `dir`/YYYY-MM-DD.jsonl
std::filesystem::path day_path(const std::filesystem::path& dir, Day day);

// Every readable record of a day file in file order; a missing file reads as none. Blank and
// unreadable lines are skipped. Fails on an I/O error, and at once with "not a regular file"
// for a FIFO or a device in the file's place. Callers hold the write lock.
Result<std::vector<Record>> read_records(const std::filesystem::path& path);

// A line of a day file that could not be read (a torn tail after a crash, a line of a newer
// version, a hand edit): its bytes as they are, and the number of readable records before it.
struct UnreadLine {
  std::size_t before = 0;
  std::string bytes;

  friend bool operator==(const UnreadLine&, const UnreadLine&) = default;
};
// A day file as the rewrites see it: the readable records and, in file order, the unreadable
// lines, so that a rewrite that edits records in place can write those lines back verbatim
// where they were (readers still skip them). Blank lines are neither.
struct DayFile {
  std::vector<Record> records;
  std::vector<UnreadLine> unread;
};
// As read_records, keeping the unreadable lines. Callers hold the write lock.
Result<DayFile> read_day_file(const std::filesystem::path& path);
// As read_records, but leaves `text` empty (for work that needs only times and markers).
Result<std::vector<Record>> read_records_without_text(const std::filesystem::path& path);
// Replaces a day file by the records through "<day>.jsonl.tmp": written, synced to the device,
// renamed over the day file (keeping its mode), and the folder synced. On failure the day file
// is unchanged.
// Callers hold the write lock.
Result<void> write_records_atomic(const std::filesystem::path& path, const std::vector<Record>& records);
// The same, with each unreadable line written back verbatim before the record it preceded.
Result<void> write_day_file(const std::filesystem::path& path, const DayFile& day);
// The days that have a day file in `dir` (canonical names only), ascending; a missing folder
// gives none. An entry named like a day that is a link or no file at all (a FIFO, a socket, a
// device, a folder) is passed over with a warning; reading that day still fails with its error.
Result<std::vector<Day>> list_days_in(const std::filesystem::path& dir);
// ---- Spans ----------------------------------------------------------------------------------

// The span id of a start: local time as 2025-03-14T093015.250.
std::string span_id(const LocalTime& start);
// The day an id names (its first ten characters), or none.
std::optional<Day> day_of_span_id(std::string_view id);
// The spans of one day's records, in the file order of their start markers.
std::vector<Span> spans_in_records(const std::vector<Record>& records);
}  // namespace nimbrel::store

namespace nimbrel {
using store::Record;
using store::SpanStart;
}  // namespace nimbrel
