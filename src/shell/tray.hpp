#pragma once
// The tray item ("main") with its two-entry menu: "show" brings the main window forward,
// "quit" ends the program.
#include <filesystem>
#include <functional>

#include "app/menu_bar.hpp"
#include "core/error.hpp"

namespace nimbrel::shell {

// Builds the tray item and keeps it for the life of the process. The icon (the default
// window icon) is written into `icon_dir` for the indicator service. Main thread only.
Result<void> install_tray(const menu_bar::TrayLabels& labels, const std::filesystem::path& icon_dir,
                          std::function<void()> show, std::function<void()> quit);

}  // namespace nimbrel::shell
