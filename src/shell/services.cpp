#include "shell/services.hpp"

#include <cstdint>
#include <format>
#include <functional>
#include <vector>

#include "core/events.hpp"
#include "shell/acl.hpp"

namespace nimbrel::shell {

using nlohmann::json;

namespace {

// What a service command is handed: the shell's side, the services' own state and the request.
struct Call {
  ServiceHost& host;
  const AppInfo& info;
  Autostart& autostart;
  updater::Updater* updater;
  std::atomic<long>& next_listener;
  std::string_view key;  // as the page sent it, for failure texts
  const json& args;
};

// One service command: "SERVICE|COMMAND" split in its parts, and what it does.
struct ServiceRow {
  std::string_view service;
  std::string_view command;
  std::function<ServiceAnswer(Call&)> run;
};

// A text argument; the failure names the key and the command as the page sent them.
std::expected<std::string, std::string> text_arg(const Call& c, const char* key) {
  if (c.args.is_object()) {
    auto it = c.args.find(key);
    if (it != c.args.end() && it->is_string()) return it->get<std::string>();
    if (it != c.args.end() && !it->is_null())
      return std::unexpected(std::format("invalid args `{}` for command `{}`: expected a string",
                                         key, c.key));
  }
  return std::unexpected(std::format("invalid args `{}` for command `{}`: command {} missing "
                                     "required key {}",
                                     key, c.key, c.key, key));
}

ServiceAnswer done(Result<void> r) {
  if (!r) return std::unexpected(r.error().message());
  return json(nullptr);
}

// A command that only answers `value`.
std::function<ServiceAnswer(Call&)> answers(json value) {
  return [value = std::move(value)](Call&) -> ServiceAnswer { return value; };
}

// A window query answered from the window's state.
std::function<ServiceAnswer(Call&)> window_field(const char* field) {
  return [field](Call& c) -> ServiceAnswer { return c.host.window_info().value(field, json(nullptr)); };
}

// An action of the host, answering null.
std::function<ServiceAnswer(Call&)> host_action(void (ServiceHost::*action)()) {
  return [action](Call& c) -> ServiceAnswer {
    (c.host.*action)();
    return json(nullptr);
  };
}

ServiceAnswer write_text(Call& c) {
  auto text = text_arg(c, "text");
  if (!text) return std::unexpected(text.error());
  return done(c.host.write_clipboard_text(*text));
}

// Every event reaches the page's own dispatcher; emitting hands it over with its payload.
ServiceAnswer emit(Call& c) {
  auto event = text_arg(c, "event");
  if (!event) return std::unexpected(event.error());
  c.host.emit(*event, c.args.is_object() ? c.args.value("payload", json(nullptr)) : json(nullptr));
  return json(nullptr);
}

ServiceAnswer open_url(Call& c) {
  auto url = text_arg(c, "url");
  if (!url) return std::unexpected(url.error());
  if (!acl::opener_allows(*url)) return std::unexpected(std::format("Not allowed to open url {}", *url));
  return done(c.host.open_url(*url));
}

// Either `paths` (every one shown) or one `path`.
ServiceAnswer reveal_item_in_dir(Call& c) {
  if (c.args.is_object() && c.args.contains("paths") && c.args["paths"].is_array()) {
    for (const auto& p : c.args["paths"]) {
      if (!p.is_string()) return std::unexpected(std::format("invalid args `paths` for command `{}`", c.key));
      if (auto r = c.host.reveal_path(p.get<std::string>()); !r) return std::unexpected(r.error().message());
    }
    return json(nullptr);
  }
  auto path = text_arg(c, "path");
  if (!path) return std::unexpected(path.error());
  return done(c.host.reveal_path(*path));
}

// The handle the page sends with an update command.
std::expected<std::int64_t, std::string> rid_arg(const Call& c) {
  if (c.args.is_object()) {
    auto it = c.args.find("rid");
    if (it != c.args.end() && it->is_number_integer()) return it->get<std::int64_t>();
  }
  return std::unexpected(std::format("invalid args `rid` for command `{}`: expected an integer", c.key));
}

// "updater|check": null, or {rid, version, current_version, date, body}; an update installed
// earlier that waits for the restart comes with "installed": true and no handle.
ServiceAnswer check_update(Call& c) {
  if (!c.updater) return std::unexpected(std::string("not available"));
  auto found = c.updater->check();
  if (!found) return std::unexpected(found.error().message());
  if (!*found) return json(nullptr);
  const auto& u = **found;
  json reply = {{"rid", u.installed ? json(nullptr) : json(u.rid)},
                {"version", u.version},
                {"current_version", u.current_version},
                {"date", u.date ? json(*u.date) : json(nullptr)},
                {"body", u.notes}};
  if (u.installed) reply["installed"] = true;
  return reply;
}

// "updater|download_and_install": reports "updater:progress" {rid, kind, content_length |
// chunk_length} while it runs.
ServiceAnswer download_and_install(Call& c) {
  if (!c.updater) return std::unexpected(std::string("not available"));
  auto rid = rid_arg(c);
  if (!rid) return std::unexpected(rid.error());
  ServiceHost& host = c.host;
  auto report = [&host, rid = *rid](const updater::DownloadEvent& e) {
    using Kind = updater::DownloadEvent::Kind;
    json payload = {{"rid", rid}};
    switch (e.kind) {
      case Kind::Started:
        payload["kind"] = "started";
        payload["content_length"] = e.content_length ? json(*e.content_length) : json(nullptr);
        break;
      case Kind::Progress:
        payload["kind"] = "progress";
        payload["chunk_length"] = e.chunk_length;
        break;
      case Kind::Finished:
        payload["kind"] = "finished";
        break;
    }
    host.emit(events::updater_progress, payload);
  };
  return done(c.updater->download_and_install(*rid, report));
}

// Releases a handle the page holds (the only handles are found updates).
ServiceAnswer close_resource(Call& c) {
  auto rid = rid_arg(c);
  if (!rid) return std::unexpected(rid.error());
  if (c.updater) c.updater->close(*rid);
  return json(nullptr);
}

const std::vector<ServiceRow>& service_table() {
  static const std::vector<ServiceRow> table = {
      {"app", "version", [](Call& c) -> ServiceAnswer { return c.info.version; }},
      {"app", "name", [](Call& c) -> ServiceAnswer { return c.info.name; }},
      {"app", "identifier", [](Call& c) -> ServiceAnswer { return c.info.identifier; }},
      {"app", "shell_version", [](Call& c) -> ServiceAnswer { return c.info.shell_version; }},
      {"app", "bundle_type", answers(nullptr)},
      {"app", "supports_multiple_windows", answers(false)},
      {"app", "register_listener", answers(nullptr)},
      {"app", "remove_listener", answers(nullptr)},

      {"autostart", "enable", [](Call& c) { return done(c.autostart.enable()); }},
      {"autostart", "disable", [](Call& c) { return done(c.autostart.disable()); }},
      {"autostart", "is_enabled", [](Call& c) -> ServiceAnswer { return c.autostart.is_enabled(); }},

      {"clipboard-manager", "write_text", write_text},

      // Every event reaches the page's own dispatcher; listening only hands out an id.
      {"event", "listen", [](Call& c) -> ServiceAnswer { return c.next_listener++; }},
      {"event", "unlisten", answers(nullptr)},
      {"event", "emit", emit},
      {"event", "emit_to", emit},

      {"opener", "open_url", open_url},
      {"opener", "reveal_item_in_dir", reveal_item_in_dir},

      {"process", "restart", host_action(&ServiceHost::restart)},

      {"resources", "close", close_resource},

      {"updater", "check", check_update},
      {"updater", "download_and_install", download_and_install},

      {"window", "start_dragging", host_action(&ServiceHost::start_dragging)},
      {"window", "internal_toggle_maximize", host_action(&ServiceHost::toggle_maximize)},
      {"window", "show", host_action(&ServiceHost::show_window)},
      {"window", "hide", host_action(&ServiceHost::hide_window)},
      {"window", "close", host_action(&ServiceHost::close_window)},
      {"window", "title", answers("Nimbrel")},
      {"window", "theme", answers("light")},
      {"window", "get_all_windows", answers(json::array({"main"}))},
      {"window", "is_fullscreen", answers(false)},
      {"window", "is_always_on_top", answers(false)},
      {"window", "is_closable", answers(true)},
      {"window", "is_decorated", answers(true)},
      {"window", "is_enabled", answers(true)},
      {"window", "is_maximizable", answers(true)},
      {"window", "is_minimizable", answers(true)},
      {"window", "is_resizable", answers(true)},
      {"window", "is_maximized", window_field("maximized")},
      {"window", "is_minimized", window_field("minimized")},
      {"window", "is_visible", window_field("visible")},
      {"window", "is_focused", window_field("focused")},
      {"window", "inner_size", window_field("inner_size")},
      {"window", "outer_size", window_field("outer_size")},
      {"window", "inner_position", window_field("inner_position")},
      {"window", "outer_position", window_field("outer_position")},
      {"window", "scale_factor", window_field("scale_factor")},
  };
  return table;
}

}  // namespace

ServiceAnswer Services::call(std::string_view key, const json& args) {
  switch (acl::check(key)) {
    case acl::Access::Denied:
      return std::unexpected(std::format("Command {} not allowed by ACL", key));
    case acl::Access::Unknown:
      return std::unexpected(std::format("Command {} not found", key));
    case acl::Access::Granted:
      break;
  }
  // A granted key always has both parts.
  auto [service, command] = *acl::split(key);
  for (const auto& row : service_table()) {
    if (row.service != service || row.command != command) continue;
    Call call{host_, info_, autostart_, updater_, next_listener_, key, args};
    return row.run(call);
  }
  // Granted, but this shell has nothing behind it (the updater among them).
  return std::unexpected(std::string("not available"));
}

bool Services::blocks(std::string_view key) {
  return key == "plugin:updater|check" || key == "plugin:updater|download_and_install";
}

}  // namespace nimbrel::shell
