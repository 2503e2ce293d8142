#pragma once
// The shell's inside, behind `Shell`'s face (shell/shell.hpp): the GTK window, the web view and
// the page's files, the bridge between page and commands, and the host of the shell's services.
// Its parts live a file per job: shell_window.cpp (start-up and the window), shell_view.cpp (the
// web view and what it may load), shell_bridge.cpp (the page's messages and events),
// shell_host.cpp (what the services ask of the shell); shell.cpp holds the face.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <format>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/window_state.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "shell/assets.hpp"
#include "shell/autostart.hpp"
#include "shell/services.hpp"
#include "shell/shell.hpp"

namespace nimbrel::shell {

struct Shell::Impl final : ServiceHost {
  Shell& self;
  ShellConfig config;
  AssetTable assets;
  updater::Updater updater;
  Services services;
  // The service commands that wait on the network (the update check and install).
  TaskPool blocking{0};
  CommandHandler* handler = nullptr;
  std::function<void(Shell&)> setup_hook;
  std::function<void()> exit_hook;
  std::vector<std::string> argv;
  GtkApplication* app = nullptr;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  window_state::State normal{1100, 720, std::nullopt, std::nullopt, false};
  bool maximized = false;
  Impl(Shell& s, ShellConfig c)
      : self(s),
        config(std::move(c)),
        assets(config.page),
        updater(config.updater),
        services(*this,
                 AppInfo{.version = config.version,
                         .shell_version = std::format("WebKitGTK {}.{}.{}", webkit_get_major_version(),
                                                      webkit_get_minor_version(),
                                                      webkit_get_micro_version())},
                 Autostart::for_current_user(config.app_dir), &updater) {}

  std::filesystem::path state_file() const { return config.app_dir / window_state::kFileName; }

  // ---- start-up -------------------------------------------------------------------------

  void on_startup();
  void set_default_icon();
  void create_window();
  // The monitors' work areas, the primary monitor's first.
  static std::vector<window_state::Rect> work_areas();
  WebKitWebView* create_view();

  // ---- the page's files ---------------------------------------------------------------------

  void serve(WebKitURISchemeRequest* request);
  // Only the app's own pages load in the window; links elsewhere go to the opener.
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type);
  bool page_is_own() const;

  // ---- the bridge -----------------------------------------------------------------------------

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void emit_now(const std::string& event, const nlohmann::json& payload);

  // ---- window handling --------------------------------------------------------------------

  void remember_geometry();
  // A close request of the main window saves its state and hides it.
  void on_close_request();
  void show_main();
  void quit_now(std::string_view how = "from the tray");

  // ---- ServiceHost ------------------------------------------------------------------------------

  Result<void> open_url(const std::string& url) override;
  Result<void> reveal_path(const std::filesystem::path& path) override;
  Result<void> write_clipboard_text(const std::string& text) override;
  void restart() override;
  void start_dragging() override;
  void toggle_maximize() override;
  void show_window() override;
  void hide_window() override;
  void close_window() override;
  nlohmann::json window_info() override;
  void emit(const std::string& event, const nlohmann::json& payload) override;
};

// The shell's logger.
inline auto shell_logger() { return log::get("nimbrel::shell"); }

}  // namespace nimbrel::shell
