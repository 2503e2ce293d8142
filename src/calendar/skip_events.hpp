#pragma once
// The calendar as the capture supervisor's skip lookup reads it: the engine's cached events of
// a day (memo or disk cache, never a source), and the kinds of the enabled accounts.
//
// `skip_events`: `EngineSkipEvents` implements `recording::CachedEvents` over
// `Engine::cached_events` (memo or disk cache, never a source) and `enabled_kind_names(state)`
// gives the skip lookup the enabled accounts' kinds from the live settings; the recorder hands both
// to `recording::active_skip` when it is wired at start-up.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "calendar/engine.hpp"
#include "recording/event_skip.hpp"

namespace nimbrel::calendar {

class EngineSkipEvents final : public recording::CachedEvents {
 public:
  explicit EngineSkipEvents(std::shared_ptr<engine::Engine> engine) : engine_(std::move(engine)) {}

  // Engine::cached_events for the kinds named (names that are no kind are skipped).
  std::optional<std::vector<recording::CachedEvent>> cached_events(const std::vector<std::string>& kinds, Date date,
                                                                   const LocalTime& now) const override;

 private:
  std::shared_ptr<engine::Engine> engine_;
};

// The names of the enabled accounts' kinds in the live settings, read under the configuration
// lock of `state` each time it is called.
recording::EnabledKinds enabled_kind_names(std::shared_ptr<AppState> state);

}  // namespace nimbrel::calendar
