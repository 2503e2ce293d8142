#include "shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <string_view>

#include "core/app_id.hpp"
#include "core/embedded.hpp"
#include "core/file_write.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

struct TrayActions {
  std::function<void()> show;
  std::function<void()> quit;
};

}  // namespace

Result<void> write_tray_icon(const fs::path& dir) {
  auto icons = embedded::icons();
  auto it = std::ranges::find(icons, std::string_view("/32x32.png"), &EmbeddedFile::path);
  if (it == icons.end()) return fail("no default window icon");
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec).context("create icon folder"));
  // Through a temporary file renamed over the name, as the program's other files: whatever
  // stands at the name (a FIFO, a socket, a link) is replaced without being opened.
  const std::string_view bytes(reinterpret_cast<const char*>(it->bytes.data()), it->bytes.size());
  return with_context(replace_file(dir / "nimbrel-tray.png", bytes, {.mode = 0644}), "write tray icon");
}

Result<void> install_tray(const menu_bar::TrayLabels& labels, const fs::path& icon_dir,
                          std::function<void()> show, std::function<void()> quit) {
  NIMBREL_TRY(write_tray_icon(icon_dir));
  auto* actions = new TrayActions{std::move(show), std::move(quit)};  // lives with the item

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show_item = gtk_menu_item_new_with_label(labels.show.c_str());
  GtkWidget* quit_item = gtk_menu_item_new_with_label(labels.quit.c_str());
  gtk_widget_set_name(show_item, "show");
  gtk_widget_set_name(quit_item, "quit");
  g_signal_connect(show_item, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer p) { static_cast<TrayActions*>(p)->show(); }),
                   actions);
  g_signal_connect(quit_item, "activate",
                   G_CALLBACK(+[](GtkMenuItem*, gpointer p) { static_cast<TrayActions*>(p)->quit(); }),
                   actions);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit_item);
  gtk_widget_show_all(menu);

  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  AppIndicator* indicator = app_indicator_new_with_path(
      kAppId, "nimbrel-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
      icon_dir.c_str());
  if (!indicator) return fail("could not create the tray item");
  app_indicator_set_title(indicator, "Nimbrel");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // Indicators open their menu on a click; the secondary activation (middle click) shows the
  // window directly.
  app_indicator_set_secondary_activate_target(indicator, show_item);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  // The item lives for the rest of the process: its reference is kept on purpose.
  return {};
}

}  // namespace nimbrel::shell
