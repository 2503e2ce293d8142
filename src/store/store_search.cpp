// Store operations that look at many lines or spans at once: span search with paging, purging
// a time range or a whole day, and the minimap's line counts per slice of a day.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <format>
#include <iterator>
#include <limits>
#include <map>

#include "core/text_case.hpp"
#include "store/store.hpp"
#include "store/store_impl.hpp"
#include "store/store_internal.hpp"

namespace fs = std::filesystem;

namespace nimbrel::store {
std::string format_cursor(Day day, std::size_t index) {
  return std::format("{}:{}", format_day(day), index);
}

std::optional<std::pair<Day, std::uint64_t>> parse_cursor(std::string_view cursor) {
  const std::size_t colon = cursor.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto day = parse_day(cursor.substr(0, colon));
  if (!day) return std::nullopt;
  std::string_view index = cursor.substr(colon + 1);
  if (!index.empty() && index.front() == '+') index.remove_prefix(1);
  if (index.empty() || !std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(index.data(), index.data() + index.size(), n);
  if (ec != std::errc() || ptr != index.data() + index.size()) return std::nullopt;
  return std::pair{*day, n};
}

void to_json(nlohmann::ordered_json& j, const SpanPage& page) {
  j = nlohmann::ordered_json::object();
  j["spans"] = nlohmann::ordered_json::array();
  for (const auto& s : page.spans) {
    nlohmann::ordered_json one;
    to_json(one, s);
    j["spans"].push_back(std::move(one));
  }
  j["next_cursor"] = page.next_cursor ? nlohmann::ordered_json(*page.next_cursor) : nlohmann::ordered_json(nullptr);
}

Result<SpanPage> Store::search_spans(std::optional<std::string_view> query,
                                     std::optional<std::string_view> cursor, std::size_t page_size) {
  std::optional<std::string> needle;
  if (query) needle = to_lower(*query);
  std::optional<std::pair<Day, std::uint64_t>> from;
  if (cursor) {
    from = parse_cursor(*cursor);
    if (!from) return fail(std::format("bad cursor: {}", *cursor));
  }

  // Newest day first; days after the cursor's day are passed over without being read.
  const SharedDays listing = NIMBREL_TRY(list_days_locked());
  auto last = from ? std::upper_bound(listing->begin(), listing->end(), from->first) : listing->end();
  const std::vector<Day> days(std::make_reverse_iterator(last), listing->rend());

  SpanPage page;
  // The days are read in batches of 1, 2, 4, ... (spread over the workers), so that a page
  // reads no more than twice the days it needs, and a search that finds little reads in parallel.
  std::size_t batch = 1;
  for (std::size_t at = 0; at < days.size(); at += batch, batch = std::min<std::size_t>(batch * 2, 256)) {
    const std::span<const Day> some(days.data() + at, std::min(batch, days.size() - at));
    const auto per_day = NIMBREL_TRY(impl_->spans_of_days(some));
    for (std::size_t k = 0; k < some.size(); ++k) {
      const Day day = some[k];
      std::vector<Span> spans = *per_day[k];
      sort_newest_first(spans);
      if (needle && !needle->empty()) {
        std::erase_if(spans, [&](const Span& s) {
          return to_lower(s.title).find(*needle) == std::string::npos &&
                 to_lower(s.notes).find(*needle) == std::string::npos;
        });
      }
      std::uint64_t first = from && day == from->first ? from->second : 0;
      for (std::uint64_t i = first; i < spans.size(); ++i) {
        if (page.spans.size() >= page_size) {
          page.next_cursor = format_cursor(day, static_cast<std::size_t>(i));
          return page;
        }
        page.spans.push_back(std::move(spans[i]));
      }
    }
  }
  return page;
}

namespace {

// One span of a day file: its start marker and the lines it covers.
struct SpanRange {
  SpanStart marker;
  std::size_t start_line;
  std::size_t end_line;
  bool had_end;
};

// The spans of a day's lines; one without an end marker runs to the last line.
std::vector<SpanRange> span_ranges(const std::vector<Record>& recs) {
  // The line with the last end marker of each id.
  std::map<std::string, std::size_t, std::less<>> end_line;
  for (std::size_t i = 0; i < recs.size(); ++i)
    if (recs[i].span_end) end_line[*recs[i].span_end] = i;

  std::vector<SpanRange> ranges;
  for (std::size_t i = 0; i < recs.size(); ++i) {
    if (!recs[i].span_start) continue;
    auto e = end_line.find(recs[i].span_start->id);
    ranges.push_back({*recs[i].span_start, i, e != end_line.end() ? e->second : recs.size() - 1,
                      e != end_line.end()});
  }
  return ranges;
}

// The lines of a day that survive a purge, without their markers.
struct KeptLines {
  std::vector<Record> lines;
  std::vector<std::size_t> old_index;  // old index of each kept line, ascending
  std::uint64_t removed = 0;
};

// Keeps the lines outside the range without their markers. A kept line that relied on the
// language of a removed line gets that language written onto it, so every line keeps the
// language it was read with.
template <class InRange>
KeptLines keep_outside(std::vector<Record>& recs, const InRange& in_range) {
  KeptLines kept;
  std::optional<std::string> in_effect, kept_in_effect;
  kept.lines.reserve(recs.size());
  kept.old_index.reserve(recs.size());
  for (std::size_t i = 0; i < recs.size(); ++i) {
    Record& r = recs[i];
    if (r.lang) in_effect = r.lang;
    if (in_range(r)) {
      ++kept.removed;
      continue;
    }
    Record k = std::move(r);
    k.span_start.reset();
    k.span_end.reset();
    if (k.lang) {
      kept_in_effect = k.lang;
    } else if (in_effect && in_effect != kept_in_effect) {
      k.lang = in_effect;
      kept_in_effect = in_effect;
    }
    kept.lines.push_back(std::move(k));
    kept.old_index.push_back(i);
  }
  return kept;
}

// Re-anchors each span on its surviving lines. A line holds one marker of each kind: when two
// spans would need the same line for their start (or their end), the day is refused rather
// than losing a span whose lines survive.
Result<void> reanchor_spans(KeptLines& kept, const std::vector<SpanRange>& ranges, Day day) {
  const auto& kept_old = kept.old_index;
  for (const auto& range : ranges) {
    if (range.end_line < range.start_line) continue;
    auto lo = std::lower_bound(kept_old.begin(), kept_old.end(), range.start_line);
    auto hi = std::upper_bound(kept_old.begin(), kept_old.end(), range.end_line);
    if (lo >= hi) continue;  // nothing of the span survives: it is dropped
    Record& first_line = kept.lines[static_cast<std::size_t>(lo - kept_old.begin())];
    Record& last_line = kept.lines[static_cast<std::size_t>(hi - kept_old.begin()) - 1];
    if (first_line.span_start)
      return fail(std::format("can't purge {}: two spans would start on the same line; "
                              "delete one of them first",
                              format_day(day)));
    if (range.had_end && last_line.span_end && *last_line.span_end != range.marker.id)
      return fail(std::format("can't purge {}: two spans would end on the same line; "
                              "delete one of them first",
                              format_day(day)));
    first_line.span_start = range.marker;
    if (range.had_end) last_line.span_end = range.marker.id;
  }
  return {};
}

// The unreadable lines a purge keeps. It cannot place them in time: one is kept only when the
// readable lines right before and after it are both kept, and then goes back between them.
std::vector<UnreadLine> unread_between_kept(const std::vector<UnreadLine>& unread, const KeptLines& kept) {
  std::vector<UnreadLine> out;
  const auto& kept_old = kept.old_index;
  for (const auto& line : unread) {
    if (line.before == 0) continue;
    auto next = std::lower_bound(kept_old.begin(), kept_old.end(), line.before);
    if (next == kept_old.begin() || next == kept_old.end() || *next != line.before ||
        *std::prev(next) != line.before - 1)
      continue;
    out.push_back({static_cast<std::size_t>(next - kept_old.begin()), line.bytes});
  }
  return out;
}

}  // namespace

Result<std::uint64_t> Store::purge_range(const LocalTime& start, const LocalTime& end) {
  if (end.utc < start.utc) return fail("purge range ends before it starts");

  std::lock_guard lock(impl_->write_mu_);
  const fs::path folder = impl_->dir_locked();
  const Day first = start.date(), last = end.date();
  if (last < first) return std::uint64_t{0};

  std::uint64_t total = 0;
  for (const Day day : NIMBREL_TRY(impl_->days_between(first, last))) {
    const fs::path path = day_path(folder, day);
    auto file = NIMBREL_TRY(read_day_file(path));
    auto& recs = file.records;
    const auto in_range = [&](const Record& r) { return start.utc <= r.t.utc && r.t.utc <= end.utc; };
    // A day that loses no line is left untouched, markers and all.
    if (std::none_of(recs.begin(), recs.end(), in_range)) continue;

    const std::vector<SpanRange> ranges = span_ranges(recs);
    KeptLines kept = keep_outside(recs, in_range);
    NIMBREL_TRY(reanchor_spans(kept, ranges, day));

    if (kept.lines.empty()) {
      std::error_code ec;
      const bool removed = fs::remove(path, ec);
      impl_->wrote_locked(day, true);
      if (!removed && ec) return fail(Error::io(ec));
    } else {
      auto unread = unread_between_kept(file.unread, kept);
      auto written = write_day_file(path, DayFile{std::move(kept.lines), std::move(unread)});
      impl_->wrote_locked(day, false);
      NIMBREL_TRY(std::move(written));
    }
    impl_->forget_lang_locked(day);
    total += kept.removed;
  }
  return total;
}

Result<std::uint64_t> Store::purge_day(Day day) {
  std::lock_guard lock(impl_->write_mu_);
  const fs::path path = impl_->day_path_locked(day);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || skipped_link(path)) return std::uint64_t{0};
  auto records = NIMBREL_TRY(read_records_without_text(path));
  std::error_code ec;
  fs::remove(path, ec);
  impl_->wrote_locked(day, true);
  if (ec) return fail(Error::io(ec));
  impl_->forget_lang_locked(day);
  return static_cast<std::uint64_t>(records.size());
}

Result<std::vector<std::uint16_t>> Store::minimap_buckets(Day day, std::uint64_t bucket_count) {
  // Each bucket is a slice of the day; more slices than this are far finer than any screen
  // and a huge count would only exhaust memory.
  if (bucket_count > kMaxMinimapBuckets)
    return fail(std::format("too many minimap buckets: {} (at most {})", bucket_count, kMaxMinimapBuckets));

  const std::size_t n = std::max<std::size_t>(static_cast<std::size_t>(bucket_count), 1);
  std::vector<std::uint16_t> buckets(n, 0);
  auto data = NIMBREL_TRY(impl_->read_day_snapshot(day));
  if (!data) return buckets;
  const auto records = parse_records(*data, false);

  // In milliseconds, which hold the midnight of any date (nanoseconds end in 2262).
  const auto midnight = std::chrono::local_days{day};
  for (const auto& r : records) {
    const auto wall = std::chrono::floor<std::chrono::milliseconds>(r.t.local());  // the machine's zone
    auto ms = (wall - midnight).count();
    if (ms < 0) ms = 0;
    double slot = static_cast<double>(ms) / 1000.0 / 86400.0 * static_cast<double>(bucket_count);
    std::size_t index = slot >= static_cast<double>(n) ? n - 1 : static_cast<std::size_t>(slot);
    if (buckets[index] < std::numeric_limits<std::uint16_t>::max()) ++buckets[index];
  }
  return buckets;
}

}  // namespace nimbrel::store
