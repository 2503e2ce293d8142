#pragma once
// The settings commands: reading the live settings and changing them by a patch.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/config.hpp"
#include "commands/command.hpp"
#include "transcriber/control.hpp"

namespace nimbrel::commands::config {

// A copy of the live settings in their reply form.
nlohmann::ordered_json get_config(AppState& state);
// A model of the catalog by name, when every file of it is in the application data folder.
using InstalledModel =
    std::function<std::optional<transcriber::ModelLocation>(const std::filesystem::path& app_dir, std::string_view name)>;

// Applies the patch to a copy of the live settings and saves the copy; only a successful save
// replaces the live settings, so a failed one changes nothing. Then hands a new language, and a
// new model that `installed_model` finds on disk, to the running recogniser (the `transcriber`
// lock, after the configuration lock). Answers the new settings.
Result<nlohmann::ordered_json> set_config(AppState& state, ConfigPatch patch,
                                          const InstalledModel& installed_model = {});

// get_config, set_config.
std::vector<Command> rows();

}  // namespace nimbrel::commands::config
