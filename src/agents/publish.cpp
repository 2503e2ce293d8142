/*
 * Carries what happens in a session to its log, its live state and the page. `set_status` and
 * `apply_agent_title` first change what they own and then announce it through `push_event`, which
 * logs the event if asked and broadcasts it. Failures of the log or the broadcast are not passed
 * back to the caller.
 */
#include "agents/publish.hpp"

#include "core/events.hpp"
#include "core/log.hpp"

namespace nimbrel::agents {

namespace {
std::shared_ptr<spdlog::logger> publish_logger() { return log::get("nimbrel::agents"); }
}  // namespace

Result<std::filesystem::path> agents_dir(const AppState& state) {
  if (state.app_dir.empty()) return fail("resolve app data dir");
  return state.app_dir / "agents";
}

Result<SessionLog> session_log(const AppState& state, std::string_view span_id, std::string_view session_id) {
  NIMBREL_TRY(check_ids(span_id, session_id));
  auto dir = NIMBREL_TRY(agents_dir(state));
  return SessionLog(dir, span_id, session_id);
}

void push_event(AppHandle& app, const SessionLog& log, std::string_view span_id, std::string_view session_id,
                const AgentEvent& event, bool persist) {
  // Taken once, so the logged line and the broadcast carry the same time.
  std::string at = event_stamp(LocalTime::now());
  if (persist) {
    Json line = to_json(event);
    line["at"] = at;
    // A failed append does not stop the broadcast.
    if (auto appended = log.append(line); !appended)
      publish_logger()->warn("agent log append failed: {}", appended.error().describe());
  }
  // `at` is moved away here, so the log line has to be built before.
  AgentUpdate update{std::string(span_id), std::string(session_id), std::move(at), event};
  // The conversion to JSON is inside the block as well, so its exceptions are also caught.
  try {
    app.emit(events::agent_update, nlohmann::json(to_json(update)));
  } catch (const std::exception&) {
    // A broadcast that cannot be made is dropped.
  }
}

void set_status(AppHandle& app, const SessionLog& log, std::string_view span_id, std::string_view session_id,
                Locked<SessionState>& state, SessionState new_state, std::optional<std::string> error) {
  // Set before the event goes out, so that whoever reacts to the event finds the new state in the
  // cell.
  state.set(new_state);
  push_event(app, log, span_id, session_id, StatusEvent{new_state, std::move(error)},
             new_state == SessionState::Error);
}

void apply_agent_title(AppHandle& app, AgentsState& agents, const SessionLog& log, std::string_view span_id,
                       std::string_view session_id, const std::string& title) {
  auto contents = log.read();
  if (!contents) {
    publish_logger()->warn("agent title for span {} dropped, log unreadable: {}", span_id, contents.error().message());
    return;
  }
  if (!contents->meta) return;
  Meta meta = std::move(*contents->meta);
  // A name the agent gave earlier may be replaced by its next title.
  if (meta.name_source != NameSource::Agent && meta.name_source != NameSource::Auto) return;
  meta.name = title;
  meta.name_source = NameSource::Agent;
  if (auto rewritten = log.rewrite_meta(meta); !rewritten) {
    publish_logger()->warn("agent title for span {} not persisted: {}", span_id, rewritten.error().message());
    return;
  }
  // Reached only once the log holds the title, so the live name does not run ahead of the stored
  // one.
  agents.set_live_name(span_id, session_id, title);
  // Not logged as an event, because the meta line already keeps the name.
  push_event(app, log, span_id, session_id, SessionInfoEvent{title}, false);
}

}  // namespace nimbrel::agents
