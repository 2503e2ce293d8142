#pragma once
// The desktop shell on GTK 3 and WebKitGTK: the registered GtkApplication (shell/instance.hpp;
// a second start forwards to the running one), the "main" window showing the compiled-in page
// under the secure scheme "nimbrel-app", the bridge between the page and the back end, the
// tray item and the shell's own services.
//
// Threads: everything GTK runs on the main thread. The AppHandle operations may be called
// from any thread; they hand their work to the main loop (and pick_directory waits for it).
// The update check and install run on a task pool of the shell's own; their answers and
// progress events go back through the main loop.
//
// Bridge: script message handler with reply "nimbrel" (contract under "Page ↔ shell bridge" above).
// Requests arrive on the main thread; `plugin:` keys go to `shell::Services` (ACL in
// `shell/acl.cpp`, opener scope mailto/tel/http/https), everything else to the `CommandHandler`.
// The `Responder` may be called from any thread: the answer is marshalled to the main loop
// (`g_main_context_invoke`); an unanswered request is rejected "no answer". `emit` from any thread
// evaluates `window.__nimbrel_event(...)` on the main loop. Navigation away from
// `nimbrel-app://localhost/` is refused; user-clicked links inside the opener scope go to the
// default browser.
//
// `pick_directory` posts a `GtkFileChooserNative` to the main loop and waits on a future (it
// refuses to run on the main thread). `open_url`/`open_path` use the default handlers;
// `reveal_path` asks org.freedesktop.FileManager1, else opens the folder.
//
// `WEBKIT_DISABLE_DMABUF_RENDERER=1` is set unless the user set it: the DMA-BUF renderer draws
// nothing on X servers without DRI3 (Xvfb).
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "core/command_handler.hpp"
#include "core/embedded.hpp"
#include "core/error.hpp"
#include "shell/instance.hpp"
#include "updater/updater.hpp"

namespace nimbrel::shell {

inline constexpr const char* kScheme = "nimbrel-app";
inline constexpr const char* kPageOrigin = "nimbrel-app://localhost";
inline constexpr const char* kMainWindow = "main";

struct ShellConfig {
  std::filesystem::path app_dir;  // window state, the page's storage, the tray icon
  EmbeddedDir page;               // Brotli-compressed page files
  std::string version;            // the application version the page reads
  // The self-updater's feed, key and folders (no feed: the updater answers that this build has
  // no updates).
  updater::UpdaterSettings updater;
  // Test builds only: a script run in the page after each load, beside the page's own.
  std::string page_probe;
};

class Shell final : public AppHandle {
 public:
  explicit Shell(ShellConfig config);
  ~Shell() override;
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // The handler of the page's application commands; set before run. Without one every
  // application command is answered "Command {} not found".
  void set_command_handler(CommandHandler* handler);

  // Called once on the main thread when the event loop starts, after the main window, the
  // tray item and the window handlers exist. Must not block.
  void set_setup_hook(std::function<void(Shell&)> hook);

  // Called on the main thread just before the program ends from the tray's Quit or on SIGTERM,
  // SIGINT or SIGHUP (routed to the same path), or replaces itself for a restart (none returns
  // through the event loop, so nothing else runs after). Must not block for long.
  void set_exit_hook(std::function<void()> hook);

  // Runs the event loop of the registered first instance (its display open) until Quit: the
  // window, the tray item, the window handlers, then the setup hook. Later starts reach it
  // through their command line or a link's activation, and it brings its window forward.
  // Returns the exit status.
  int run(Instance instance);

  // AppHandle
  void emit(const std::string& event, const nlohmann::json& payload) override;
  Result<std::optional<std::filesystem::path>> pick_directory() override;
  Result<void> open_url(const std::string& url) override;
  Result<void> open_path(const std::filesystem::path& path) override;
  Result<void> reveal_path(const std::filesystem::path& path) override;
  void show_main_window() override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimbrel::shell
