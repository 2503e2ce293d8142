#include "calendar/sync.hpp"

#include <algorithm>

#include "calendar/idle.hpp"
#include "core/log.hpp"

namespace nimbrel::calendar::sync {

namespace {

// The lines of a meeting: those of its start's day from its start on, before the next meeting's
// start when there is one. Lines after the meeting's end belong to it until then.
std::vector<TranscriptLine> event_lines(const std::vector<TranscriptLine>& day_lines, const PlannedSpan& p) {
  std::vector<TranscriptLine> out;
  for (const auto& line : day_lines)
    if (line.t.utc >= p.start.utc && (!p.next_start || line.t.utc < p.next_start->utc)) out.push_back(line);
  return out;
}

// One reconciliation pass: its inputs, the spans and lines read at its start, and what it decides.
class Pass {
 public:
  Pass(Store& store, const LocalTime& now, HandledEvents& handled, TrackedEvents& tracked, const FreshEvents& fresh)
      : store_(store), now_(now), today_(local_date(now)), handled_(handled), tracked_(tracked), fresh_(fresh) {}

  Result<ReconcileOutcome> run(const std::vector<PlannedSpan>& plan) {
    spans_ = NIMBREL_TRY(store_.list_spans());
    today_lines_ = NIMBREL_TRY(store_.load_day(today_));
    NIMBREL_TRY(close_open_spans());
    track_started(plan);
    for (const auto& [key, planned] : tracked_) decide(key, planned);
    for (const auto& key : drop_) tracked_.erase(key);
    std::ranges::stable_sort(outcome_.pending, {}, [](const PendingSpan& p) { return p.ts_start.utc; });
    return std::move(outcome_);
  }

 private:
  // Calendar spans left open: one of an earlier day ends at that day's last line, one of today
  // when the talk since its start dies down.
  Result<void> close_open_spans() {
    for (const auto& span : spans_) {
      if (!span.open || span.source != SpanSource::Calendar) continue;
      std::optional<LocalTime> end;
      if (auto day = local_date(span.ts_start); day < today_) {
        auto lines = NIMBREL_TRY(store_.load_day(day));
        if (!lines.empty()) end = lines.back().t;
      } else {
        std::vector<TranscriptLine> since;
        for (const auto& line : today_lines_)
          if (line.t.utc >= span.ts_start.utc) since.push_back(line);
        end = idle::should_close(now_, now_, std::nullopt, idle::activity_lines(since), kQuietWindow, kBusyThreshold);
      }
      if (!end) continue;
      NIMBREL_TRY(store_.close_span(span.id, *end));
      outcome_.spans_changed = true;
    }
    return {};
  }

  // Meetings that have started and are not handled are tracked (refreshed from the calendar
  // when already tracked), unless they started too long ago to be picked up.
  void track_started(const std::vector<PlannedSpan>& plan) {
    for (const auto& p : plan) {
      if (now_.utc < p.start.utc || handled_.contains(p.key)) continue;
      if (auto it = tracked_.find(p.key); it != tracked_.end()) {
        it->second = p;
        continue;
      }
      const auto horizon = p.next_start ? p.next_start->utc : p.end.utc + kGrace;
      if (now_.utc < horizon) tracked_.emplace(p.key, p);
    }
  }

  // Whether a fresh fetch of the meeting's source no longer holds it, or holds it cancelled.
  // Only meetings of today: one that began on an earlier day is saved by the day's end rule.
  bool withdrawn(const PlannedSpan& p) const {
    if (local_date(p.start) != today_ || std::ranges::find(fresh_.kinds, p.provider) == fresh_.kinds.end())
      return false;
    return std::ranges::none_of(fresh_.events, [&](const CalendarEvent& e) {
      return e.provider == p.provider && !e.cancelled && event_key(e) == p.key;
    });
  }

  bool overlaps_user_span(const PlannedSpan& p) const {
    return std::ranges::any_of(spans_, [&](const Span& s) {
      return s.source == SpanSource::User && s.ts_start.utc < p.end.utc && s.ts_end.utc > p.start.utc;
    });
  }

  // Whether a span (listed at the start of the pass, or made in it) starts on the line at `t`.
  bool span_starts_at(const LocalTime& t) const {
    return created_starts_.contains(t.utc) ||
           std::ranges::any_of(spans_, [&](const Span& s) { return s.ts_start.utc == t.utc; });
  }

  void handle_and_drop(const std::string& key) {
    handled_.insert(key);
    drop_.push_back(key);
  }

  void decide(const std::string& key, const PlannedSpan& p) {
    if (handled_.contains(key)) return drop_.push_back(key);
    if (withdrawn(p)) return drop_.push_back(key);  // not handled: it may come back
    if (std::ranges::any_of(spans_, [&](const Span& s) { return s.event_id == key; })) return drop_.push_back(key);
    if (overlaps_user_span(p)) return handle_and_drop(key);

    const auto day = local_date(p.start);
    std::vector<TranscriptLine> lines;
    if (day == today_) {
      lines = event_lines(today_lines_, p);
    } else {
      auto loaded = store_.load_day(day);
      if (!loaded) return log_failure(key, loaded.error());
      lines = event_lines(*loaded, p);
    }

    if (day < today_) {
      if (lines.empty()) return handle_and_drop(key);
      return create(key, p, lines, lines.back().t);
    }
    auto end = idle::should_close(now_, p.end, p.next_start, idle::activity_lines(lines), kQuietWindow,
                                  kBusyThreshold);
    if (lines.empty()) {
      bool over = now_.utc >= p.end.utc + kGrace || (p.next_start && now_.utc >= p.next_start->utc);
      if (over) return handle_and_drop(key);
      return offer(p, lines);
    }
    if (end) return create(key, p, lines, *end);
    offer(p, lines);
  }

  void create(const std::string& key, const PlannedSpan& p, const std::vector<TranscriptLine>& lines,
              const LocalTime& end) {
    const LocalTime& start = lines.front().t;
    // Two meetings that start on the same line share one span: the one made first counts for both.
    if (span_starts_at(start)) return handle_and_drop(key);
    auto span = store_.create_span_with(start, end, p.title, "", SpanSource::Calendar, key);
    if (!span) {
      log_failure(key, span.error());
      return offer(p, lines);
    }
    created_starts_.insert(start.utc);
    outcome_.spans_changed = true;
    handle_and_drop(key);
  }

  void offer(const PlannedSpan& p, const std::vector<TranscriptLine>& lines) {
    outcome_.pending.push_back({p.key, p.title, lines.empty() ? p.start : lines.front().t, p.end});
  }

  void log_failure(const std::string& key, const Error& error) {
    log::get("nimbrel::calendar")->warn("calendar span for {} not saved: {}", key, error.describe());
  }

  Store& store_;
  const LocalTime now_;
  const Date today_;
  HandledEvents& handled_;
  TrackedEvents& tracked_;
  const FreshEvents& fresh_;
  std::vector<Span> spans_;
  std::vector<TranscriptLine> today_lines_;
  std::vector<std::string> drop_;
  std::set<SysNanos> created_starts_;
  ReconcileOutcome outcome_;
};

}  // namespace

nlohmann::ordered_json to_json(const PendingSpan& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["event_id"] = p.event_id;
  j["title"] = p.title;
  j["ts_start"] = format_rfc3339(p.ts_start);
  j["scheduled_end"] = format_rfc3339(p.scheduled_end);
  return j;
}

nlohmann::ordered_json to_json(const std::vector<PendingSpan>& pending) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& p : pending) j.push_back(to_json(p));
  return j;
}

std::vector<PlannedSpan> plan_spans(const std::vector<CalendarEvent>& events, std::chrono::seconds gap) {
  std::vector<const CalendarEvent*> kept;
  for (const auto& e : events)
    if (!e.cancelled && !e.declined && !e.all_day && e.evidence == MeetingEvidence::Meeting && e.start.utc < e.end.utc)
      kept.push_back(&e);
  std::ranges::stable_sort(kept, {}, [](const CalendarEvent* e) { return e->start.utc; });

  std::vector<PlannedSpan> plan;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const CalendarEvent& e = *kept[i];
    PlannedSpan p{event_key(e), e.provider, e.title, e.start, e.end, std::nullopt};
    for (std::size_t j = i + 1; j < kept.size(); ++j) {
      if (kept[j]->start.utc == e.start.utc) continue;
      if (kept[j]->start.utc - e.end.utc < gap) p.next_start = kept[j]->start;
      break;
    }
    plan.push_back(std::move(p));
  }
  return plan;
}

Result<ReconcileOutcome> reconcile(Store& store, const std::vector<PlannedSpan>& plan, const LocalTime& now,
                                   HandledEvents& handled, TrackedEvents& tracked, const FreshEvents& fresh) {
  return Pass(store, now, handled, tracked, fresh).run(plan);
}

}  // namespace nimbrel::calendar::sync
