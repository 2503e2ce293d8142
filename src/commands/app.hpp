#pragma once
// Application commands: the status bar, the permissions report and the folder picker.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "commands/command.hpp"

namespace nimbrel::commands::app {

// {"recording","mic_device","system_audio","model","mcp_url"}, and "error" last while a
// recording failure holds (RecordingFailures::current).
nlohmann::ordered_json get_status(AppState& state);
// {"mic":"ok","system_audio":"ok"}: nothing is checked.
nlohmann::ordered_json permissions_check();
// The chosen folder's full path, or none when the user cancelled. Blocks on the picker: runs on
// the pool, never on the main thread.
Result<std::optional<std::string>> pick_directory(AppHandle& app);

// get_status, permissions_check, pick_directory.
std::vector<Command> rows();

}  // namespace nimbrel::commands::app
