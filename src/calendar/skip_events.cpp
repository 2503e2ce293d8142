/*
 * Turns kind names into ProviderKind values for the engine, and the engine's events back into
 * records with named kinds for the recorder.
 */
#include "calendar/skip_events.hpp"

namespace nimbrel::calendar {

std::optional<std::vector<recording::CachedEvent>> EngineSkipEvents::cached_events(
    const std::vector<std::string>& kinds, Date date, const LocalTime& now) const {
  std::vector<ProviderKind> wanted;
  for (const auto& name : kinds)
    if (auto kind = parse_kind(name)) wanted.push_back(*kind);
  auto events = engine_->cached_events(wanted, date, now);
  // Passed on as nullopt, so the caller can tell it from an empty list.
  if (!events) return std::nullopt;
  std::vector<recording::CachedEvent> out;
  out.reserve(events->size());
  for (auto& e : *events)
    out.push_back({std::string(kind_name(e.provider)), std::move(e.id), std::move(e.title), e.start, e.end, e.all_day});
  return out;
}

recording::EnabledKinds enabled_kind_names(std::shared_ptr<AppState> state) {
  // The closure shares ownership of the state, so it may outlive the caller's pointer.
  return [state = std::move(state)] {
    std::vector<std::string> names;
    for (ProviderKind kind : enabled_kinds(state->config.lock()->calendar_accounts))
      names.emplace_back(kind_name(kind));
    return names;
  };
}

}  // namespace nimbrel::calendar
