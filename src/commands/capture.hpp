#pragma once
// Capture commands: the recording state, pausing and resuming, skipped calendar events and the
// microphones.
// Each change is broadcast as "capture:changed" with the new state; the skipped list is kept in
// the settings (`skipped_events`) so that it survives a restart.
//
// `capture_pause` (`untilMs` from now, an end out of range refused with "input is out of range"),
// `capture_resume` (also ends the event skip under way and drops its key, then raises the
// recogniser's reset flag) and `capture_set_event_skipped` broadcast "capture:changed". The skipped
// list is saved only when it differs from the settings' `skipped_events`; a failed save fails the
// command and puts the previous list back in the settings in memory, so the next change saves again
// (the switchboard keeps the change).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/command.hpp"
#include "recording/capture_control.hpp"

namespace nimbrel::commands::capture {

using recording::CaptureState;

Result<CaptureState> capture_state(const AppState& state);
// Pauses until now + `until_ms` milliseconds (zero or negative: the pause ends at the
// supervisor's next pass), or until resumed when none. An end outside the representable range
// fails with "input is out of range".
Result<CaptureState> capture_pause(AppHandle& app, AppState& state, std::optional<std::int64_t> until_ms);
// Ends the pause and the event skip under way (whose key leaves the skipped list), saves the
// skipped list and asks the running recogniser to start afresh.
Result<CaptureState> capture_resume(AppHandle& app, AppState& state);
// Adds or removes a skipped event key and saves the list.
Result<CaptureState> capture_set_event_skipped(AppHandle& app, AppState& state, const std::string& event_id,
                                               bool skipped);

// Saves the snapshot's skipped list as `skipped_events` when it differs from the stored one.
// A failed save leaves the settings in memory as they were, so that the next change saves again.
Result<void> persist_skipped(AppState& state, const CaptureState& snapshot);

// capture_state, capture_pause, capture_resume, capture_set_event_skipped, list_mic_devices
// (MachineServices::list_mic_devices).
std::vector<Command> rows();

}  // namespace nimbrel::commands::capture
