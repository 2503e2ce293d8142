#pragma once
// The calendar hub of the process: the installed sources (one per kind), the events of a day
// for the agenda, the event skip and the automatic spans, a 60-second memo of today's events
// and the disk cache of nearby days (so a failing source does not blank the agenda), and the
// automatic spans' state: the handled and tracked meetings and the pending list.
//
// Threads: none of its own; called by the engine thread, the calendar commands (task pool), the
// capture supervisor (cached_events only) and start-up.
// Locks: `providers_mu_`, `today_mu_` and `pending_mu_` are each taken alone and released
// before any source or store call (the configuration lock may be held around has_provider).
// `handled_mu_` then `tracked_mu_` (in this order) are held together by tick and
// save_pending_now across their store calls; the store's locks come after them. The disk
// cache's lock is the innermost. No lock is held while a source is called.
//
// `engine::Engine` (built by start-up with `with_disk_cache(app_dir)`, kept in `AppState`): sources
// by kind; `events_today` with a 60 s memo, a failing kind's events taken from the memo, else the
// cached day; `events_snapshot` for other days, which also keeps a failing kind's cached events
// rather than overwriting them; `cached_events` (never calls a source; for the event skip);
// `prefetch_week`; `next_event_start`; `tick`, `save_pending_now` (holds the handled and tracked
// locks across its save, so a pass cannot decide the same meeting meanwhile), `discard_pending`,
// `pending()`. The memo remembers which kinds its fetch got from their sources. Every source's
// events enter through `fetch_events`, which makes their texts valid UTF-8 (so an event key is
// the same in the memo, the cache and a span's `event_id`) and counts a source that throws as
// failed.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "calendar/cache.hpp"
#include "calendar/event.hpp"
#include "calendar/sync.hpp"
#include "core/error.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"

namespace nimbrel::calendar::engine {

using sync::PendingSpan;

// How long today's memo answers without a fetch.
inline constexpr std::chrono::seconds kMemoFresh{60};

struct TickOutcome {
  bool spans_changed = false;
  bool pending_changed = false;
};

class Engine {
 public:
  // Without a disk cache: cache reads give nothing and writes are skipped.
  Engine();
  // With its cache file "calendar-cache.json" in `folder`; touches no file.
  static std::shared_ptr<Engine> with_disk_cache(const std::filesystem::path& folder);

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Installs a source under its kind, replacing any other of that kind; ages the memo.
  void set_provider(std::shared_ptr<CalendarProvider> provider);
  void remove_provider(ProviderKind kind);
  bool has_provider(ProviderKind kind) const;
  // Ages the memo so that the next events_today fetches again; its events stay as fallback.
  void invalidate();

  // Today's events (never fails): the memo while fresh, else a fetch, with the last good
  // events of a failing kind (memo, else cache) appended after the fresh ones. Unsorted.
  std::vector<CalendarEvent> events_today(const std::vector<ProviderKind>& kinds, const LocalTime& now);
  // Another day's events, sorted by start; a failing kind's events come from the cached day.
  // Fails with "all calendar providers failed for {date}" when every source failed and the
  // cache has no such day.
  Result<std::vector<CalendarEvent>> events_snapshot(const std::vector<ProviderKind>& kinds, Date date,
                                                     const LocalTime& now);
  // events_today for today, else events_snapshot; sorted by start.
  Result<std::vector<CalendarEvent>> events_for_day(const std::vector<ProviderKind>& kinds, Date date,
                                                    const LocalTime& now);
  // The events of a date of the given kinds, sorted by start, without calling any source:
  // today's memo when it is of that date, else the cached day; none when neither has it.
  std::optional<std::vector<CalendarEvent>> cached_events(const std::vector<ProviderKind>& kinds, Date date,
                                                          const LocalTime& now);
  // Fetches today and the next six days; true when sources exist and no day failed.
  bool prefetch_week(const std::vector<ProviderKind>& kinds, const LocalTime& now);
  // The earliest start after now among the memo's meetings.
  std::optional<LocalTime> next_event_start(const LocalTime& now);
  // Drops cached days outside the keep window of `today`.
  void prune_disk_cache(Date today);

  // One automatic-span pass; fails with the store's error, leaving the pending list as it was.
  Result<TickOutcome> tick(Store& store, const std::vector<ProviderKind>& kinds, const LocalTime& now);
  // Saves a tracked meeting as a span at once (its lines from its start to now); none when it
  // is not tracked, or has no line yet (it is then discarded).
  Result<std::optional<Span>> save_pending_now(Store& store, const std::string& key, const LocalTime& now);
  // Marks the meeting handled and forgets it.
  void discard_pending(const std::string& key);
  // A copy of the pending list, ascending ts_start.
  std::vector<PendingSpan> pending() const;

 private:
  struct Memo {
    LocalTime fetched_at;
    std::vector<CalendarEvent> events;
    std::vector<ProviderKind> fresh_kinds;  // the kinds whose sources answered that fetch
  };
  struct Fetched {
    std::vector<CalendarEvent> events;
    std::vector<ProviderKind> failed;
  };
  using Sources = std::vector<std::shared_ptr<CalendarProvider>>;

  Sources choose(const std::vector<ProviderKind>& kinds) const;
  static Fetched fetch_events(const Sources& sources, Date date);
  std::optional<cache::CachedDay> cached_day(Date date) const;
  void store_cached(Date date, const std::vector<CalendarEvent>& events, const LocalTime& now) const;
  // events_today with the kinds that came from their sources in the fetch behind the list.
  sync::FreshEvents today_events(const std::vector<ProviderKind>& kinds, const LocalTime& now);

  std::unique_ptr<cache::DiskCache> disk_cache_;
  mutable std::mutex providers_mu_;
  std::map<ProviderKind, std::shared_ptr<CalendarProvider>> providers_;
  std::mutex handled_mu_;
  sync::HandledEvents handled_;
  std::mutex tracked_mu_;
  sync::TrackedEvents tracked_;
  mutable std::mutex pending_mu_;
  std::vector<PendingSpan> pending_;
  std::mutex today_mu_;
  std::optional<Memo> today_;
};

}  // namespace nimbrel::calendar::engine
