#pragma once
// The calendar's cached events as the skip lookup reads them: one scripted day, filtered by
// kind as the calendar does; and the morning the tests place their events on.
#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/local_time.hpp"
#include "recording/event_skip.hpp"

namespace nimbrel::testing {

// `minute` minutes after 09:00 on 2025-03-14, at +01:00.
inline LocalTime morning(int minute) {
  auto t = parse_rfc3339("2025-03-14T09:00:00+01:00");
  t->utc += std::chrono::minutes(minute);
  return *t;
}

class FakeCachedEvents : public recording::CachedEvents {
 public:
  std::optional<std::vector<recording::CachedEvent>> day;  // none: nothing cached
  mutable int asked = 0;
  mutable std::optional<std::chrono::year_month_day> asked_date;

  std::optional<std::vector<recording::CachedEvent>> cached_events(const std::vector<std::string>& kinds,
                                                                   std::chrono::year_month_day date,
                                                                   const LocalTime&) const override {
    ++asked;
    asked_date = date;
    if (!day) return std::nullopt;
    std::vector<recording::CachedEvent> out;
    for (const auto& e : *day)
      if (std::ranges::find(kinds, e.provider) != kinds.end()) out.push_back(e);
    return out;
  }
};

}  // namespace nimbrel::testing
