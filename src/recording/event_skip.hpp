#pragma once
// The skip lookup: which skipped calendar event, if any, is under way now. The capture
// supervisor asks it on every pass, so it reads only what the calendar already holds (memory
// or disk cache) and never the network.
//
// `active_skip` reads the calendar through the small `CachedEvents` interface (for the calendar
// engine's `cached_events`) and a callback giving the enabled accounts' kinds (read under the
// configuration lock): the first cached event of today by start that is not all-day, runs now
// (start ≤ now < end) and whose key ("provider:id") is skipped. An empty skipped list reads
// nothing; so does a lookup without a calendar.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/local_time.hpp"
#include "recording/capture_control.hpp"

namespace nimbrel::recording {

// What the lookup needs of a calendar event.
struct CachedEvent {
  std::string provider;  // "apple", "google", "microsoft" or "ics"
  std::string id;        // the provider's event id
  std::string title;
  LocalTime start;
  LocalTime end;
  bool all_day = false;
};

// The calendar's cached events. The calendar engine implements it.
class CachedEvents {
 public:
  virtual ~CachedEvents() = default;
  // The events of the providers `kinds` on the local `date`, sorted by start, without network
  // access; none when no cached day holds that date.
  virtual std::optional<std::vector<CachedEvent>> cached_events(const std::vector<std::string>& kinds,
                                                                std::chrono::year_month_day date,
                                                                const LocalTime& now) const = 0;
};

// The provider kinds of the enabled calendar accounts, read under the configuration lock.
using EnabledKinds = std::function<std::vector<std::string>()>;

// An event's key: its provider, a colon and its id ("google:abc").
std::string event_key(const CachedEvent& event);

// The first cached event of today (by start) that is not all-day, runs now (start <= now < end)
// and whose key is in `skipped`, as the skip under way; none when `skipped` is empty (nothing
// else is read then), when there is no calendar or no cached day, or when no event qualifies.
std::optional<ActiveSkip> active_skip(const CachedEvents* events, const EnabledKinds& enabled_kinds,
                                      const LocalTime& now, const std::vector<std::string>& skipped);

}  // namespace nimbrel::recording
