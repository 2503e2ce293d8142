#include "commands/settings.hpp"

#include <any>

#include "commands/models.hpp"

namespace nimbrel::commands::config {

nlohmann::ordered_json get_config(AppState& state) { return to_json(state.config.get()); }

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

Result<nlohmann::ordered_json> set_config(AppState& state, ConfigPatch patch,
                                          const InstalledModel& installed_model) {
  auto live = state.config.lock();
  const std::optional<std::string> language = patch.whisper_language;
  const std::optional<std::string> model_name = patch.whisper_model;
  Config changed = *live;
  changed.apply(std::move(patch));
  NIMBREL_TRY(changed.save(state.app_dir));
  *live = std::move(changed);

  // A model is forwarded only when the catalog knows it and it is downloaded; otherwise it is
  // stored for the next start.
  std::optional<transcriber::ModelLocation> model;
  if (model_name && installed_model) model = installed_model(state.app_dir, *model_name);
  forward_to_recogniser(state, language, model);
  return to_json(*live);
}

namespace {

// The settings patch, read by the settings' own decoder.
ArgSpec patch_arg() {
  return {"patch", ArgKind::Record, [](const nlohmann::json& v) -> std::expected<std::any, std::string> {
            auto patch = decode_patch(v);
            if (!patch) return std::unexpected(patch.error().message());
            return std::any(std::move(*patch));
          }};
}

}  // namespace

std::vector<Command> rows() {
  return {
      {"get_config", {}, kSync, [](const Context& c, Args&) { return reply(get_config(*c.state)); }},
      {"set_config", {patch_arg()}, kSync,
       [](const Context& c, Args& a) {
         return reply(set_config(*c.state, std::move(a.record<ConfigPatch>(0)), models::installed_model));
       }},
  };
}

}  // namespace nimbrel::commands::config
