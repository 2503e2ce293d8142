/*
 * Decides which service commands the page may run and which URLs may be opened. A command key is
 * cut into service and command, which are then looked up in a constant table; a name found in
 * neither of a service's lists comes out as unknown, not as denied. URLs go through a separate
 * pattern test that the key lookup does not call, so a grant for a command says nothing about its
 * arguments. Nothing here changes after initialisation.
 */
#include "shell/acl.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>

namespace nimbrel::shell::acl {
namespace {

// The lists only point at their elements. Those arrays live as long as the table because its
// entries are initialised in place at namespace scope; a list assigned later from a braced
// temporary would be left dangling.
struct Service {
  std::string_view name;
  std::initializer_list<std::string_view> granted;
  // Commands of the service that exist but that the page may not run.
  std::initializer_list<std::string_view> denied;
};

// The page capability: every grant is for the "main" window and the page's own origin.
const Service kServices[] = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"},
     {"app_hide", "app_show", "set_app_theme", "set_dock_visibility", "default_window_icon",
      "fetch_data_store_identifiers", "remove_data_store"}},
    {"autostart", {"disable", "enable", "is_enabled"}, {}},
    {"clipboard-manager",
     {"write_text"},
     {"read_text", "read_image", "clear", "write_html", "write_image"}},
    {"dialog", {"message", "open", "save"}, {}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
    {"menu",
     {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items", "new",
      "popup", "prepend", "remove", "remove_at", "set_accelerator", "set_as_app_menu",
      "set_as_help_menu_for_nsapp", "set_as_window_menu", "set_as_windows_menu_for_nsapp",
      "set_checked", "set_enabled", "set_icon", "set_text", "text"},
     {}},
    {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"},
     {}},
    {"process", {"restart"}, {"exit"}},
    {"resources", {"close"}, {}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click",
      "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
     {}},
    {"updater", {"check", "download", "download_and_install", "install"}, {}},
    {"webview",
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
     {"create_webview", "create_webview_window", "webview_close", "webview_show",
      "webview_hide", "set_webview_position", "set_webview_size", "set_webview_focus",
      "reparent", "set_webview_zoom", "print", "set_webview_background_color",
      "set_webview_auto_resize", "clear_all_browsing_data"}},
    {"window",
     {"activity_name", "available_monitors", "close", "current_monitor", "cursor_position",
      "get_all_windows", "hide", "inner_position", "inner_size", "internal_toggle_maximize",
      "is_always_on_top", "is_closable", "is_decorated", "is_enabled", "is_focused",
      "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
      "is_resizable", "is_visible", "monitor_from_point", "outer_position", "outer_size",
      "primary_monitor", "scale_factor", "scene_identifier", "show", "start_dragging", "theme",
      "title"},
     {"create", "destroy", "center", "minimize", "unminimize", "maximize", "unmaximize",
      "toggle_maximize", "start_resize_dragging", "request_user_attention", "set_title",
      "set_size", "set_min_size", "set_max_size", "set_size_constraints", "set_position",
      "set_focus", "set_focusable", "set_enabled", "set_icon", "set_overlay_icon", "set_theme",
      "set_title_bar_style", "set_decorations", "set_shadow", "set_effects",
      "set_background_color", "set_fullscreen", "set_simple_fullscreen", "set_resizable",
      "set_maximizable", "set_minimizable", "set_closable", "set_always_on_top",
      "set_always_on_bottom", "set_visible_on_all_workspaces", "set_content_protected",
      "set_skip_taskbar", "set_progress_bar", "set_badge_count", "set_badge_label",
      "set_cursor_grab", "set_cursor_icon", "set_cursor_position", "set_cursor_visible",
      "set_ignore_cursor_events"}},
    // Deep links and window state act only from the back end: the page has no command at all.
    {"deep-link", {}, {"register", "unregister", "is_registered", "get_current"}},
    {"window-state", {}, {"save_window_state", "restore_state", "filename"}},
};

// Compares whole names, case included. An empty list contains nothing, which is how a service with
// no grants refuses everything.
bool contains(std::initializer_list<std::string_view> list, std::string_view s) {
  return std::ranges::find(list, s) != list.end();
}

constexpr std::string_view kPrefix = "plugin:";

}  // namespace

// Looks at the prefix alone: a key without a bar passes here, yet `split` returns nothing for it.
bool is_service_key(std::string_view key) { return key.starts_with(kPrefix); }

// Both parts are views into the key's own characters, so the caller must keep that text alive
// while using them.
std::optional<ServiceCommand> split(std::string_view key) {
  if (!is_service_key(key)) return std::nullopt;
  key.remove_prefix(kPrefix.size());
  auto bar = key.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  // Cuts at the first bar: "plugin:event|listen" gives "event" and "listen", and a further bar
  // would stay in the command. Either part may be empty; `check` then finds no match and answers
  // Unknown.
  return ServiceCommand{key.substr(0, bar), key.substr(bar + 1)};
}

Access check(std::string_view key) {
  auto parts = split(key);
  if (!parts) return Access::Unknown;
  auto [service, command] = *parts;
  for (const auto& s : kServices) {
    if (s.name != service) continue;
    // Grants are looked at first, so a name entered in both lists would be granted.
    if (contains(s.granted, command)) return Access::Granted;
    if (contains(s.denied, command)) return Access::Denied;
    // The search ends at the first entry with this name; a second entry for the same service would
    // never be reached.
    return Access::Unknown;
  }
  return Access::Unknown;
}

// The pattern must cover the whole text, and only "*" is special, standing for any run of
// characters, even none.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with back-tracking to the last "*".
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so that a "*" in the pattern stays a wildcard even
    // where the text has a "*" too.
    if (p < pattern.size() && pattern[p] == '*') {
      // The star takes nothing at first; `mark` is where the text it has not taken begins.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one character more and retries what follows it. With "*ab" on
      // "aab", the "b" fails at the second "a", the star takes the first "a", and "ab" then
      // matches. Going back to an earlier star is never needed, since the last one can take up any
      // extra text.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so what remains of the pattern may only be stars, skipped above; "ab*"
  // matches "ab", but "abc" does not.
  return p == pattern.size();
}

bool opener_allows(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kScope = {"mailto:*", "tel:*", "http://*",
                                                             "https://*"};
  return std::ranges::any_of(kScope, [&](auto pattern) { return glob_match(pattern, url); });
}

}  // namespace nimbrel::shell::acl
