#pragma once
// Automatic spans: today's meetings planned as spans, then reconciled with the transcript store
// and with what earlier passes remember. A meeting that has started is tracked and offered as
// pending; once it is over (its end has passed and the talk has died down, or the next meeting
// has begun) it is saved as a calendar span over the lines spoken in it. Meetings the user
// marked by hand, meetings without speech and meetings already saved are dropped; calendar
// spans left open are closed the same way.
//
// `sync`: `plan_spans` (meetings with length, not cancelled, declined or all-day; next start when
// under 600 s after the end) and `reconcile` (closes calendar spans left open, tracks started
// meetings, saves a meeting once its end has passed and fewer than 150 words fell in the last 300
// s, or the next meeting began; drops meetings the user marked, silent ones after end + 300 s, and
// ones already saved by `event_id`). A tracked meeting of today that a fresh fetch of its kind no
// longer holds, or holds cancelled, is given up (not handled, so it can come back). A meeting whose
// first line already starts a span counts as saved; a failure to save one meeting is logged and the
// pass goes on. `idle::should_close` finds the end line.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "calendar/event.hpp"
#include "core/error.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"

namespace nimbrel::calendar::sync {

// A later meeting starting less than this after a meeting's end is its next start.
inline constexpr std::chrono::seconds kGap{600};
// A meeting without a next start stays trackable, and one without speech pending, this long
// after its end.
inline constexpr std::chrono::seconds kGrace{300};
// The stretch of time over which words are counted, and the words in it that mean the meeting
// is still talking.
inline constexpr std::chrono::seconds kQuietWindow{300};
inline constexpr std::size_t kBusyThreshold = 150;

// A meeting of today as a span to be.
struct PlannedSpan {
  std::string key;  // the event key
  ProviderKind provider = ProviderKind::Apple;
  std::string title;
  LocalTime start;
  LocalTime end;
  std::optional<LocalTime> next_start;

  friend bool operator==(const PlannedSpan&, const PlannedSpan&) = default;
};

// A meeting under way that will become a span.
struct PendingSpan {
  std::string event_id;  // the event key
  std::string title;
  LocalTime ts_start;  // the first line of the meeting, else the meeting's start
  LocalTime scheduled_end;

  friend bool operator==(const PendingSpan&, const PendingSpan&) = default;
};
// `event_id`, `title`, `ts_start`, `scheduled_end`, the times as RFC 3339.
nlohmann::ordered_json to_json(const PendingSpan& pending);
nlohmann::ordered_json to_json(const std::vector<PendingSpan>& pending);

// Meetings that are not cancelled, declined or all-day and have length, by start (stable), each
// with the start of the next meeting when that begins less than `gap` after its end.
std::vector<PlannedSpan> plan_spans(const std::vector<CalendarEvent>& events, std::chrono::seconds gap);

using HandledEvents = std::set<std::string>;
using TrackedEvents = std::map<std::string, PlannedSpan>;

// Today's events as the engine last fetched them, and the kinds among them that came from their
// sources in that fetch (not from the memo or cache of an earlier one). A tracked meeting of
// today whose kind is fresh but which these events no longer hold, or hold as cancelled, is
// given up.
struct FreshEvents {
  std::vector<ProviderKind> kinds;
  std::vector<CalendarEvent> events;
};

struct ReconcileOutcome {
  std::vector<PendingSpan> pending;  // ascending ts_start
  bool spans_changed = false;
};

// One automatic-span pass over the store, changing the handled and tracked events in place.
// Fails with the error of the span listing, of today's lines or of closing a calendar span left
// open; a failure to save one meeting is logged and the pass goes on with the others.
Result<ReconcileOutcome> reconcile(Store& store, const std::vector<PlannedSpan>& plan, const LocalTime& now,
                                   HandledEvents& handled, TrackedEvents& tracked, const FreshEvents& fresh);

}  // namespace nimbrel::calendar::sync
