#include "recording/event_skip.hpp"

#include <algorithm>

namespace nimbrel::recording {

std::string event_key(const CachedEvent& event) { return event.provider + ":" + event.id; }

std::optional<ActiveSkip> active_skip(const CachedEvents* events, const EnabledKinds& enabled_kinds,
                                      const LocalTime& now, const std::vector<std::string>& skipped) {
  if (skipped.empty() || !events) return std::nullopt;
  std::vector<std::string> kinds;
  if (enabled_kinds) kinds = enabled_kinds();
  auto day = events->cached_events(kinds, now.date(), now);
  if (!day) return std::nullopt;
  for (const auto& e : *day) {
    if (e.all_day || e.start.utc > now.utc || now.utc >= e.end.utc) continue;
    auto key = event_key(e);
    if (std::ranges::find(skipped, key) == skipped.end()) continue;
    return ActiveSkip{std::move(key), e.title, e.end};
  }
  return std::nullopt;
}

}  // namespace nimbrel::recording
