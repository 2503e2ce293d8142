/*
 * Keeps one calendar source per kind and answers day queries from three places: a short-lived memo
 * of today, the sources themselves, and an optional disk cache that covers for sources that fail.
 * On each tick, today's events are planned into spans and reconciled with the store, which updates
 * the handled and tracked keys and the pending list that save_pending_now and discard_pending then
 * settle. Sources are asked with none of the engine's mutexes held, so a slow calendar does not
 * block other callers on them. Where the handled and tracked mutexes are held together, handled is
 * taken first; keep that order to avoid a deadlock.
 */
#include "calendar/engine.hpp"

#include <algorithm>
#include <format>

#include "core/log.hpp"

namespace nimbrel::calendar::engine {

namespace {

std::shared_ptr<spdlog::logger> engine_logger() { return log::get("nimbrel::calendar"); }

bool contains(const std::vector<ProviderKind>& kinds, ProviderKind kind) {
  return std::ranges::find(kinds, kind) != kinds.end();
}

// The sum goes through a day count, so month and year ends roll over: 31 January plus 1 is 1
// February.
Date plus_days(Date date, int days) { return Date{std::chrono::sys_days{date} + std::chrono::days{days}}; }

// A source's events of the date; an exception it lets out is its failure for that day.
Result<std::vector<CalendarEvent>> ask_source(CalendarProvider& source, Date date) {
  // Catching here lets fetch_events go on to the remaining sources when one throws.
  try {
    return source.events_for_day(date);
  } catch (const std::exception& e) {
    return fail(Error::msg(e.what()).context("the calendar source failed"));
  } catch (...) {
    return fail("the calendar source failed");
  }
}

}  // namespace

Engine::Engine() = default;

std::shared_ptr<Engine> Engine::with_disk_cache(const std::filesystem::path& folder) {
  auto engine = std::make_shared<Engine>();
  engine->disk_cache_ = std::make_unique<cache::DiskCache>(folder);
  return engine;
}

// The provider must not be null, as its kind picks the slot. A source of the same kind is
// replaced.
void Engine::set_provider(std::shared_ptr<CalendarProvider> provider) {
  std::shared_ptr<CalendarProvider> replaced;  // released after the lock
  {
    std::lock_guard lock(providers_mu_);
    auto& slot = providers_[provider->kind()];
    replaced = std::exchange(slot, std::move(provider));
  }
  invalidate();
}

void Engine::remove_provider(ProviderKind kind) {
  std::shared_ptr<CalendarProvider> removed;
  {
    std::lock_guard lock(providers_mu_);
    if (auto it = providers_.find(kind); it != providers_.end()) {
      removed = std::move(it->second);
      providers_.erase(it);
    }
  }
  invalidate();
}

bool Engine::has_provider(ProviderKind kind) const {
  std::lock_guard lock(providers_mu_);
  return providers_.contains(kind);
}

void Engine::invalidate() {
  std::lock_guard lock(today_mu_);
  // The memo is aged, not dropped: moved back by kMemoFresh it fails the freshness test in
  // today_events, so the sources are asked again, yet its events can still stand in for a source
  // that fails while the shifted time falls on today.
  if (today_) today_->fetched_at = LocalTime::from_utc(today_->fetched_at.utc - kMemoFresh);
}

// Copies the shared pointers under the lock, so the fetch can run without it and a source removed
// meanwhile stays alive until the fetch ends. Kinds with no source installed are left out.
Engine::Sources Engine::choose(const std::vector<ProviderKind>& kinds) const {
  Sources sources;
  std::lock_guard lock(providers_mu_);
  for (ProviderKind kind : kinds)
    if (auto it = providers_.find(kind); it != providers_.end()) sources.push_back(it->second);
  return sources;
}

// A source that answers with no events is a success and does not appear in `failed`, so callers do
// not bring back its older events; only failed kinds are filled from earlier data.
Engine::Fetched Engine::fetch_events(const Sources& sources, Date date) {
  Fetched out;
  for (const auto& source : sources) {
    auto events = ask_source(*source, date);
    if (events) {
      // Every source's texts enter the program here: valid from now on, so that an event key
      // compares equal to the one a span stored and to the one read back from the cache.
      for (auto& e : *events) make_texts_valid(e);
      out.events.insert(out.events.end(), std::make_move_iterator(events->begin()),
                        std::make_move_iterator(events->end()));
    } else {
      engine_logger()->warn("calendar fetch failed for {}: {}", kind_name(source->kind()), events.error().describe());
      out.failed.push_back(source->kind());
    }
  }
  return out;
}

std::optional<cache::CachedDay> Engine::cached_day(Date date) const {
  if (!disk_cache_) return std::nullopt;
  return disk_cache_->load_day(date);
}

void Engine::store_cached(Date date, const std::vector<CalendarEvent>& events, const LocalTime& now) const {
  if (!disk_cache_) return;
  // A failed write is only logged: the caller already has its events, and the cache is a fallback.
  if (auto saved = disk_cache_->store_day(date, {now, events}, local_date(now)); !saved)
    engine_logger()->warn("calendar cache write failed for {}: {}", format_day(date), saved.error().describe());
}

// Returns the memo while it is fresh, else asks the sources and replaces it. The result names the
// kinds that really answered, so a caller can tell new events from those carried over.
sync::FreshEvents Engine::today_events(const std::vector<ProviderKind>& kinds, const LocalTime& now) {
  const Date today = local_date(now);
  std::optional<std::vector<CalendarEvent>> fallback;
  {
    std::lock_guard lock(today_mu_);
    // A memo from another local date is ignored altogether, even as a fallback, since its events
    // belong to that day.
    if (today_ && local_date(today_->fetched_at) == today) {
      if (now.utc - today_->fetched_at.utc < kMemoFresh) return {today_->fresh_kinds, today_->events};
      fallback = today_->events;
    }
  }
  if (!fallback)
    if (auto day = cached_day(today)) fallback = std::move(day->events);

  const Sources sources = choose(kinds);
  Fetched fetched = fetch_events(sources, today);
  // If Google answers and the feed fails, the result holds Google's new events plus the feed's
  // from the fallback, and only Google is listed as fresh.
  if (!fetched.failed.empty() && fallback)
    for (auto& e : *fallback)
      if (contains(fetched.failed, e.provider)) fetched.events.push_back(std::move(e));
  // With every source failed (2 of 2, say) nothing new was learnt, so the cached day keeps its
  // contents and its fetch time.
  if (!sources.empty() && fetched.failed.size() < sources.size()) store_cached(today, fetched.events, now);

  std::vector<ProviderKind> fresh;
  for (const auto& source : sources)
    if (!contains(fetched.failed, source->kind()) && !contains(fresh, source->kind())) fresh.push_back(source->kind());
  {
    std::lock_guard lock(today_mu_);
    // Written even after failures, so a failing source is not asked again by this path until the
    // memo ages or is invalidated. The events are copied here because the return below moves them
    // out.
    today_ = Memo{now, fetched.events, fresh};
  }
  return {std::move(fresh), std::move(fetched.events)};
}

std::vector<CalendarEvent> Engine::events_today(const std::vector<ProviderKind>& kinds, const LocalTime& now) {
  return today_events(kinds, now).events;
}

Result<std::vector<CalendarEvent>> Engine::events_snapshot(const std::vector<ProviderKind>& kinds, Date date,
                                                           const LocalTime& now) {
  const Sources sources = choose(kinds);
  Fetched fetched = fetch_events(sources, date);
  // When all the sources failed, the cached day is returned without being stored again, so it does
  // not pass for a new fetch. Without a cached day this is the method's one error.
  if (!sources.empty() && fetched.failed.size() == sources.size()) {
    auto cached = cached_day(date);
    if (!cached) return fail(std::format("all calendar providers failed for {}", format_day(date)));
    sort_by_start(cached->events);
    return std::move(cached->events);
  }
  // A kind that failed keeps the events of its last good fetch rather than losing them.
  if (!fetched.failed.empty())
    if (auto cached = cached_day(date))
      for (auto& e : cached->events)
        if (contains(fetched.failed, e.provider)) fetched.events.push_back(std::move(e));
  sort_by_start(fetched.events);
  store_cached(date, fetched.events, now);
  return std::move(fetched.events);
}

// Today goes through the memo and so cannot fail; any other date asks the sources on each call.
Result<std::vector<CalendarEvent>> Engine::events_for_day(const std::vector<ProviderKind>& kinds, Date date,
                                                          const LocalTime& now) {
  if (date != local_date(now)) return events_snapshot(kinds, date, now);
  auto events = events_today(kinds, now);
  sort_by_start(events);
  return events;
}

// Never asks a source. Today's memo serves whatever its age, then the disk cache. No value means
// that nothing is known of the day, while an empty list means a known day without events of these
// kinds.
std::optional<std::vector<CalendarEvent>> Engine::cached_events(const std::vector<ProviderKind>& kinds, Date date,
                                                                const LocalTime& now) {
  std::optional<std::vector<CalendarEvent>> events;
  if (date == local_date(now)) {
    std::lock_guard lock(today_mu_);
    if (today_ && local_date(today_->fetched_at) == date) events = today_->events;
  }
  if (!events)
    if (auto day = cached_day(date)) events = std::move(day->events);
  if (!events) return std::nullopt;
  std::erase_if(*events, [&](const CalendarEvent& e) { return !contains(kinds, e.provider); });
  sort_by_start(*events);
  return events;
}

// Covers seven days, today and the six after it. The result speaks for the later six only, and a
// day counts as failed when all its sources failed and nothing was cached; the loop still goes on
// to the next day.
bool Engine::prefetch_week(const std::vector<ProviderKind>& kinds, const LocalTime& now) {
  if (choose(kinds).empty()) return false;
  events_today(kinds, now);
  bool ok = true;
  const Date today = local_date(now);
  for (int d = 1; d <= 6; ++d) {
    const Date date = plus_days(today, d);
    if (auto events = events_snapshot(kinds, date, now); !events) {
      engine_logger()->warn("calendar prefetch failed for {}: {}", format_day(date), events.error().describe());
      ok = false;
    }
  }
  return ok;
}

// Looks only at the memo, so it has no answer before the first fetch. An event starting exactly at
// `now` no longer counts as next.
std::optional<LocalTime> Engine::next_event_start(const LocalTime& now) {
  std::lock_guard lock(today_mu_);
  if (!today_) return std::nullopt;
  std::optional<LocalTime> next;
  for (const auto& e : today_->events) {
    if (e.all_day || e.declined || e.cancelled || e.evidence != MeetingEvidence::Meeting) continue;
    if (e.start.utc > now.utc && (!next || e.start.utc < next->utc)) next = e.start;
  }
  return next;
}

void Engine::prune_disk_cache(Date today) {
  if (!disk_cache_) return;
  if (auto pruned = disk_cache_->prune(today); !pruned)
    engine_logger()->warn("calendar cache prune failed: {}", pruned.error().describe());
}

Result<TickOutcome> Engine::tick(Store& store, const std::vector<ProviderKind>& kinds, const LocalTime& now) {
  const sync::FreshEvents fresh = today_events(kinds, now);
  const auto plan = sync::plan_spans(fresh.events, sync::kGap);
  Result<sync::ReconcileOutcome> outcome;
  {
    // Both locks last through the reconcile, so a save or discard cannot change the two sets
    // halfway.
    std::lock_guard handled_lock(handled_mu_);
    std::lock_guard tracked_lock(tracked_mu_);
    outcome = sync::reconcile(store, plan, now, handled_, tracked_, fresh);
  }
  // On failure the previous pending list stays as it was.
  if (!outcome) return fail(std::move(outcome).error());
  std::lock_guard lock(pending_mu_);
  // Compared before the move below overwrites the old list.
  const bool changed = outcome->pending != pending_;
  pending_ = std::move(outcome->pending);
  return TickOutcome{outcome->spans_changed, changed};
}

Result<std::optional<Span>> Engine::save_pending_now(Store& store, const std::string& key, const LocalTime& now) {
  std::optional<Span> saved;
  {
    // Held across the save, so that a tick cannot decide about the same meeting meanwhile.
    std::unique_lock handled_lock(handled_mu_);
    std::unique_lock tracked_lock(tracked_mu_);
    auto it = tracked_.find(key);
    if (it == tracked_.end()) return std::optional<Span>{};
    const sync::PlannedSpan planned = it->second;
    auto lines = NIMBREL_TRY(store.load_day(local_date(planned.start)));
    // Keeps lines from the planned start up to `now`, but short of the next meeting. With a start
    // of 10:00, a next start of 10:30 and `now` at 10:45, a line at 10:29 stays and one at 10:30
    // goes; without a next start, one at 10:45 stays.
    std::erase_if(lines, [&](const TranscriptLine& l) {
      return l.t.utc < planned.start.utc || l.t.utc > now.utc ||
             (planned.next_start && l.t.utc >= planned.next_start->utc);
    });
    if (!lines.empty())
      saved = NIMBREL_TRY(store.create_span_with(lines.front().t, lines.back().t, planned.title, "",
                                                 SpanSource::Calendar, key));
    // Reached only once the load and any save have succeeded; an earlier error returns with the
    // key still tracked, so the call can be repeated. With no lines in the window the key is
    // settled all the same and no span is returned.
    handled_.insert(key);
    tracked_.erase(key);
  }
  std::lock_guard lock(pending_mu_);
  std::erase_if(pending_, [&](const PendingSpan& p) { return p.event_id == key; });
  return saved;
}

void Engine::discard_pending(const std::string& key) {
  {
    std::lock_guard lock(handled_mu_);
    // Marked as handled before it leaves `tracked_`: the locks are taken one after the other, and
    // this order leaves no moment when a tick could find the key in neither.
    handled_.insert(key);
  }
  {
    std::lock_guard lock(tracked_mu_);
    tracked_.erase(key);
  }
  std::lock_guard lock(pending_mu_);
  // Dropped here too, so that pending() is right at once and not only after the next tick.
  std::erase_if(pending_, [&](const PendingSpan& p) { return p.event_id == key; });
}

std::vector<PendingSpan> Engine::pending() const {
  std::lock_guard lock(pending_mu_);
  return pending_;
}

}  // namespace nimbrel::calendar::engine
