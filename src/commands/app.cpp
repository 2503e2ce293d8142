/*
 * Reports the program's state and settings as JSON with a fixed key order, and passes the folder
 * picker's answer on to the page.
 */
#include "commands/app.hpp"

#include <format>

namespace nimbrel::commands::app {

nlohmann::ordered_json get_status(AppState& state) {
  Config config = state.config.get();
  bool recording = state.recording.get();
  nlohmann::ordered_json j;
  j["recording"] = recording;
  j["mic_device"] = config.mic_device;
  j["system_audio"] = config.system_audio_enabled;
  j["model"] = config.whisper_model;
  // Built from the configured port, so it is present whether or not the server runs; `agent_start`
  // uses the published port instead.
  j["mcp_url"] = std::format("http://127.0.0.1:{}/mcp", config.mcp_port);
  // Present only while a failure keeps the program from recording.
  if (auto failure = state.recording_failures.current()) j["error"] = *failure;
  return j;
}

nlohmann::ordered_json permissions_check() {
  nlohmann::ordered_json j;
  j["mic"] = "ok";
  j["system_audio"] = "ok";
  return j;
}

Result<std::optional<std::string>> pick_directory(AppHandle& app) {
  auto picked = NIMBREL_TRY(app.pick_directory());
  // Cancelling is a success without a value, distinct from a picker that failed.
  if (!picked) return std::nullopt;
  return picked->string();
}

std::vector<Command> rows() {
  return {
      {"get_status", {}, kSync, [](const Context& c, Args&) { return reply(get_status(*c.state)); }},
      {"permissions_check", {}, kSync, [](const Context&, Args&) { return reply(permissions_check()); }},
      {"pick_directory", {}, kAsync, [](const Context& c, Args&) { return reply(pick_directory(*c.app)); }},
  };
}

}  // namespace nimbrel::commands::app
