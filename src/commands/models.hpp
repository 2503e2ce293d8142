#pragma once
// Speech model commands: the catalog, whether a model is on disk, its download (broadcasting
// "model:progress") and its deletion.
//
// Commands (`commands/models.cpp`): `list_models`, `model_downloaded`, `download_model`
// (asynchronous; "model:progress" {name, downloaded, total} after each piece written) and
// `delete_model` (refuses the configured `whisper_model`). `models::installed_model` is the lookup
// through which `set_config` hands a downloaded model to the running recogniser.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"
#include "transcriber/control.hpp"

namespace nimbrel::commands::models {

// The catalog's seven models as JSON, in catalog order.
nlohmann::ordered_json list_models();
// Whether every file of the named model is in the application data folder.
// Fails with "unknown model: NAME".
Result<bool> model_downloaded(const AppState& state, const std::string& name);
// Downloads the named model into the application data folder, broadcasting "model:progress"
// ({"name", "downloaded", "total"}) after each piece written, through the machine's download;
// answers the model's path. Its command row then tells the running `TranscriberControl` that a
// model arrived (a pipeline waiting for it starts).
Result<std::string> download_model(const MachineServices& machine, const std::filesystem::path& app_dir, AppHandle& app,
                                   const std::string& name);
// Deletes the named model's files, unless it is the configured `whisper_model` ("can't delete
// the model in use; switch to another model first").
Result<void> delete_model(AppState& state, const std::string& name);

// Where a model of the catalog lies, when it is downloaded; the lookup `set_config` uses to
// hand a newly chosen model to the running recogniser.
std::optional<transcriber::ModelLocation> installed_model(const std::filesystem::path& app_dir,
                                                          std::string_view name);

// list_models, model_downloaded, download_model, delete_model.
std::vector<Command> rows();

}  // namespace nimbrel::commands::models
