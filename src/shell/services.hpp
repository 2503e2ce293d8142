#pragma once
// The shell's own service commands that the page calls by key ("plugin:opener|open_url"),
// checked against the page capability before they run.
//
// The page calls these with `postMessage({cmd: "plugin:SERVICE|COMMAND", args})`, like the
// commands; a key the page may not use is refused with "Command {key} not allowed by ACL", an
// unknown name with "Command {name} not found". Those the page uses:
// - "plugin:app|version" {}: the version text, e.g. "0.3.3".
// - "plugin:opener|open_url" {"url"}: null; only mailto:, tel:, http: and https: addresses, else
//   the failure "Not allowed to open url {url}".
// - "plugin:clipboard-manager|write_text" {"text"}: null (plain text only).
// - "plugin:process|restart" {}: does not return; the process restarts.
// - "plugin:window|start_dragging" {}: null; starts moving the window with the pointer (from a
//   mouse-down in a drag strip).
// - "plugin:window|internal_toggle_maximize" {}: null; maximises or restores the window (a double
//   click on a drag strip).
// - "plugin:updater|check" {}: null when there is no newer version, else {"rid": int, "version",
//   "current_version", "date" or null, "body" or null}; the shell keeps the found update under
//   "rid". A build without an update feed fails with a plain text, and the page shows its own
//   "couldn't check" text.
// - "plugin:updater|download_and_install" {"rid"}: null once installed; meanwhile the event
//   "updater:progress" carries {"rid", "kind": "started", "content_length": int or null}, then
//   {"rid", "kind": "progress", "chunk_length": int} per chunk, then {"rid", "kind": "finished"}.
// - "plugin:resources|close" {"rid"}: null; forgets a found update.
#include <atomic>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/app_id.hpp"
#include "core/error.hpp"
#include "shell/autostart.hpp"
#include "updater/updater.hpp"

namespace nimbrel::shell {

// The window-system side the services act on (the GTK shell; tests use a double).
// Called on the main thread.
class ServiceHost {
 public:
  virtual ~ServiceHost() = default;
  virtual Result<void> open_url(const std::string& url) = 0;
  virtual Result<void> reveal_path(const std::filesystem::path& path) = 0;
  virtual Result<void> write_clipboard_text(const std::string& text) = 0;
  // Replaces the process with a fresh start of the program (after the reply has gone out).
  virtual void restart() = 0;
  virtual void start_dragging() = 0;
  virtual void toggle_maximize() = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  // A close request, handled like the window's close button.
  virtual void close_window() = 0;
  // The main window's state: "maximized", "minimized", "visible", "focused" (booleans),
  // "inner_size"/"outer_size" ({width, height}), "inner_position"/"outer_position" ({x, y}),
  // "scale_factor".
  virtual nlohmann::json window_info() = 0;
  // Broadcasts an event to the page (from any thread).
  virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
};

struct AppInfo {
  std::string name = "Nimbrel";
  std::string identifier = kAppId;
  std::string version;
  std::string shell_version;
};

// A service command's answer: its JSON result, or the failure text.
using ServiceAnswer = std::expected<nlohmann::json, std::string>;

// The service commands, one table row each ("SERVICE|COMMAND" and its function, services.cpp).
// Without an updater, the updater's commands answer "not available".
class Services {
 public:
  Services(ServiceHost& host, AppInfo info, Autostart autostart, updater::Updater* updater = nullptr)
      : host_(host), info_(std::move(info)), autostart_(std::move(autostart)), updater_(updater) {}

  // Runs a service command for the page, once its key is granted. Commands for which
  // `blocks` holds wait on the network; the shell runs them off the main thread.
  ServiceAnswer call(std::string_view key, const nlohmann::json& args);

  // Whether the command waits on the network or the disk for long (the update check and
  // install): it must not run on the main thread.
  static bool blocks(std::string_view key);

 private:
  ServiceHost& host_;
  AppInfo info_;
  Autostart autostart_;
  updater::Updater* updater_;
  std::atomic<long> next_listener_{1};
};

}  // namespace nimbrel::shell
