/*
 * Hands paths and URLs to the desktop through GIO and turns its errors into failed results. Paths
 * become file URIs first; show_in_file_manager asks the file manager over D-Bus and falls back to
 * launch_path on the parent folder.
 */
#include "shell/opener.hpp"

#include <gio/gio.h>

namespace nimbrel::shell {

namespace fs = std::filesystem;

namespace {

// Takes over the error and frees it, so callers must not use it afterwards.
std::string gerror_text(GError* err) {
  std::string text = err ? err->message : "unknown error";
  if (err) g_error_free(err);
  return text;
}

}  // namespace

Result<void> launch_path(const fs::path& path) {
  GError* err = nullptr;
  // The path is made absolute because g_filename_to_uri refuses relative ones.
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &err);
  if (!uri) return fail(gerror_text(err));
  bool ok = g_app_info_launch_default_for_uri(uri, nullptr, &err);
  g_free(uri);
  if (!ok) return fail(gerror_text(err));
  return {};
}

Result<void> launch_uri(const std::string& url) {
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &err)) return fail(gerror_text(err));
  return {};
}

Result<void> show_in_file_manager(const fs::path& path) {
  GError* err = nullptr;
  gchar* uri = g_filename_to_uri(fs::absolute(path).c_str(), nullptr, &err);
  if (!uri) return fail(gerror_text(err));
  // The file manager's D-Bus interface selects the file; without it the folder is opened.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool shown = false;
  if (bus) {
    const gchar* uris[] = {uri, nullptr};
    // Blocks the calling thread for up to 3000 ms. Its error is dropped, since a null reply
    // already leads to the fallback. The "^as" format needs the null that ends uris.
    GVariant* r = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
        "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
    if (r) {
      shown = true;
      g_variant_unref(r);
    }
    g_object_unref(bus);
  }
  g_free(uri);
  if (shown) return {};
  return launch_path(fs::absolute(path).parent_path());
}

}  // namespace nimbrel::shell
