#pragma once
// The name of every event the back end sends the page, in one place; each emit uses these.
namespace nimbrel::events {

// Agent sessions: a session's new state, event or title (`agents::AgentUpdate`).
inline constexpr const char* agent_update = "agent:update";
// The mixed input's level, about ten times a second while recording, and 0 when it stops.
inline constexpr const char* audio_level = "audio:level";
// The calendar accounts' list and states.
inline constexpr const char* calendar_status = "calendar:status";
// A date whose calendar events changed.
inline constexpr const char* calendar_events = "calendar:events";
// The automatic spans waiting to start or end.
inline constexpr const char* calendar_pending = "calendar:pending";
// The capture switchboard's state (paused, skipped events, the skip under way).
inline constexpr const char* capture_changed = "capture:changed";
// A speech model's download progress.
inline constexpr const char* model_progress = "model:progress";
// The stored spans changed (no payload).
inline constexpr const char* spans_changed = "spans:changed";
// Recording's state changed: the audio devices started or failed, or a speech model failed to
// load or download.
inline constexpr const char* status_changed = "status:changed";
// A new recognised line, and a line rewritten by the turn that continued it.
inline constexpr const char* transcript_line = "transcript:line";
inline constexpr const char* transcript_line_updated = "transcript:line_updated";
// The self-updater's download progress.
inline constexpr const char* updater_progress = "updater:progress";

}  // namespace nimbrel::events
