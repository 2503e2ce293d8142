#include "commands/capture.hpp"

namespace nimbrel::commands::capture {

std::vector<Command> rows() {
  using enum ArgKind;
  return {
      later("capture_state"),
      later("capture_pause", {{"untilMs", OptMillis}}),
      later("capture_resume"),
      later("capture_set_event_skipped", {{"eventId", Text}, {"skipped", Bool}}),
      later("list_mic_devices"),
  };
}

}  // namespace nimbrel::commands::capture
