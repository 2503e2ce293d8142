// What the shell's services ask of the shell (ServiceHost): links, folders, the clipboard, the
// restart and the window.
#include <unistd.h>

#include "shell/main_loop.hpp"
#include "shell/opener.hpp"
#include "shell/restart.hpp"
#include "shell/shell_impl.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;
using nlohmann::json;

Result<void> Shell::Impl::open_url(const std::string& url) {
  return run_on_main<Result<void>>([&] { return launch_uri(url); });
}

Result<void> Shell::Impl::reveal_path(const fs::path& path) {
  return run_on_main<Result<void>>([&] { return show_in_file_manager(path); });
}

Result<void> Shell::Impl::write_clipboard_text(const std::string& text) {
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                         static_cast<gint>(text.size()));
  gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  return {};
}

void Shell::Impl::restart() {
  // After the reply has gone out, the process becomes a fresh start: through the launcher,
  // which starts an installed update, when it can run here (see restart.hpp).
  g_timeout_add(
      100,
      [](gpointer p) -> gboolean {
        auto* impl = static_cast<Impl*>(p);
        if (impl->exit_hook) impl->exit_hook();
        RestartTarget target = restart_target(impl->argv, impl->config.app_dir, impl->config.version);
        shell_logger()->info("restarting as {}", target.path);
        spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
        // Give up the application's bus name first, so the new image becomes the running
        // instance rather than forwarding to this one.
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl->app)))
          g_dbus_connection_close_sync(bus, nullptr, nullptr);
        // A failed execv ends the program as Quit does: what the exit hook ended (the agents, the
        // feed readers) and the bus name are gone, and cannot be had back here.
        exec_or_end(target);
      },
      this);
}

void Shell::Impl::start_dragging() {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  int x = 0, y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
}

void Shell::Impl::toggle_maximize() {
  if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
  else gtk_window_maximize(window);
}

void Shell::Impl::show_window() { show_main(); }

void Shell::Impl::hide_window() { gtk_widget_hide(GTK_WIDGET(window)); }

void Shell::Impl::close_window() { gtk_window_close(window); }

json Shell::Impl::window_info() {
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(window, &w, &h);
  gtk_window_get_position(window, &x, &y);
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(window));
  bool minimized = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
  int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return {{"maximized", gtk_window_is_maximized(window) != 0},
          {"minimized", minimized},
          {"visible", gtk_widget_get_visible(GTK_WIDGET(window)) != 0},
          {"focused", gtk_window_is_active(window) != 0},
          {"inner_size", {{"width", w * scale}, {"height", h * scale}}},
          {"outer_size", {{"width", w * scale}, {"height", h * scale}}},
          {"inner_position", {{"x", x * scale}, {"y", y * scale}}},
          {"outer_position", {{"x", x * scale}, {"y", y * scale}}},
          {"scale_factor", scale}};
}

void Shell::Impl::emit(const std::string& event, const json& payload) {
  if (on_main_thread()) emit_now(event, payload);
  else post_to_main([this, event, payload] { emit_now(event, payload); });
}

}  // namespace nimbrel::shell
