#include "shell/services.hpp"

#include <format>

#include "shell/acl.hpp"

namespace nimbrel::shell {

using nlohmann::json;

namespace {

// A text argument; the failure names the key and the command as the page sent them.
std::expected<std::string, std::string> text_arg(const json& args, const char* key,
                                                 std::string_view command_key) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
    if (it != args.end() && !it->is_null())
      return std::unexpected(std::format("invalid args `{}` for command `{}`: expected a string",
                                         key, command_key));
  }
  return std::unexpected(std::format("invalid args `{}` for command `{}`: command {} missing "
                                     "required key {}",
                                     key, command_key, command_key, key));
}

std::expected<json, std::string> done(Result<void> r) {
  if (!r) return std::unexpected(r.error().message());
  return json(nullptr);
}

}  // namespace

std::expected<json, std::string> Services::call(std::string_view key, const json& args) {
  switch (acl::check(key)) {
    case acl::Access::Denied:
      return std::unexpected(std::format("Command {} not allowed by ACL", key));
    case acl::Access::Unknown:
      return std::unexpected(std::format("Command {} not found", key));
    case acl::Access::Granted:
      break;
  }
  return run(key, args);
}

std::expected<json, std::string> Services::run(std::string_view key, const json& args) {
  // A granted key always has both parts.
  auto [service, command] = *acl::split(key);
  if (service == "app") {
    if (command == "version") return info_.version;
    if (command == "name") return info_.name;
    if (command == "identifier") return info_.identifier;
    if (command == "shell_version") return info_.shell_version;
    if (command == "bundle_type") return json(nullptr);
    if (command == "supports_multiple_windows") return false;
    if (command == "register_listener" || command == "remove_listener") return json(nullptr);
  } else if (service == "autostart") {
    if (command == "enable") return done(autostart_.enable());
    if (command == "disable") return done(autostart_.disable());
    if (command == "is_enabled") return autostart_.is_enabled();
  } else if (service == "clipboard-manager") {
    if (command == "write_text") {
      auto text = text_arg(args, "text", key);
      if (!text) return std::unexpected(text.error());
      return done(host_.write_clipboard_text(*text));
    }
  } else if (service == "event") {
    // Every event reaches the page's own dispatcher; listening only hands out an id.
    if (command == "listen") return next_listener_++;
    if (command == "unlisten") return json(nullptr);
    if (command == "emit" || command == "emit_to") {
      auto event = text_arg(args, "event", key);
      if (!event) return std::unexpected(event.error());
      host_.emit(*event, args.is_object() ? args.value("payload", json(nullptr)) : json(nullptr));
      return json(nullptr);
    }
  } else if (service == "opener") {
    if (command == "open_url") {
      auto url = text_arg(args, "url", key);
      if (!url) return std::unexpected(url.error());
      if (!acl::opener_allows(*url)) return std::unexpected(std::format("Not allowed to open url {}", *url));
      return done(host_.open_url(*url));
    }
    if (command == "reveal_item_in_dir") {
      if (args.is_object() && args.contains("paths") && args["paths"].is_array()) {
        for (const auto& p : args["paths"]) {
          if (!p.is_string())
            return std::unexpected(std::format("invalid args `paths` for command `{}`", key));
          if (auto r = host_.reveal_path(p.get<std::string>()); !r)
            return std::unexpected(r.error().message());
        }
        return json(nullptr);
      }
      auto path = text_arg(args, "path", key);
      if (!path) return std::unexpected(path.error());
      return done(host_.reveal_path(*path));
    }
  } else if (service == "process") {
    if (command == "restart") {
      host_.restart();
      return json(nullptr);
    }
  } else if (service == "resources") {
    if (command == "close") return json(nullptr);
  } else if (service == "window") {
    if (command == "start_dragging") return host_.start_dragging(), json(nullptr);
    if (command == "internal_toggle_maximize") return host_.toggle_maximize(), json(nullptr);
    if (command == "show") return host_.show_window(), json(nullptr);
    if (command == "hide") return host_.hide_window(), json(nullptr);
    if (command == "close") return host_.close_window(), json(nullptr);
    if (command == "title") return std::string("Nimbrel");
    if (command == "theme") return std::string("light");
    if (command == "get_all_windows") return json::array({"main"});
    if (command == "is_fullscreen" || command == "is_always_on_top") return false;
    if (command == "is_closable" || command == "is_decorated" || command == "is_enabled" ||
        command == "is_maximizable" || command == "is_minimizable" || command == "is_resizable")
      return true;
    json info = host_.window_info();
    static constexpr std::pair<std::string_view, const char*> kQueries[] = {
        {"is_maximized", "maximized"},   {"is_minimized", "minimized"},
        {"is_visible", "visible"},       {"is_focused", "focused"},
        {"inner_size", "inner_size"},    {"outer_size", "outer_size"},
        {"inner_position", "inner_position"}, {"outer_position", "outer_position"},
        {"scale_factor", "scale_factor"},
    };
    for (auto [name, field] : kQueries)
      if (command == name) return info.value(field, json(nullptr));
  }
  // Granted, but this shell has nothing behind it (the updater among them).
  return std::unexpected(std::string("not available"));
}

}  // namespace nimbrel::shell
