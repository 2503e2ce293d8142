#include "commands/capture.hpp"

#include "recording/pulse_mic.hpp"

namespace nimbrel::commands::capture {

Result<std::vector<std::string>> list_mic_devices() {
  recording::PulseMicHost host;
  return recording::list_mic_devices(host);
}

std::vector<Command> rows() {
  using enum ArgKind;
  return {
      later("capture_state"),
      later("capture_pause", {{"untilMs", OptMillis}}),
      later("capture_resume"),
      later("capture_set_event_skipped", {{"eventId", Text}, {"skipped", Bool}}),
      {"list_mic_devices", {}, kSync, [](const Context&, Args&) { return reply(list_mic_devices()); }},
  };
}

}  // namespace nimbrel::commands::capture
