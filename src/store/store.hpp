#pragma once
// The transcript store: one file of JSON lines per local day ("2025-03-14.jsonl") in the
// transcripts folder, and spans (meetings) marked on those lines by start and end markers.
//
// Locks: `write_mu_` is held by every operation that writes (appends, rewrites, purges, the
// folder move) from its first to its last file access, so no two writes overlap. Readers
// (loading, listing, searching, reading spans, the minimap) never take it: appends are single
// writes and rewrites atomic renames, so a file opened at any moment reads as one consistent
// version. `folder_mu_` guards the folder path: writers hold it while they copy the path,
// readers while they copy it and open the one file (or the folder) they read next, so that a
// folder move, which holds it throughout, stays invisible to them. Writers read the path under
// the write lock alone (a move holds both), so readers never hold a writer up. Order: write
// lock, then folder lock; the span cache's own lock is a leaf.
//
// Threads: listings spread their day files over a fixed pool of workers (`WorkerPool`), made
// on the first listing and ended with the store.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/local_time.hpp"
#include "core/worker_pool.hpp"
#include "store/folder_move.hpp"

namespace nimbrel::store {

using Day = std::chrono::year_month_day;

// Where a span came from; "user" is the default and is never written.
enum class SpanSource { User, Calendar };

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

// A line as callers and the page see it.
struct TranscriptLine {
  LocalTime t;
  std::uint64_t d = 0;  // milliseconds
  std::string text;
  std::optional<std::string> lang;

  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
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

// A span as derived from the markers of one day file.
struct Span {
  std::string id;
  std::string title;
  LocalTime ts_start;
  LocalTime ts_end;
  LocalTime created_at;
  std::string notes;
  bool open = false;
  SpanSource source = SpanSource::User;
  std::optional<std::string> event_id;

  friend bool operator==(const Span&, const Span&) = default;
};

struct SpanDetail {
  Span span;
  std::vector<TranscriptLine> lines;
};

// One page of span search results; `next_cursor` ("YYYY-MM-DD:index", the day and position of
// the next match) is none on the last page.
struct SpanPage {
  std::vector<Span> spans;
  std::optional<std::string> next_cursor;
};
void to_json(nlohmann::ordered_json& j, const SpanPage& page);

// The most minimap buckets a day can be cut into.
inline constexpr std::uint64_t kMaxMinimapBuckets = 100000;

// ---- JSON -----------------------------------------------------------------------------------

// One day-file line: compact JSON, keys in order, no newline. Strings escape only the quotation
// mark, the backslash and U+0000..U+001F; invalid UTF-8 is replaced by U+FFFD.
std::string record_json(const Record& r);
void append_record_json(std::string& out, const Record& r);
// Parses one day-file line; none when it cannot be read (not JSON, a required key missing, a key
// given twice, a wrong type, a `t` that is no date-time, bad UTF-8, ...). Times are converted to
// the machine's time zone.
std::optional<Record> parse_record(std::string_view line);

// Lines as compact JSON text (an array of `TranscriptLine`), written straight from the lines:
// the same text as the compact dump of their JSON values.
std::string lines_json(const std::vector<TranscriptLine>& lines);

// Replies and tool results (compact or indented by the caller's dump).
void to_json(nlohmann::ordered_json& j, const TranscriptLine& l);
void to_json(nlohmann::ordered_json& j, const Span& s);
void to_json(nlohmann::ordered_json& j, const SpanDetail& s);
std::string_view source_name(SpanSource s);

// ---- Day files ------------------------------------------------------------------------------

// `dir`/YYYY-MM-DD.jsonl
std::filesystem::path day_path(const std::filesystem::path& dir, Day day);

// Every readable record of a day file in file order; a missing file reads as none. Blank and
// unreadable lines are skipped. Fails on an I/O error. Callers hold the write lock.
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
// gives none.
Result<std::vector<Day>> list_days_in(const std::filesystem::path& dir);

// ---- Spans ----------------------------------------------------------------------------------

// The span id of a start: local time as 2025-03-14T093015.250.
std::string span_id(const LocalTime& start);
// The day an id names (its first ten characters), or none.
std::optional<Day> day_of_span_id(std::string_view id);
// The spans of one day's records, in the file order of their start markers.
std::vector<Span> spans_in_records(const std::vector<Record>& records);

// ---- The store ------------------------------------------------------------------------------

struct StoreSettings {
  // Threads that read day files for a listing besides the caller; none: one per core but one,
  // at most 7 (0: the caller reads every file).
  std::optional<std::size_t> scan_workers;
};

class SpanCache;
using SharedSpans = std::shared_ptr<const std::vector<Span>>;
using SharedDays = std::shared_ptr<const std::vector<Day>>;

class Store {
 public:
  explicit Store(std::filesystem::path dir, StoreSettings settings = {});
  ~Store();
  // The one store of the process, shared by reference counting. Touches no file.
  static std::shared_ptr<Store> create(std::filesystem::path dir, StoreSettings settings = {});

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // A copy of the transcripts folder path.
  std::filesystem::path dir() const;

  // Appends a line to the day file of t's local date; the line is on the device on return.
  // `lang` is written only when it differs from the day's last written language.
  Result<TranscriptLine> append(const LocalTime& t, std::uint64_t d, std::string_view text,
                                std::optional<std::string_view> lang);
  // Replaces text and duration of the first line that starts at the instant.
  Result<TranscriptLine> update_line(const LocalTime& at, std::string_view text, std::uint64_t d);
  Result<std::vector<TranscriptLine>> load_day(Day day);
  // Every line with from <= t < to, by day, in file order within a day.
  Result<std::vector<TranscriptLine>> load_range(const LocalTime& from, const LocalTime& to);

  // Spans of every day file, newest start first.
  Result<std::vector<Span>> list_spans();
  // The span with this id and the lines in its time window; none when there is no such span.
  Result<std::optional<SpanDetail>> get_span_detail(std::string_view id);

  // Span editing: each reads one day file, checks, rewrites it and returns the span as derived
  // from what was written.
  Result<Span> create_span_with(const LocalTime& start, const LocalTime& end, std::string_view title,
                                std::string_view notes, SpanSource source,
                                std::optional<std::string_view> event_id);
  Result<Span> open_span_with(const LocalTime& start, std::string_view title, std::string_view notes,
                              SpanSource source, std::optional<std::string_view> event_id);
  Result<Span> close_span(std::string_view id, const LocalTime& end);
  Result<Span> append_to_span(std::string_view id, const LocalTime& end);
  Result<Span> prepend_to_span(std::string_view id, const LocalTime& start);
  Result<Span> edit_span(std::string_view id, std::string_view title, std::string_view notes);
  Result<bool> delete_span(std::string_view id);

  // The days that have a day file, ascending.
  Result<std::vector<Day>> list_days();

 private:
  // ---- Building blocks for the operations (also those in other files) ----
  // The following expect the caller to hold the write lock, which every operation holds from
  // its first to its last file access.
  Result<std::vector<Day>> list_days_locked();
  // The folder, read without the folder lock: only a move changes it, and a move holds the
  // write lock too. Readers hold the folder lock for every file they open, so a writer that
  // queued behind them for its path would wait on every reader in turn.
  std::filesystem::path dir_locked() const;
  std::filesystem::path day_path_locked(Day day) const;
  Result<DayFile> read_day_locked(Day day);
  Result<void> write_day_locked(Day day, const DayFile& file);
  // Drops the day's remembered language (after lines of the day were removed).
  void forget_lang_locked(Day day) { lang_cache_.erase(day); }

  Result<Span> write_and_derive(Day day, const DayFile& file, std::string_view id);
  // The day file of an existing span, read for an edit with the write lock held (store_spans.cpp).
  struct SpanEdit;
  // Checks the id names a day and that `moved` (the day of a new end or start, if any) is that
  // day, failing with `outside` otherwise; then takes the write lock and reads the day, which
  // must hold the span's start.
  Result<SpanEdit> begin_edit(std::string_view id, std::optional<Day> moved = std::nullopt,
                              const char* outside = "");

  // After each write to a day file (append, rewrite, removal): what the span cache knew of the
  // day is dropped, and of the folder's list of days when a file may have come or gone.
  void wrote_locked(Day day, bool listing_too);

  // ---- Reading without the write lock (store_snapshot.cpp) ----
  // A day file opened in the same folder-locked section in which its path was taken.
  struct OpenDay;
  // None when the day has no file.
  Result<std::optional<OpenDay>> open_day(Day day) const;
  // The bytes of a day file as one version of it; none when the day has no file.
  Result<std::optional<std::string>> read_day_snapshot(Day day) const;
  // The spans of one day file in file order, from the span cache while the file is unchanged.
  Result<SharedSpans> day_spans(Day day);
  // The spans of each of `days`, read by the workers, in the order of `days`; the first day
  // (in that order) that cannot be read fails the call.
  Result<std::vector<SharedSpans>> spans_of_days(std::span<const Day> days);
  // The days that have a day file, ascending, from the span cache while the folder is unchanged.
  Result<SharedDays> days_snapshot();
  // The days from `first` to `last` whose file a range operation has to look at, ascending:
  // every calendar day of a short range, only the days with a file over more than 1000 days.
  Result<std::vector<Day>> days_between(Day first, Day last);
  WorkerPool& scan_pool();

  StoreSettings settings_;
  std::unique_ptr<SpanCache> cache_;
  std::once_flag pool_made_;
  std::unique_ptr<WorkerPool> pool_;

  // Guards the folder path.
  mutable std::mutex folder_mu_;
  std::filesystem::path dir_;
  // Held across every file operation; guards the language cache.
  std::mutex write_mu_;
  // The last language written to each day's file, filled on the first append to a day.
  std::map<Day, std::string> lang_cache_;

  // Further store operations (search, purge, minimap, moving the folder) are declared below
  // by their own files.

 public:
  // ---- Search, purge and minimap (store_search.cpp) ----
  // Spans whose title, else notes, contain the query ignoring case; newest day first, newest
  // start first within a day; at most `page_size` per page. Fails with "bad cursor: {}".
  Result<SpanPage> search_spans(std::optional<std::string_view> query,
                                std::optional<std::string_view> cursor, std::size_t page_size);
  // Removes every line with start <= t <= end; spans keep their markers on their surviving
  // lines, spans with none left are dropped, emptied day files are deleted. Returns the count.
  Result<std::uint64_t> purge_range(const LocalTime& start, const LocalTime& end);
  // Deletes a day file; returns the number of readable lines it held (0 without a file).
  Result<std::uint64_t> purge_day(Day day);
  // The day's lines counted per equal slice of the day (at most kMaxMinimapBuckets slices).
  Result<std::vector<std::uint16_t>> minimap_buckets(Day day, std::uint64_t bucket_count);

  // ---- Moving the folder (store_relocate.cpp) ----
  // Moves every day file to `new_dir` and switches the store there, holding both locks for the
  // whole move; on failure the store keeps its folder. With `intent_file`, a move cut short
  // that is still recorded there is settled against the store's folder first, and this move is
  // recorded there before its first file moves (storage::move_transcripts).
  Result<MoveReport> relocate(const std::filesystem::path& new_dir,
                              const std::optional<std::filesystem::path>& intent_file = std::nullopt);
  // The same with another per-file move (a test seam).
  Result<MoveReport> relocate_with(const std::filesystem::path& new_dir, const storage::MoveFileFn& move,
                                   const std::optional<std::filesystem::path>& intent_file = std::nullopt);
};

}  // namespace nimbrel::store

namespace nimbrel {
using store::Record;
using store::Span;
using store::SpanDetail;
using store::SpanPage;
using store::SpanSource;
using store::SpanStart;
using store::Store;
using store::TranscriptLine;
}  // namespace nimbrel
