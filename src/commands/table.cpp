// The table of every page command: name, what the handler is given, page arguments by key and
// type, and whether it runs on the delivering thread or as a task on the pool.
#include <sys/stat.h>

#include <any>
#include <format>

#include "app/config.hpp"
#include "commands/app.hpp"
#include "commands/dispatcher.hpp"
#include "commands/err.hpp"
#include "commands/storage.hpp"
#include "commands/transcript.hpp"

namespace nimbrel::commands {

namespace {

using enum ArgKind;

// A command whose part of the application is not built yet.
std::function<Answer(const Context&, Args&)> later(std::string_view name) {
  return [name](const Context&, Args&) { return not_available(name); };
}

ArgSpec patch_arg() {
  return {"patch", Record, [](const nlohmann::json& v) -> std::expected<std::any, std::string> {
            auto patch = decode_patch(v);
            if (!patch) return std::unexpected(patch.error().message());
            return std::any(std::move(*patch));
          }};
}

std::vector<Command> build_table() {
  const std::uint8_t H = kHandle, S = kState, HS = kHandle | kState, N = kNone;
  const bool sync = false, async = true;
  return {
      // Application
      {"get_status", S, {}, sync,
       [](const Context& c, Args&) -> Answer { return app::get_status(*c.state); }},
      {"permissions_check", N, {}, sync,
       [](const Context&, Args&) -> Answer { return app::permissions_check(); }},
      {"pick_directory", H, {}, async,
       [](const Context& c, Args&) { return app::pick_directory(*c.app); }},
      {"get_config", S, {}, sync,
       [](const Context& c, Args&) -> Answer { return app::get_config(*c.state); }},
      {"set_config", S, {patch_arg()}, sync,
       [](const Context& c, Args& a) {
         return config::set_config(*c.state, std::move(a.record<ConfigPatch>(0)));
       }},

      // Transcript, spans and storage
      {"list_days", S, {}, sync, [](const Context& c, Args&) { return transcript::list_days(*c.state->store); }},
      {"load_transcript", S, {{"date", Text}}, sync,
       [](const Context& c, Args& a) { return transcript::load_transcript(*c.state->store, a.text(0)); }},
      {"load_minimap", S, {{"date", Text}, {"bucketCount", Count}}, sync,
       [](const Context& c, Args& a) { return transcript::load_minimap(*c.state->store, a.text(0), a.count(1)); }},
      {"purge_range", S, {{"start", Text}, {"end", Text}}, sync,
       [](const Context& c, Args& a) { return transcript::purge_range(*c.state->store, a.text(0), a.text(1)); }},
      {"purge_day", S, {{"date", Text}}, sync,
       [](const Context& c, Args& a) { return transcript::purge_day(*c.state->store, a.text(0)); }},
      {"list_spans", S, {}, sync, [](const Context& c, Args&) { return spans::list_spans(*c.state->store); }},
      {"get_span", S, {{"id", Text}}, sync,
       [](const Context& c, Args& a) { return spans::get_span(*c.state->store, a.text(0)); }},
      {"save_span", S,
       {{"start", Text}, {"end", Text}, {"title", Text}, {"notes", OptText}, {"eventId", OptText}},
       sync,
       [](const Context& c, Args& a) {
         return spans::save_span(*c.state->store, a.text(0), a.text(1), a.text(2), a.opt_text(3), a.opt_text(4));
       }},
      {"open_span", S, {{"start", Text}, {"title", Text}, {"notes", OptText}}, sync,
       [](const Context& c, Args& a) { return spans::open_span(*c.state->store, a.text(0), a.text(1), a.opt_text(2)); }},
      {"close_span", S, {{"id", Text}, {"end", Text}}, sync,
       [](const Context& c, Args& a) { return spans::close_span(*c.state->store, a.text(0), a.text(1)); }},
      {"edit_span", S, {{"id", Text}, {"title", Text}, {"notes", OptText}}, sync,
       [](const Context& c, Args& a) { return spans::edit_span(*c.state->store, a.text(0), a.text(1), a.opt_text(2)); }},
      {"append_to_span", S, {{"id", Text}, {"end", Text}}, sync,
       [](const Context& c, Args& a) { return spans::append_to_span(*c.state->store, a.text(0), a.text(1)); }},
      {"prepend_to_span", S, {{"id", Text}, {"start", Text}}, sync,
       [](const Context& c, Args& a) { return spans::prepend_to_span(*c.state->store, a.text(0), a.text(1)); }},
      {"delete_span", S, {{"id", Text}}, sync,
       [](const Context& c, Args& a) { return spans::delete_span(*c.state->store, a.text(0)); }},
      {"get_storage_info", S, {}, sync,
       [](const Context& c, Args&) -> Answer {
         return nlohmann::ordered_json(storage::get_storage_info(*c.state->store));
       }},
      {"move_storage_dir", S, {{"dir", Text}}, sync,
       [](const Context& c, Args& a) -> Answer {
         // The configuration lock is held for the whole move (before the store's locks).
         auto config = c.state->config.lock();
         auto info = storage::move_storage_dir(*c.state->store, *config, c.state->app_dir, a.text(0));
         if (!info) return std::unexpected(err(std::move(info.error())));
         return nlohmann::ordered_json(*info);
       }},

      // Capture and models
      {"capture_state", S, {}, sync, later("capture_state")},
      {"capture_pause", HS, {{"untilMs", OptMillis}}, sync, later("capture_pause")},
      {"capture_resume", HS, {}, sync, later("capture_resume")},
      {"capture_set_event_skipped", HS, {{"eventId", Text}, {"skipped", Bool}}, sync,
       later("capture_set_event_skipped")},
      {"list_mic_devices", N, {}, sync, later("list_mic_devices")},
      {"list_models", N, {}, sync, later("list_models")},
      {"model_downloaded", S, {{"name", Text}}, sync, later("model_downloaded")},
      {"download_model", H, {{"name", Text}}, async, later("download_model")},
      {"delete_model", S, {{"name", Text}}, sync, later("delete_model")},

      // Calendar
      {"calendar_list_accounts", S, {}, sync, later("calendar_list_accounts")},
      {"calendar_connect", H, {{"provider", Text}}, async, later("calendar_connect")},
      {"calendar_connect_ics", H, {{"url", Text}}, async, later("calendar_connect_ics")},
      {"calendar_connect_cancel", S, {}, sync, later("calendar_connect_cancel")},
      {"calendar_disconnect", HS, {{"provider", Text}}, sync, later("calendar_disconnect")},
      {"calendar_sync_now", H, {}, async, later("calendar_sync_now")},
      {"calendar_list_events", H, {{"date", Text}}, async, later("calendar_list_events")},
      {"calendar_pending", S, {}, sync, later("calendar_pending")},
      {"calendar_save_pending", HS, {{"eventId", Text}}, sync, later("calendar_save_pending")},
      {"calendar_discard_pending", HS, {{"eventId", Text}}, sync,
       later("calendar_discard_pending")},

      // Agents
      {"list_agents", S, {}, sync, later("list_agents")},
      {"agents_catalog", H, {{"refresh", Bool}}, async, later("agents_catalog")},
      {"agent_sessions", H, {{"spanId", Text}}, sync, later("agent_sessions")},
      {"agent_session", H, {{"spanId", Text}, {"sessionId", Text}}, sync, later("agent_session")},
      {"agent_span_summaries", H, {{"spanIds", TextList}}, sync, later("agent_span_summaries")},
      {"agent_start", H,
       {{"spanId", Text},
        {"name", Text},
        {"agentId", Text},
        {"cwd", Text},
        {"prompt", Text},
        {"templateId", OptText}},
       sync, later("agent_start")},
      {"agent_prompt", S, {{"spanId", Text}, {"sessionId", Text}, {"text", Text}}, sync,
       later("agent_prompt")},
      {"agent_cancel", S, {{"spanId", Text}, {"sessionId", Text}}, sync, later("agent_cancel")},
      {"agent_stop", S, {{"spanId", Text}, {"sessionId", Text}}, sync, later("agent_stop")},
      {"agent_restart", H, {{"spanId", Text}, {"sessionId", Text}}, sync, later("agent_restart")},
      {"agent_rename", H, {{"spanId", Text}, {"sessionId", Text}, {"name", Text}}, sync,
       later("agent_rename")},
      {"agent_delete", H, {{"spanId", Text}, {"sessionId", Text}}, sync, later("agent_delete")},
      {"agent_open_output", H, {{"path", Text}}, sync, later("agent_open_output")},
      {"agent_reveal_output", H, {{"path", Text}}, sync,
       [](const Context& c, Args& a) { return agent_reveal_output(*c.app, a.text(0)); }},
      {"agent_read_output", N, {{"path", Text}}, sync, later("agent_read_output")},
  };
}

}  // namespace

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

Answer agent_reveal_output(AppHandle& app, const std::string& path) {
  struct stat st;
  // Follows links: a dangling one counts as gone.
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(std::format("file no longer exists: {}", path));
  if (auto revealed = app.reveal_path(path); !revealed) return std::unexpected(err(std::move(revealed.error())));
  return nullptr;
}

}  // namespace nimbrel::commands
