#pragma once
// The tray item ("main") with its two-entry menu: "show" brings the main window forward,
// "quit" ends the program.
//
// Tray: an ayatana indicator (icon written to `APP_DIR/icons/nimbrel-tray.png` by `replace_file`,
// so whatever stands at that name is replaced unopened), menu "show"/"quit" with labels from the
// embedded en.json (`menu_bar::tray_labels`: system language, then English, then the key).
// Indicators always open their menu on click; the middle click shows the window. Quit flushes the
// logs and ends the process with status 0 at once. SIGTERM, SIGINT and SIGHUP take the same path on
// the main loop (`g_unix_signal_add`), exit hook first.
#include <filesystem>
#include <functional>

#include "app/menu_bar.hpp"
#include "core/error.hpp"

namespace nimbrel::shell {

// Writes the tray's icon (the default window icon) as "nimbrel-tray.png" in `icon_dir`, which
// it creates, for the indicator service to read: through a temporary file renamed over the name
// (`replace_file`, mode 0644), so a FIFO, a socket or a link there is replaced by the icon without
// being opened. A folder there fails ("write tray icon: Is a directory (os error 21)").
Result<void> write_tray_icon(const std::filesystem::path& icon_dir);

// Builds the tray item and keeps it for the life of the process. The icon (the default
// window icon) is written into `icon_dir` for the indicator service. Main thread only.
Result<void> install_tray(const menu_bar::TrayLabels& labels, const std::filesystem::path& icon_dir,
                          std::function<void()> show, std::function<void()> quit);

}  // namespace nimbrel::shell
