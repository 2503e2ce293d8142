#pragma once
// Capture commands: the recording state, pausing and resuming, skipped calendar events and the
// microphones. Not built yet but the microphone list: the others answer that they are not
// available.
#include <string>
#include <vector>

#include "commands/command.hpp"

namespace nimbrel::commands::capture {

// "default", then the name of every input device of the sound server; the server's error
// when it cannot be reached.
Result<std::vector<std::string>> list_mic_devices();

// capture_state, capture_pause, capture_resume, capture_set_event_skipped, list_mic_devices.
std::vector<Command> rows();

}  // namespace nimbrel::commands::capture
