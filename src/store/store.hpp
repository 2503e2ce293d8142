#pragma once
// The transcript store: one file of JSON lines per local day ("2025-03-14.jsonl") in the
// transcripts folder, and spans (meetings) marked on those lines by start and end markers.
//
// Every operation may be called from any thread: writes (appends, rewrites, purges, the folder
// move) take turns, readers never wait for a writer, and a folder move is invisible to readers.
// How, and the locks that make it so: store/store_impl.hpp. The day file format beneath:
// store/day_file.hpp.
//
// One `Store` per process (`Store::create(dir)`, shared_ptr). Day files `YYYY-MM-DD.jsonl`, one
// compact JSON `Record` a line. `store_line_reader.cpp` holds the strict hand-written line reader
// (over the JSON scanner of `line_json.hpp`; fast enough to read every day file on each span
// listing) and `store_json.cpp` the exact writer.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/local_time.hpp"
#include "core/file_lock.hpp"
#include "store/folder_move.hpp"

namespace nimbrel::store {

using Day = std::chrono::year_month_day;

// Where a span came from; "user" is the default and is never written.
enum class SpanSource { User, Calendar };

// A line as callers and the page see it.
struct TranscriptLine {
  LocalTime t;
  std::uint64_t d = 0;  // milliseconds
  std::string text;
  std::optional<std::string> lang;

  friend bool operator==(const TranscriptLine&, const TranscriptLine&) = default;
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

// Lines as compact JSON text (an array of `TranscriptLine`), written straight from the lines:
// the same text as the compact dump of their JSON values.
std::string lines_json(const std::vector<TranscriptLine>& lines);

// Replies and tool results (compact or indented by the caller's dump).
void to_json(nlohmann::ordered_json& j, const TranscriptLine& l);
void to_json(nlohmann::ordered_json& j, const Span& s);
void to_json(nlohmann::ordered_json& j, const SpanDetail& s);
std::string_view source_name(SpanSource s);

// ---- The store ------------------------------------------------------------------------------

struct StoreSettings {
  // Threads that read day files for a listing besides the caller; none: one per core but one,
  // at most 7 (0: the caller reads every file).
  std::optional<std::size_t> scan_workers;
  // Test seam: how a move takes its new folder's lock (`lock_folder`, with the data folder's lock
  // to share).
  std::function<Result<std::optional<FileLock>>(const std::filesystem::path&, const FileLock*)> lock_folder;
};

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
  // Keeps the operating system's lock on the transcripts folder (taken by start-up: one program
  // per transcripts folder) for as long as the store uses that folder. While the store keeps
  // one, a move takes the new folder's lock once that folder exists and before any file moves
  // (another program holding it fails the move with "{} is in use by another Nimbrel" and
  // nothing moves; a lock that cannot be taken, with "lock {}: " and why, logged too), and lets
  // go of the old folder's after a success; a failed move keeps it. Links are followed: the lock
  // is the folder's, whatever name reached it.
  void keep_folder_lock(FileLock lock);
  // A share of the lock this program holds on the application data folder (start-up's): a move
  // onto that folder, by any name, shares it rather than locking the folder again (which that
  // lock would refuse), and a move away from it leaves it held.
  void keep_data_folder_lock(FileLock lock);

  // Moves every day file to `new_dir` and switches the store there, holding both locks for the
  // whole move; on failure the store keeps its folder. With `intent_file`, a move cut short
  // that is still recorded there is settled against the store's folder first, and this move is
  // recorded there before its first file moves (storage::move_transcripts).
  Result<MoveReport> relocate(const std::filesystem::path& new_dir,
                              const std::optional<std::filesystem::path>& intent_file = std::nullopt);
  // The same with another per-file move (a test seam).
  Result<MoveReport> relocate_with(const std::filesystem::path& new_dir, const storage::MoveFileFn& move,
                                   const std::optional<std::filesystem::path>& intent_file = std::nullopt);
 private:
  // The days that have a day file, ascending: the list the store keeps while the folder is
  // unchanged, shared rather than copied. It takes the folder lock briefly, after the write lock
  // when the caller holds that (the lock order); the readers (`list_days`, `list_spans`,
  // `search_spans`) call it without the write lock.
  Result<std::shared_ptr<const std::vector<Day>>> list_days_locked();

  // The store's state and the building blocks of its operations (store/store_impl.hpp).
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::store

namespace nimbrel {
using store::Span;
using store::SpanDetail;
using store::SpanPage;
using store::SpanSource;
using store::Store;
using store::TranscriptLine;
}  // namespace nimbrel
