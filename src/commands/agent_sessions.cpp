// The agent session commands that read the session logs and steer live sessions: listing,
// inspecting, prompting, cancelling, stopping, renaming and deleting.
#include <algorithm>
#include <format>

#include "agents/agents_state.hpp"
#include "agents/outputs.hpp"
#include "agents/publish.hpp"
#include "commands/agents.hpp"
#include "core/utf8.hpp"

namespace nimbrel::commands::agents {

namespace ag = nimbrel::agents;
using ag::Json;

std::vector<std::string> session_ids_for_span(AppState& state, const std::filesystem::path& dir,
                                              std::string_view span_id) {
  // A live session that already has a log turns up in both sources, so a live id is added only
  // when the logs did not give it: logs {a, b} and live {b, c} yield a, b, c.
  auto ids = ag::sessions_for_span(dir, span_id);
  for (auto& live : state.agents->live_sessions_for_span(span_id))
    if (std::ranges::find(ids, live.session_id) == ids.end()) ids.push_back(std::move(live.session_id));
  // Live ids were appended behind the logged ones, so the order holds only after this sort.
  std::ranges::sort(ids);
  return ids;
}

SessionSummary session_summary(AppState& state, const std::filesystem::path& dir, std::string_view span_id,
                               std::string_view session_id) {
  // An unreadable log reads as an empty one.
  auto contents = ag::SessionLog(dir, span_id, session_id).read().value_or(ag::LogContents{});
  // Only the state comes from the live entry. The name is the logged one, so a live session whose
  // log has no meta line yet is listed with an empty name.
  auto live = state.agents->live_status(span_id, session_id);
  return SessionSummary{std::string(session_id), contents.meta ? contents.meta->name : std::string(),
                        live ? live->state : ag::SessionState::Dead, ag::output_paths(contents.events)};
}

Json to_json(const SessionSummary& summary) {
  Json j = Json::object();
  j["id"] = summary.id;
  j["name"] = summary.name;
  j["status"] = ag::to_string(summary.status);
  j["outputs"] = summary.outputs;
  return j;
}

namespace {

// Keeps the order of `ids`, and reads one session log per id.
Json summaries_json(AppState& state, const std::filesystem::path& dir, std::string_view span_id,
                    const std::vector<std::string>& ids) {
  Json list = Json::array();
  for (const auto& id : ids) list.push_back(to_json(session_summary(state, dir, span_id, id)));
  return list;
}

}  // namespace

Result<Json> agent_sessions(AppState& state, const std::string& span_id) {
  auto dir = NIMBREL_TRY(ag::agents_dir(state));
  return summaries_json(state, dir, span_id, session_ids_for_span(state, dir, span_id));
}

Result<Json> agent_span_summaries(AppState& state, const std::vector<std::string>& span_ids) {
  auto dir = NIMBREL_TRY(ag::agents_dir(state));
  Json map = Json::object();
  for (const auto& span_id : span_ids) {
    auto ids = session_ids_for_span(state, dir, span_id);
    // A span without sessions gets no key at all, so the caller has to read a missing key as
    // "none". An id given twice still yields one key, filled twice.
    if (ids.empty()) continue;
    map[span_id] = Json{{"sessions", summaries_json(state, dir, span_id, ids)}};
  }
  return map;
}

Result<Json> agent_session(AppState& state, const std::string& span_id, const std::string& session_id) {
  auto log = NIMBREL_TRY(ag::session_log(state, span_id, session_id));
  auto live = state.agents->live_status(span_id, session_id);
  // Unlike in `session_summary`, a log that cannot be read fails the command instead of passing
  // for an empty one.
  auto contents = NIMBREL_TRY(log.read());
  const auto& meta = contents.meta;
  // Any one of the three proves the session exists: a live one may have no meta line yet, and a
  // log may hold events without one.
  if (!live && !meta && contents.events.empty()) return fail("no such agent session");
  Json info = Json::object();
  info["status"] = ag::to_string(live ? live->state : ag::SessionState::Dead);
  // The live entry's agent wins over the logged one; null remains for a session known only by its
  // events.
  if (live) info["agent_id"] = live->agent_id;
  else if (meta) info["agent_id"] = meta->agent_id;
  else info["agent_id"] = nullptr;
  info["name"] = meta ? meta->name : std::string();
  // Moves only the events out; `meta` refers to another member of `contents` and stays usable
  // below.
  info["events"] = Json(std::move(contents.events));
  info["queue"] = state.agents->queue_snapshot(span_id, session_id);
  // Tells whether the agent's own session id was logged. `agent_restart` itself asks only for a
  // meta line, so false here does not make it refuse.
  info["can_resume"] = meta && meta->acp_session_id.has_value();
  info["cwd"] = meta ? Json(meta->cwd) : Json(nullptr);
  return info;
}

Result<void> agent_prompt(AppState& state, const std::string& span_id, const std::string& session_id,
                          const std::string& text) {
  if (!state.agents->send(span_id, session_id, ag::SessionCmd::prompt(text))) return fail("no live agent session");
  return {};
}

void agent_cancel(AppState& state, const std::string& span_id, const std::string& session_id) {
  (void)state.agents->send(span_id, session_id, ag::SessionCmd::cancel());
}

void agent_stop(AppState& state, const std::string& span_id, const std::string& session_id) {
  (void)state.agents->send(span_id, session_id, ag::SessionCmd::stop());
}

Result<void> agent_rename(AppState& state, const std::string& span_id, const std::string& session_id,
                          const std::string& name) {
  std::string trimmed(utf8::trim_white_space(name));
  // Checked after trimming, so a name of nothing but white space is refused before the log is
  // touched.
  if (trimmed.empty()) return fail("session name cannot be empty");
  auto log = NIMBREL_TRY(ag::session_log(state, span_id, session_id));
  auto contents = NIMBREL_TRY(log.read());
  if (!contents.meta) return fail("no such agent session");
  ag::Meta meta = std::move(*contents.meta);
  meta.name = trimmed;
  // Marks the name as chosen by the user; `agent_restart` hands this source on together with the
  // name.
  meta.name_source = ag::NameSource::User;
  // The log comes first: when the rewrite fails, the command ends here and the live session keeps
  // its old name, in step with the log.
  NIMBREL_TRY(log.rewrite_meta(meta));
  state.agents->set_live_name(span_id, session_id, std::move(trimmed));
  return {};
}

Result<void> agent_delete(AppState& state, const std::string& span_id, const std::string& session_id) {
  // A live session is stopped and forgotten first: dropping its entry closes its command
  // channel, so a task that missed the stop ends as well.
  (void)state.agents->send(span_id, session_id, ag::SessionCmd::stop());
  state.agents->remove(span_id, session_id);
  // A failure from here on is reported with the live session already told to stop and its entry
  // gone.
  auto log = NIMBREL_TRY(ag::session_log(state, span_id, session_id));
  return log.remove();
}

}  // namespace nimbrel::commands::agents
