/*
 * Serves the page's speech model commands from the catalog and the files under the application
 * data folder. A name is resolved to its catalog entry first, and the disk check, download or
 * removal then works on that entry. Only the download runs as a pool task; when it succeeds, its
 * row also notifies the running recogniser.
 */
#include "commands/models.hpp"

#include <format>

#include "core/events.hpp"
#include "core/utf8.hpp"
#include "recording/model_catalog.hpp"

namespace nimbrel::commands::models {

namespace catalog = recording::model_catalog;

namespace {

// Turns a name the catalog lacks into an error, so that callers stop before they touch any file.
Result<const catalog::Model*> known(const std::string& name) {
  const auto* model = catalog::find(name);
  if (!model) return fail(std::format("unknown model: {}", name));
  return model;
}

}  // namespace

nlohmann::ordered_json list_models() {
  auto list = nlohmann::ordered_json::array();
  for (const auto& m : catalog::catalog()) list.push_back(catalog::to_json(m));
  return list;
}

Result<bool> model_downloaded(const AppState& state, const std::string& name) {
  const auto* model = NIMBREL_TRY(known(name));
  return catalog::is_downloaded(state.app_dir, *model);
}

Result<std::string> download_model(const MachineServices& machine, const std::filesystem::path& app_dir, AppHandle& app,
                                   const std::string& name) {
  const auto* model = NIMBREL_TRY(known(name));
  // Holds `app` by reference, so it must not be called once this function has returned.
  auto progress = [&app, model](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
    app.emit(events::model_progress, catalog::progress_payload(*model, downloaded, total));
  };
  auto path = NIMBREL_TRY(machine.download_model(app_dir, *model, progress));
  // The path ends up in a JSON reply, which must be valid UTF-8, while a Linux file name may hold
  // other bytes.
  return utf8::sanitize(path.string());
}

Result<void> delete_model(AppState& state, const std::string& name) {
  const auto* model = NIMBREL_TRY(known(name));
  // The setting, not the model the running recogniser has loaded.
  bool in_use = state.config.lock()->whisper_model == name;
  if (in_use) return fail("can't delete the model in use; switch to another model first");
  return catalog::remove(state.app_dir, *model);
}

// An unknown name and an undownloaded model both give none. `set_config` calls this while it holds
// the configuration lock, so it works from the folder alone and must not take that lock.
std::optional<transcriber::ModelLocation> installed_model(const std::filesystem::path& app_dir,
                                                          std::string_view name) {
  const auto* model = catalog::find(name);
  if (!model || !catalog::is_downloaded(app_dir, *model)) return std::nullopt;
  return transcriber::ModelLocation{model->engine == catalog::Engine::Parakeet, catalog::model_path(app_dir, *model)};
}

std::vector<Command> rows() {
  using enum ArgKind;
  return {
      {"list_models", {}, kSync, [](const Context&, Args&) { return reply(list_models()); }},
      {"model_downloaded", {{"name", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(model_downloaded(*c.state, a.text(0))); }},
      {"download_model", {{"name", Text}}, kAsync,
       [](const Context& c, Args& a) {
         auto path = download_model(*c.machine, c.state->app_dir, *c.app, a.text(0));
         // A pipeline that waits for this model looks again at once.
         if (path) {
           // The slot is locked only after the download has ended, so a long transfer does not
           // block others that need the recogniser. It is empty when none is running.
           auto slot = c.state->transcriber.lock();
           if (*slot) (*slot)->model_arrived();
         }
         return reply(std::move(path));
       }},
      {"delete_model", {{"name", Text}}, kSync,
       [](const Context& c, Args& a) { return reply(delete_model(*c.state, a.text(0))); }},
  };
}

}  // namespace nimbrel::commands::models
