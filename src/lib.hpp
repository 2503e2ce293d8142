#pragma once
// Start-up and wiring of the whole application.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app_handle.hpp"
#include "command_handler.hpp"
#include "embedded.hpp"
#include "error.hpp"

namespace nimbrel {

struct AppState;

// The folders the shared state is built on. One left empty is the user's own, created when
// missing: the application data folder, and the transcripts folder the settings name.
struct StateFolders {
  std::optional<std::filesystem::path> app_dir;
  std::optional<std::filesystem::path> transcripts_dir;
};

// Builds the state every command shares: the application data folder, the settings loaded from
// it and the store on the transcripts folder. A failure's chain starts with the step that
// failed: "create app data directory", "load config" or "create transcripts directory".
Result<std::shared_ptr<AppState>> build_state(StateFolders folders = {});

// What a start can change beyond the product (test builds of the page use it).
struct RunOptions {
  // The page files (Brotli-compressed); the product page when not set.
  std::optional<EmbeddedDir> page;
  // Wraps the handler of the page's commands (`inner` is nullptr until the dispatcher exists).
  std::function<std::unique_ptr<CommandHandler>(CommandHandler* inner, AppHandle& app)> wrap_handler;
};

// Runs the application; returns the process exit status (101 for a fatal start-up failure).
int run(int argc, char** argv);
int run(int argc, char** argv, RunOptions options);

}  // namespace nimbrel
