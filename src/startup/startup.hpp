#pragma once
// Start-up and wiring of the whole application.
//
// Start-up (`run`, `startup/startup.cpp`, main thread): logging, the `Instance` (a second start on
// the same session bus hands over and ends there), the application data folder and its lock
// (`app/data_folder_lock.hpp`: a start that finds another program holding it prints which one and
// ends with status 0, before any setting is read or file touched), `build_state`
// (`app/app_state.cpp`: `paths::ensure_app_dir`, `Config::load`, `paths::ensure_transcripts_dir`,
// the transcripts folder's lock, taken before any file in it is touched and kept by the store
// (a share of the data folder's own when the transcripts folder is the data folder; the store
// keeps a share of the data folder's lock too, for a move onto it),
// `Store::create`, `AppState`; `nimbrel-invoke` builds its state with it too, without the lock), `agents::attach`,
// `paths::cleanup_wavs`, the display check, the shell, the `TaskPool` and the `Dispatcher` as the
// page's command handler; a fatal failure prints "MESSAGE: error chain" and returns 101 (a
// failure to take a lock too: "lock the data folder: ...", "lock the transcripts folder: ..."). The setup
// hook starts the MCP server from the settings loaded at start. `RunOptions` lets the test build
// (`tests/shell/bridge_app.cpp`) swap in a test page and wrap the command handler. The setup hook
// (after window and tray exist) is where the long-running parts start.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_handle.hpp"
#include "core/command_handler.hpp"
#include "core/embedded.hpp"
#include "core/error.hpp"

namespace nimbrel {

// What a start can change beyond the product (test builds of the page use it).
struct RunOptions {
  // The page files (Brotli-compressed); the product page when not set.
  std::optional<EmbeddedDir> page;
  // A script run in the page after each load (tests that look into the product page).
  std::string page_probe;
  // Wraps the handler of the page's commands (`inner` is nullptr until the dispatcher exists).
  std::function<std::unique_ptr<CommandHandler>(CommandHandler* inner, AppHandle& app)> wrap_handler;
};

// Runs the application; returns the process exit status (101 for a fatal start-up failure).
int run(int argc, char** argv);
int run(int argc, char** argv, RunOptions options);

}  // namespace nimbrel
