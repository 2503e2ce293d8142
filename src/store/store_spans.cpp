// Spans: derived from the start and end markers on a day's lines; listing, reading and editing.
#include <algorithm>
#include <format>
#include <mutex>
#include <unordered_map>

#include "core/utf8.hpp"
#include "store/store.hpp"
#include "store/store_impl.hpp"
#include "store/store_internal.hpp"

namespace nimbrel::store {

namespace fs = std::filesystem;
using namespace std::chrono;

std::string span_id(const LocalTime& start) {
  auto local = start.local();
  auto day = floor<days>(local);
  year_month_day ymd{day};
  long long ms = floor<milliseconds>(local - day).count();
  return std::format("{}T{:02}{:02}{:02}.{:03}", format_day(ymd), ms / 3'600'000, ms / 60'000 % 60,
                     ms / 1000 % 60, ms % 1000);
}

// Reads just the day in the first ten characters. The time part is not checked: an id with a
// malformed rest still names a day, and the search for the whole id then finds nothing.
std::optional<Day> day_of_span_id(std::string_view id) {
  if (id.size() < 10) return std::nullopt;
  return parse_day(id.substr(0, 10));
}

// Takes two passes, because the ends must all be known before the starts are turned into spans.
// The result is in file order, and an end marker whose id has no start yields no span.
std::vector<Span> spans_in_records(const std::vector<Record>& records) {
  std::vector<Span> spans;
  if (records.empty()) return spans;
  LocalTime day_end = records.back().end();
  // The keys are views into the strings of `records`, which stays unchanged while the map lives.
  std::unordered_map<std::string_view, LocalTime> ends;
  // A later end marker with the same id replaces an earlier one. The span ends where the marked
  // line ends, not where it begins.
  for (const auto& r : records)
    if (r.span_end) ends.insert_or_assign(std::string_view(*r.span_end), r.end());
  for (const auto& r : records) {
    if (!r.span_start) continue;
    const SpanStart& s = *r.span_start;
    auto end = ends.find(s.id);
    // A span without an end marker is flagged as open and runs to the end of the day's last line:
    // if that line ends at 10:05, so does the span.
    spans.push_back(Span{s.id, s.title, r.t, end != ends.end() ? end->second : day_end, s.created_at,
                         s.notes, end == ends.end(), s.source, s.event_id});
  }
  return spans;
}

// The sort is stable, so spans with equal starts keep the order they came in; `get_span_detail`
// relies on this to agree with the listing.
void sort_newest_first(std::vector<Span>& spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const Span& a, const Span& b) { return a.ts_start.utc > b.ts_start.utc; });
}

// Copies the spans out of the shared per-day vectors, which stay as they are, then sorts across
// all days because each day arrives in file order.
Result<std::vector<Span>> Store::list_spans() {
  const SharedDays days = NIMBREL_TRY(list_days_locked());
  std::vector<Span> spans;
  for (const SharedSpans& day_spans : NIMBREL_TRY(impl_->spans_of_days(*days)))
    spans.insert(spans.end(), day_spans->begin(), day_spans->end());
  sort_newest_first(spans);
  return spans;
}

// An unknown id gives an empty optional rather than an error; errors are left for failed reads.
Result<std::optional<SpanDetail>> Store::get_span_detail(std::string_view id) {
  std::optional<Span> span;
  // The day the id names first: within it the listing's order (newest start first, stable)
  // makes the first match the one with the latest start, the earliest in the file among equals.
  if (auto day = day_of_span_id(id)) {
    const SharedSpans spans = NIMBREL_TRY(impl_->day_spans(*day));
    const Span* best = nullptr;
    for (const Span& s : *spans)
      if (s.id == id && (!best || s.ts_start.utc > best->ts_start.utc)) best = &s;
    if (best) span = *best;
  }
  // Only an id written into another day by hand is found elsewhere.
  if (!span) {
    auto spans = NIMBREL_TRY(list_spans());
    auto it = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.id == id; });
    if (it == spans.end()) return std::optional<SpanDetail>{};
    span = std::move(*it);
  }
  // Picks the lines by the span's times, not by its markers, and must run before the span is moved
  // into the result.
  auto lines = NIMBREL_TRY(load_range(span->ts_start, span->ts_end));
  return std::optional<SpanDetail>(SpanDetail{std::move(*span), std::move(lines)});
}

// ---- Editing --------------------------------------------------------------------------------

size_t line_at(const std::vector<Record>& records, const LocalTime& at) {
  // The instant must match exactly; when several lines share it, the first is taken.
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].t.utc == at.utc) return i;
  return npos;
}

std::unexpected<Error> no_line(const LocalTime& at) {
  return fail(std::format("no transcript line at {}", format_message(at)));
}

namespace {

// Gives `npos` also when the id has nothing but an end marker, so such an id cannot be edited,
// though `delete_span` still clears it.
size_t start_of(const std::vector<Record>& records, std::string_view id) {
  for (size_t i = 0; i < records.size(); ++i)
    if (records[i].span_start && records[i].span_start->id == id) return i;
  return npos;
}

// Whether a marker of the day already carries the id. A new span's id is its start's local
// time, which a second span can share: a start in the repeated hour of a clock change, or the
// line a moved start left behind. The id must stay unique on its day, since every operation
// finds a span (and its end markers) by id.
bool id_in_use(const std::vector<Record>& records, std::string_view id) {
  // End markers count too: a leftover one with this id would otherwise become the end of the new
  // span.
  return std::any_of(records.begin(), records.end(), [&](const Record& r) {
    return (r.span_start && r.span_start->id == id) || r.span_end == id;
  });
}

std::unexpected<Error> id_taken(std::string_view id) {
  return fail(std::format("another span already has the id {}", id));
}

// The start marker of a new span, its texts made valid UTF-8, created now.
SpanStart new_start(std::string id, std::string_view title, std::string_view notes, SpanSource source,
                    std::optional<std::string_view> event_id) {
  std::optional<std::string> event;
  if (event_id) event = utf8::sanitize(*event_id);
  return SpanStart{std::move(id), utf8::sanitize(title), utf8::sanitize(notes), LocalTime::now(), source,
                   std::move(event)};
}

// The span `id` as the markers of a day's records give it.
Result<Span> derive_span(const std::vector<Record>& records, std::string_view id) {
  // Goes through the same derivation as the listing, so an edit returns the span just as a later
  // read would show it.
  auto spans = spans_in_records(records);
  auto it = std::find_if(spans.begin(), spans.end(), [&](const Span& s) { return s.id == id; });
  if (it == spans.end()) return fail("span vanished after write");
  return std::move(*it);
}

}  // namespace

// The write lock is held until the edit is dropped.
struct Store::Impl::SpanEdit {
  // Moves out of `begin_edit` with the edit, so reading, changing and writing the day happen under
  // one hold of the lock.
  std::unique_lock<std::mutex> lock;
  Day day;
  DayFile file;
  size_t start;  // the line with the span's start marker
};

// Common opening of the edits that need an existing start marker. `moved` is the day of the new
// start or end, and `outside` is the error text when that is not the span's own day.
Result<Store::Impl::SpanEdit> Store::Impl::begin_edit(std::string_view id, std::optional<Day> moved, const char* outside) {
  auto day = day_of_span_id(id);
  if (!day) return fail(std::format("bad span id: {}", id));
  if (moved && *moved != *day) return fail(outside);
  // Locked before the read: a write that came between the read and this edit's own write would be
  // lost.
  std::unique_lock lock(write_mu_);
  auto file = NIMBREL_TRY(read_day_locked(*day));
  size_t si = start_of(file.records, id);
  if (si == npos) return fail(std::format("no span {}", id));
  return SpanEdit{std::move(lock), *day, std::move(file), si};
}

// The caller must hold the write lock. The span is derived from the records just written, without
// reading the file again, and a failed write returns its error first.
Result<Span> Store::Impl::write_and_derive(Day day, const DayFile& file, std::string_view id) {
  NIMBREL_TRY(write_day_locked(day, file));
  return derive_span(file.records, id);
}

// Both times must be the start instants of existing lines. With a last line running from 10:05 to
// 10:07, `end` is 10:05 and the returned span ends at 10:07. All checks come before the first
// change.
Result<Span> Store::create_span_with(const LocalTime& start, const LocalTime& end, std::string_view title,
                                     std::string_view notes, SpanSource source,
                                     std::optional<std::string_view> event_id) {
  if (end.utc < start.utc) return fail("end before start");
  // A span's two markers are looked up within a single day's file.
  if (end.date() != start.date()) return fail("span must stay within one local day");
  Day day = start.date();
  std::lock_guard lock(impl_->write_mu_);
  auto file = NIMBREL_TRY(impl_->read_day_locked(day));
  auto& records = file.records;
  size_t si = line_at(records, start);
  if (si == npos) return no_line(start);
  size_t ei = line_at(records, end);
  if (ei == npos) return no_line(end);
  if (records[si].span_start) return fail("another span already starts on that line");
  // `si` and `ei` may be the same line, which then carries both markers of a one-line span.
  if (records[ei].span_end) return fail("another span already ends on that line");
  std::string id = span_id(start);
  if (id_in_use(records, id)) return id_taken(id);
  records[si].span_start = new_start(id, title, notes, source, event_id);
  records[ei].span_end = id;
  return impl_->write_and_derive(day, file, id);
}

// Writes no end marker, so the span reaches to the day's last line, and further as lines are
// added, until `close_span` or `append_to_span` sets one.
Result<Span> Store::open_span_with(const LocalTime& start, std::string_view title, std::string_view notes,
                                   SpanSource source, std::optional<std::string_view> event_id) {
  Day day = start.date();
  std::lock_guard lock(impl_->write_mu_);
  auto file = NIMBREL_TRY(impl_->read_day_locked(day));
  auto& records = file.records;
  size_t si = line_at(records, start);
  if (si == npos) return no_line(start);
  if (records[si].span_start) return fail("another span already starts on that line");
  std::string id = span_id(start);
  if (id_in_use(records, id)) return id_taken(id);
  records[si].span_start = new_start(id, title, notes, source, event_id);
  return impl_->write_and_derive(day, file, id);
}

Result<Span> Store::close_span(std::string_view id, const LocalTime& end) {
  auto edit = NIMBREL_TRY(impl_->begin_edit(id, end.date(), "end must stay within the span's local day"));
  auto& recs = edit.file.records;
  // An existing end is refused here; `append_to_span` is the call that moves one.
  if (std::any_of(recs.begin(), recs.end(), [&](const Record& r) { return r.span_end == id; }))
    return fail(std::format("span {} is already closed", id));
  if (end.utc < recs[edit.start].t.utc) return fail("end before span start");
  size_t ei = line_at(recs, end);
  if (ei == npos) return no_line(end);
  if (recs[ei].span_end) return fail("another span already ends on that line");
  recs[ei].span_end = std::string(id);
  return impl_->write_and_derive(edit.day, edit.file, id);
}

// Sets the end whether or not the span has one, and may also move it back, as far as the start
// line.
Result<Span> Store::append_to_span(std::string_view id, const LocalTime& end) {
  auto edit = NIMBREL_TRY(impl_->begin_edit(id, end.date(), "end must stay within the span's local day"));
  auto& recs = edit.file.records;
  if (end.utc < recs[edit.start].t.utc) return fail("end before span start");
  size_t ei = line_at(recs, end);
  if (ei == npos) return no_line(end);
  if (recs[ei].span_end && *recs[ei].span_end != id) return fail("another span already ends on that line");
  for (auto& r : recs)
    if (r.span_end == id) r.span_end.reset();
  recs[ei].span_end = std::string(id);
  return impl_->write_and_derive(edit.day, edit.file, id);
}

// The id stays the same when the start moves, so afterwards its time part no longer matches the
// start. The start may move later as well as earlier, up to the end marker's line if there is one.
Result<Span> Store::prepend_to_span(std::string_view id, const LocalTime& start) {
  auto edit = NIMBREL_TRY(impl_->begin_edit(id, start.date(), "start must stay within the span's local day"));
  auto& recs = edit.file.records;
  size_t si = edit.start;
  auto end_line = std::find_if(recs.begin(), recs.end(), [&](const Record& r) { return r.span_end == id; });
  if (end_line != recs.end() && start.utc > end_line->t.utc) return fail("start after span end");
  size_t li = line_at(recs, start);
  if (li == npos) return no_line(start);
  // Comes before the next check, which would take the span's own marker for another span's.
  if (li == si) return derive_span(recs, id);  // already starts there: nothing to write
  if (recs[li].span_start) return fail("another span already starts on that line");
  recs[li].span_start = std::move(recs[si].span_start);
  // A moved-from optional still holds a value, so without the reset the old line would keep a
  // start marker.
  recs[si].span_start.reset();
  return impl_->write_and_derive(edit.day, edit.file, id);
}

Result<Span> Store::edit_span(std::string_view id, std::string_view title, std::string_view notes) {
  auto edit = NIMBREL_TRY(impl_->begin_edit(id));
  // `begin_edit` has already found a start marker on this line. Its id, creation time, source and
  // event stay as they were.
  auto& marker = *edit.file.records[edit.start].span_start;
  marker.title = utf8::sanitize(title);
  marker.notes = utf8::sanitize(notes);
  return impl_->write_and_derive(edit.day, edit.file, id);
}

// Removes markers and leaves the transcript lines. It does not use `begin_edit`, so a malformed or
// unknown id gives false instead of an error, and an end marker without a start can be removed
// too.
Result<bool> Store::delete_span(std::string_view id) {
  auto day = day_of_span_id(id);
  if (!day) return false;
  std::lock_guard lock(impl_->write_mu_);
  auto file = NIMBREL_TRY(impl_->read_day_locked(*day));
  bool removed = false;
  for (auto& r : file.records) {
    if (r.span_start && r.span_start->id == id) {
      r.span_start.reset();
      removed = true;
    }
    if (r.span_end == id) {
      r.span_end.reset();
      removed = true;
    }
  }
  // With no marker matched, the day file is not rewritten.
  if (!removed) return false;
  NIMBREL_TRY(impl_->write_day_locked(*day, file));
  return true;
}

}  // namespace nimbrel::store
