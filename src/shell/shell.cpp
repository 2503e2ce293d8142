// The shell's face: running the application, events to the page, the folder picker and links.
#include "shell/shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <format>
#include <future>
#include <mutex>

#include "shell/main_loop.hpp"
#include "shell/opener.hpp"
#include "shell/shell_impl.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A second start's command line for the log: its arguments after the program's name and the
// platform data it came with (the desktop's start-up id and activation token among them).
std::string describe_command_line(GApplicationCommandLine* cl) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cl, &argc);
  std::string out = "arguments [";
  for (int i = 1; i < argc; ++i) {
    gchar* quoted = g_shell_quote(argv[i]);
    out += i > 1 ? " " : "";
    out += quoted;
    g_free(quoted);
  }
  g_strfreev(argv);
  out += "], platform data ";
  if (GVariant* data = g_application_command_line_get_platform_data(cl)) {
    gchar* text = g_variant_print(data, TRUE);
    out += text;
    g_free(text);
    g_variant_unref(data);
  }
  return out;
}

}  // namespace

Shell::Shell(ShellConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {}
Shell::~Shell() = default;

void Shell::set_command_handler(CommandHandler* handler) { impl_->handler = handler; }
void Shell::set_setup_hook(std::function<void(Shell&)> hook) { impl_->setup_hook = std::move(hook); }

void Shell::set_exit_hook(std::function<void()> hook) { impl_->exit_hook = std::move(hook); }

int Shell::run(Instance instance) {
  impl_->argv = instance.args();
  // The system's requests to end (logout and `systemctl --user stop` send SIGTERM, a terminal
  // SIGINT or SIGHUP) take the tray's Quit path on the main loop, so the exit hook runs first:
  // the agents, each in a session of its own, would outlive the program otherwise.
  struct Route {
    Impl* impl;
    const char* how;
  };
  const std::pair<int, const char*> routes[] = {{SIGTERM, "on SIGTERM"}, {SIGINT, "on SIGINT"}, {SIGHUP, "on SIGHUP"}};
  for (auto [signal, how] : routes)
    g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signal,
        +[](gpointer p) -> gboolean {
          auto* route = static_cast<Route*>(p);
          route->impl->quit_now(route->how);
          return G_SOURCE_REMOVE;
        },
        new Route{impl_.get(), how}, +[](gpointer p) { delete static_cast<Route*>(p); });
  // The DMA-BUF renderer draws nothing on X servers without DRI3 (Xvfb, some remote
  // displays); the shared-memory path works everywhere. The user's own choice wins.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  impl_->app = GTK_APPLICATION(instance.app());
  // Every start after the first reaches the running instance here and only brings its window
  // forward; the arguments are not read.
  g_signal_connect(impl_->app, "command-line",
                   G_CALLBACK(+[](GApplication*, GApplicationCommandLine* cl, gpointer p) -> int {
                     if (g_application_command_line_get_is_remote(cl)) {
                       shell_logger()->info("brought forward by a second start ({})", describe_command_line(cl));
                       static_cast<Impl*>(p)->show_main();
                     }
                     return 0;
                   }),
                   impl_.get());
  // A "nimbrel:" link opened by the desktop (org.freedesktop.Application.Open): the same.
  g_signal_connect(impl_->app, "open",
                   G_CALLBACK(+[](GApplication*, GFile**, gint, gchar*, gpointer p) {
                     shell_logger()->info("brought forward by a link");
                     static_cast<Impl*>(p)->show_main();
                   }),
                   impl_.get());
  g_signal_connect(impl_->app, "activate",
                   G_CALLBACK(+[](GApplication*, gpointer p) { static_cast<Impl*>(p)->show_main(); }),
                   impl_.get());
  // Registration already started the application; the window and the setup hook follow now,
  // after start-up has built the state they use.
  impl_->on_startup();
  int status = instance.run();
  impl_->app = nullptr;
  return status;
}

void Shell::emit(const std::string& event, const json& payload) {
  post_to_main([impl = impl_.get(), event, payload] { impl->emit_now(event, payload); });
}

Result<std::optional<fs::path>> Shell::pick_directory() {
  using Picked = Result<std::optional<fs::path>>;
  if (on_main_thread()) return fail("the folder picker cannot be awaited on the main thread");
  auto promise = std::make_shared<std::promise<Picked>>();
  auto future = promise->get_future();
  post_to_main([impl = impl_.get(), promise] {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Choose a folder", impl->window, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Choose", "_Cancel");
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    auto* holder = new std::shared_ptr<std::promise<Picked>>(promise);
    g_signal_connect_data(
        dialog, "response",
        G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
          auto& pr = *static_cast<std::shared_ptr<std::promise<Picked>>*>(p);
          std::optional<fs::path> chosen;
          if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
              chosen = fs::path(name);
              g_free(name);
            }
          }
          pr->set_value(chosen);
          g_object_unref(d);
        }),
        holder, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<std::promise<Picked>>*>(p); },
        G_CONNECT_DEFAULT);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
  });
  return future.get();
}

Result<void> Shell::open_url(const std::string& url) { return impl_->open_url(url); }

Result<void> Shell::open_path(const fs::path& path) {
  return run_on_main<Result<void>>([&] { return launch_path(path); });
}

Result<void> Shell::reveal_path(const fs::path& path) { return impl_->reveal_path(path); }

void Shell::show_main_window() {
  post_to_main([impl = impl_.get()] { impl->show_main(); });
}

}  // namespace nimbrel::shell
