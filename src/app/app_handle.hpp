#pragma once
// What the back end needs of the desktop shell. The shell implements it; tests use a double.
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nimbrel {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Broadcasts an event with its JSON payload to the page. Callable from any thread.
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;

  // Shows the folder picker and blocks until the user chooses (a path) or cancels (none).
  // Must not be called on the main thread: the dialog runs there.
  virtual Result<std::optional<std::filesystem::path>> pick_directory() = 0;

  // The opener: a URL in the default browser, a file with its default application, a file
  // shown in the file manager.
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> open_path(const std::filesystem::path& path) = 0;
  virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;

  // Shows, un-minimises and focuses the main window.
  virtual void show_main_window() = 0;
};

}  // namespace nimbrel
