#include "commands/app.hpp"

#include <format>

#include "commands/err.hpp"
#include "transcriber/control.hpp"

namespace nimbrel::commands {

namespace app {

nlohmann::ordered_json get_status(AppState& state) {
  Config config = state.config.get();
  bool recording = state.recording.get();
  nlohmann::ordered_json j;
  j["recording"] = recording;
  j["mic_device"] = config.mic_device;
  j["system_audio"] = config.system_audio_enabled;
  j["model"] = config.whisper_model;
  j["mcp_url"] = std::format("http://127.0.0.1:{}/mcp", config.mcp_port);
  return j;
}

nlohmann::ordered_json permissions_check() {
  nlohmann::ordered_json j;
  j["mic"] = "ok";
  j["system_audio"] = "ok";
  return j;
}

Answer pick_directory(AppHandle& app) {
  auto picked = app.pick_directory();
  if (!picked) return std::unexpected(err(std::move(picked.error())));
  if (!*picked) return nullptr;
  return (*picked)->string();
}

nlohmann::ordered_json get_config(AppState& state) { return to_json(state.config.get()); }

}  // namespace app

namespace config {

namespace {

// Hands a changed language or model to the running recogniser, if there is one.
void forward_to_recogniser(AppState& state, const std::optional<std::string>& language,
                           const std::optional<transcriber::ModelLocation>& model) {
  if (!language && !model) return;
  auto slot = state.transcriber.lock();
  if (!*slot) return;
  if (language) (*slot)->set_language(*language);
  if (model) (*slot)->set_model(model->parakeet, model->path);
}

}  // namespace

Answer set_config(AppState& state, ConfigPatch patch, const InstalledModel& installed_model) {
  auto live = state.config.lock();
  const std::optional<std::string> language = patch.whisper_language;
  const std::optional<std::string> model_name = patch.whisper_model;
  Config changed = *live;
  changed.apply(std::move(patch));
  if (auto saved = changed.save(state.app_dir); !saved) return std::unexpected(err(std::move(saved.error())));
  *live = std::move(changed);

  // A model is forwarded only when the catalog knows it and it is downloaded; otherwise it is
  // stored for the next start.
  std::optional<transcriber::ModelLocation> model;
  if (model_name && installed_model) model = installed_model(state.app_dir, *model_name);
  forward_to_recogniser(state, language, model);
  return to_json(*live);
}

}  // namespace config

}  // namespace nimbrel::commands
