#pragma once
// Application commands: the status bar, the permissions report, the folder picker and the
// settings.
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "commands/dispatcher.hpp"
#include "transcriber/control.hpp"

namespace nimbrel::commands {

namespace app {
// {"recording","mic_device","system_audio","model","mcp_url"}
nlohmann::ordered_json get_status(AppState& state);
// {"mic":"ok","system_audio":"ok"}: nothing is checked.
nlohmann::ordered_json permissions_check();
// The chosen folder's full path, or null when the user cancelled. Blocks on the picker: runs on
// the pool, never on the main thread.
Answer pick_directory(AppHandle& app);
// A copy of the live settings in their reply form.
nlohmann::ordered_json get_config(AppState& state);
}  // namespace app

namespace config {
// A model of the catalog by name, when every file of it is in the application data folder.
using InstalledModel =
    std::function<std::optional<transcriber::ModelLocation>(const std::filesystem::path& app_dir, std::string_view name)>;

// Applies the patch to a copy of the live settings and saves the copy; only a successful save
// replaces the live settings, so a failed one changes nothing. Then hands a new language, and a
// new model that `installed_model` finds on disk, to the running recogniser (the `transcriber`
// lock, after the configuration lock). Answers the new settings.
Answer set_config(AppState& state, ConfigPatch patch, const InstalledModel& installed_model = {});
}  // namespace config

}  // namespace nimbrel::commands
