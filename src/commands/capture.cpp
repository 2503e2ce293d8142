/*
 * Implements the capture commands as thin steps around the capture control held in AppState. A
 * change goes to the control first, which hands back a snapshot; that same snapshot is compared
 * with the settings where skipped events may have changed, broadcast, and returned, so the page's
 * answer and the broadcast agree.
 */
#include "commands/capture.hpp"

#include <chrono>
#include <utility>

#include "core/events.hpp"
#include "transcriber/control.hpp"

namespace nimbrel::commands::capture {

namespace {

Result<recording::CaptureControl*> control(const AppState& state) {
  if (!state.capture) return fail("capture is not available");
  return state.capture.get();
}

void emit(AppHandle& app, const CaptureState& snapshot) { app.emit(events::capture_changed, recording::to_json(snapshot)); }

// now + ms, in the offset that applies then; none when it leaves the representable range.
std::optional<LocalTime> end_after(const LocalTime& now, std::int64_t ms) {
  // Worked out in 128 bits because the milliseconds may be any 64-bit value: anything above
  // 9,223,372,036,854 overflows 64 bits once multiplied by 1,000,000. A pause of 60,000 ms adds
  // 60,000,000,000 ns.
  const __int128 end = static_cast<__int128>(now.utc.time_since_epoch().count()) + static_cast<__int128>(ms) * 1'000'000;
  // Both limits are themselves allowed. The check has to come before the narrowing cast below,
  // which would otherwise change the value.
  if (end < kFirstInstant.time_since_epoch().count() || end > kLastInstant.time_since_epoch().count())
    return std::nullopt;
  return LocalTime::from_utc(SysNanos(Nanos(static_cast<std::int64_t>(end))));
}

}  // namespace

Result<CaptureState> capture_state(const AppState& state) { return NIMBREL_TRY(control(state))->state(); }

Result<CaptureState> capture_pause(AppHandle& app, AppState& state, std::optional<std::int64_t> until_ms) {
  auto* capture = NIMBREL_TRY(control(state));
  std::optional<LocalTime> until;
  if (until_ms) {
    until = end_after(LocalTime::now(), *until_ms);
    // Refused before the control is touched, so a bad end leaves the current capture state as it
    // was.
    if (!until) return fail("input is out of range");
  }
  auto snapshot = capture->pause(until);
  emit(app, snapshot);
  return snapshot;
}

Result<void> persist_skipped(AppState& state, const CaptureState& snapshot) {
  auto config = state.config.lock();
  // Spares a write when nothing changed, such as a resume with no event skip under way.
  if (config->skipped_events == snapshot.skipped_events) return {};
  auto previous = std::exchange(config->skipped_events, snapshot.skipped_events);
  if (auto saved = config->save(state.app_dir); !saved) {
    // With [a] stored and [a, b] failing to save, memory returns to [a]; the next call with [a, b]
    // then still differs and writes. Left at [a, b], it would look already saved.
    config->skipped_events = std::move(previous);
    return saved;
  }
  return {};
}

Result<CaptureState> capture_resume(AppHandle& app, AppState& state) {
  auto snapshot = NIMBREL_TRY(control(state))->resume();
  NIMBREL_TRY(persist_skipped(state, snapshot));
  {
    // The slot may be empty when no recogniser runs. Its lock is held across the call so that the
    // recogniser cannot be replaced between the check and the request.
    auto slot = state.transcriber.lock();
    if (*slot) (*slot)->request_reset();
  }
  emit(app, snapshot);
  return snapshot;
}

Result<CaptureState> capture_set_event_skipped(AppHandle& app, AppState& state, const std::string& event_id,
                                               bool skipped) {
  auto snapshot = NIMBREL_TRY(control(state))->set_event_skipped(event_id, skipped);
  NIMBREL_TRY(persist_skipped(state, snapshot));
  emit(app, snapshot);
  return snapshot;
}

// An absent or null untilMs arrives as none, which capture_pause takes as a pause without an end.
std::vector<Command> rows() {
  using enum ArgKind;
  return {
      {"capture_state", {}, kSync, [](const Context& c, Args&) { return reply(capture_state(*c.state)); }},
      {"capture_pause", {{"untilMs", OptMillis}}, kSync,
       [](const Context& c, Args& a) { return reply(capture_pause(*c.app, *c.state, a.opt_millis(0))); }},
      {"capture_resume", {}, kSync, [](const Context& c, Args&) { return reply(capture_resume(*c.app, *c.state)); }},
      {"capture_set_event_skipped", {{"eventId", Text}, {"skipped", Bool}}, kSync,
       [](const Context& c, Args& a) {
         return reply(capture_set_event_skipped(*c.app, *c.state, a.text(0), a.boolean(1)));
       }},
      {"list_mic_devices", {}, kSync, [](const Context& c, Args&) { return reply(c.machine->list_mic_devices()); }},
  };
}

}  // namespace nimbrel::commands::capture
