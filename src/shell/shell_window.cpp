// The shell at start-up and its window: the icon, the tray, the saved size and place, hiding on
// close, quitting.
#include <cstdio>
#include <cstdlib>

#include "app/menu_bar.hpp"
#include "shell/main_loop.hpp"
#include "shell/shell_impl.hpp"
#include "shell/tray.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;
using nlohmann::json;

void Shell::Impl::on_startup() {
  set_default_icon();
  create_window();
  if (auto r = install_tray(menu_bar::tray_labels(), config.app_dir / "icons",
                            [this] { show_main(); }, [this] { quit_now(); });
      !r)
    shell_logger()->warn("tray install failed: {}", r.error().describe());
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Impl*>(p)->on_close_request();
                     return TRUE;
                   }),
                   this);
  // The application lives while hidden too; only Quit or the system ends it.
  g_application_hold(G_APPLICATION(app));
  if (setup_hook) setup_hook(self);
}

void Shell::Impl::set_default_icon() {
  GList* icons = nullptr;
  for (const auto& f : embedded::icons()) {
    GInputStream* in = g_memory_input_stream_new_from_data(f.bytes.data(), f.bytes.size(), nullptr);
    if (GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) icons = g_list_append(icons, pb);
    g_object_unref(in);
  }
  gtk_window_set_default_icon_list(icons);
  g_list_free_full(icons, g_object_unref);
}

void Shell::Impl::create_window() {
  window = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window, "Nimbrel");
  gtk_window_set_role(window, kMainWindow);
  GdkGeometry hints{};
  hints.min_width = 800;
  hints.min_height = 500;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_default_size(window, 1100, 720);
  if (auto saved = window_state::load(state_file(), kMainWindow)) {
    // Kept inside the monitor's work area: monitors change between runs.
    normal = window_state::fit(*saved, work_areas());
    gtk_window_set_default_size(window, std::max(normal.width, 800), std::max(normal.height, 500));
    if (normal.x) gtk_window_move(window, *normal.x, *normal.y);
    if (normal.maximized) gtk_window_maximize(window);
  }
  g_signal_connect(window, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                     static_cast<Impl*>(p)->remember_geometry();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "window-state-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* e, gpointer p) -> gboolean {
                     static_cast<Impl*>(p)->maximized =
                         (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                     return FALSE;
                   }),
                   this);

  view = create_view();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  webkit_web_view_load_uri(view, (std::string(kPageOrigin) + "/").c_str());
  gtk_widget_show_all(GTK_WIDGET(window));
  gtk_window_present(window);
}

// The monitors' work areas, the primary monitor's first.
std::vector<window_state::Rect> Shell::Impl::work_areas() {
  std::vector<window_state::Rect> areas;
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* primary = display ? gdk_display_get_primary_monitor(display) : nullptr;
  for (int i = 0; display && i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle r;
    gdk_monitor_get_workarea(monitor, &r);
    areas.insert(monitor == primary ? areas.begin() : areas.end(), {r.x, r.y, r.width, r.height});
  }
  return areas;
}

void Shell::Impl::remember_geometry() {
  if (!window || maximized || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
  int w = 0, h = 0, x = 0, y = 0;
  gtk_window_get_size(window, &w, &h);
  gtk_window_get_position(window, &x, &y);
  normal = {w, h, x, y, false};
}

// A close request of the main window saves its state and hides it.
void Shell::Impl::on_close_request() {
  remember_geometry();
  window_state::State s = normal;
  s.maximized = maximized;
  if (auto r = window_state::save(state_file(), kMainWindow, s); !r)
    shell_logger()->warn("could not save window state: {}", r.error().message());
  gtk_widget_hide(GTK_WIDGET(window));
}

void Shell::Impl::show_main() {
  if (!window) return;
  gtk_widget_show(GTK_WIDGET(window));
  gtk_window_deiconify(window);
  gtk_window_present(window);
}

void Shell::Impl::quit_now(std::string_view how) {
  shell_logger()->info("quit {}", how);
  if (exit_hook) exit_hook();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace nimbrel::shell
