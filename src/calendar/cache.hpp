#pragma once
// The calendar's disk cache: the events fetched per local day, in one JSON file
// ("calendar-cache.json" in the application data folder), so that the agenda, the event skip
// and the automatic spans have a day's events when the sources cannot be reached. Losing the
// file, or finding it unreadable, costs only a refetch. The file is written mode 0600.
//
// Locks: `mutex_` guards no data; it is held around every read of the file and every
// read-modify-write, so two writers never interleave. It is the innermost lock of the calendar.
//
// `cache::DiskCache`: "calendar-cache.json" in the application data folder, two-space indent, dates
// ascending, written through `replace_file` (mode 0600); an unreadable file (strict reader) reads
// as no days. Each write keeps only the dates within 7 days of today. Its lock is the innermost.
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "calendar/event.hpp"
#include "core/error.hpp"
#include "core/local_time.hpp"

namespace nimbrel::calendar::cache {

// A cached date stays while it is at most this many days from the writer's today.
inline constexpr int kKeepDays = 7;

struct CachedDay {
  LocalTime fetched_at;
  std::vector<CalendarEvent> events;

  friend bool operator==(const CachedDay&, const CachedDay&) = default;
};

using Days = std::map<Date, CachedDay>;

// Whether `date` lies within kKeepDays of `today`, in either direction.
bool in_keep_window(Date date, Date today);

// The file's text: indented by two spaces, dates ascending, no newline at the end. Never throws:
// a text that is not valid UTF-8 is written with U+FFFD in place of each ill-formed sequence.
std::string cache_json(const Days& days);
// Reads the file's text; fails when any part of it cannot be read.
Result<Days> parse_cache(std::string_view text);

class DiskCache {
 public:
  // "calendar-cache.json" in `folder`.
  explicit DiskCache(const std::filesystem::path& folder);

  const std::filesystem::path& path() const { return path_; }

  // The whole file; no days when it is missing or cannot be read (nothing is logged), a FIFO or
  // a device in its place included, which is never waited on.
  Days load_file() const;
  // Writes the whole file: creates the folder, writes the text to "calendar-cache.json.tmp" and
  // renames it over the file (the old file stays whole until then). The caller holds the lock.
  Result<void> save_file(const Days& days) const;

  // The cached day of a date, if any.
  std::optional<CachedDay> load_day(Date date) const;
  // Puts a day in the file (replacing that date's entry) and drops the dates outside the keep
  // window of `today`; a date itself outside that window changes nothing.
  Result<void> store_day(Date date, const CachedDay& day, Date today) const;
  // Drops the dates outside the keep window of `today`, writing the file only when one was
  // dropped.
  Result<void> prune(Date today) const;

 private:
  std::filesystem::path path_;
  mutable std::mutex mutex_;
};

}  // namespace nimbrel::calendar::cache
