#pragma once
// Capture commands: the recording state, pausing and resuming, skipped calendar events and the
// microphones. Not built yet: each answers that it is not available.
#include <vector>

#include "commands/command.hpp"

namespace nimbrel::commands::capture {

// capture_state, capture_pause, capture_resume, capture_set_event_skipped, list_mic_devices.
std::vector<Command> rows();

}  // namespace nimbrel::commands::capture
