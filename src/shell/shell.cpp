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

#include "app/menu_bar.hpp"
#include "app/window_state.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"
#include "shell/acl.hpp"
#include "shell/assets.hpp"
#include "shell/autostart.hpp"
#include "shell/main_loop.hpp"
#include "shell/opener.hpp"
#include "shell/page_reply.hpp"
#include "shell/restart.hpp"
#include "shell/services.hpp"
#include "shell/tray.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

auto logger() { return log::get("nimbrel::shell"); }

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
                 Autostart::for_current_user(), &updater) {}

  fs::path state_file() const { return config.app_dir / window_state::kFileName; }

  // ---- start-up -------------------------------------------------------------------------

  void on_startup() {
    set_default_icon();
    create_window();
    if (auto r = install_tray(menu_bar::tray_labels(), config.app_dir / "icons",
                              [this] { show_main(); }, [this] { quit_now(); });
        !r)
      logger()->warn("tray install failed: {}", r.error().message());
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) -> gboolean {
                       static_cast<Impl*>(p)->on_close_request();
                       return TRUE;
                     }),
                     this);
    // The application lives while hidden too; only Quit or the system ends it.
    g_application_hold(G_APPLICATION(app));
    if (setup_hook) setup_hook(self);
  }

  void set_default_icon() {
    GList* icons = nullptr;
    for (const auto& f : embedded::icons()) {
      GInputStream* in = g_memory_input_stream_new_from_data(f.bytes.data(), f.bytes.size(), nullptr);
      if (GdkPixbuf* pb = gdk_pixbuf_new_from_stream(in, nullptr, nullptr)) icons = g_list_append(icons, pb);
      g_object_unref(in);
    }
    gtk_window_set_default_icon_list(icons);
    g_list_free_full(icons, g_object_unref);
  }

  void create_window() {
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
  static std::vector<window_state::Rect> work_areas() {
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

  WebKitWebView* create_view() {
    // The page's storage (local storage among it) persists in the application data folder.
    std::string data_dir = (config.app_dir / "webview").string();
    std::string cache_dir = (config.app_dir / "webview" / "cache").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(
        context, kScheme,
        [](WebKitURISchemeRequest* request, gpointer p) { static_cast<Impl*>(p)->serve(request); },
        this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    g_signal_connect(content, "script-message-with-reply-received::nimbrel",
                     G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value,
                                    WebKitScriptMessageReply* reply, gpointer p) -> gboolean {
                       static_cast<Impl*>(p)->on_message(value, reply);
                       return TRUE;
                     }),
                     this);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "nimbrel", nullptr);
    if (!config.page_probe.empty()) {
      WebKitUserScript* probe = webkit_user_script_new(
          config.page_probe.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END,
          nullptr, nullptr);
      webkit_user_content_manager_add_script(content, probe);
      webkit_user_script_unref(probe);
    }

    auto* v = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                           "user-content-manager", content, nullptr));
    g_object_unref(context);
    g_object_unref(content);

    WebKitSettings* settings = webkit_web_view_get_settings(v);
    webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, std::getenv("NIMBREL_DEVTOOLS") != nullptr);
    webkit_settings_set_enable_write_console_messages_to_stdout(
        settings, logger()->should_log(spdlog::level::debug));

    g_signal_connect(v, "decide-policy",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                                    gpointer p) -> gboolean {
                       return static_cast<Impl*>(p)->decide_policy(d, t);
                     }),
                     this);
    g_signal_connect(v, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* wv, WebKitWebProcessTerminationReason reason, gpointer) {
                       logger()->warn("page process ended ({}); reloading", static_cast<int>(reason));
                       webkit_web_view_reload(wv);
                     }),
                     nullptr);
    return v;
  }

  // ---- the page's files ---------------------------------------------------------------------

  void serve(WebKitURISchemeRequest* request) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto asset = assets.serve(path ? path : "/");
    if (!asset) {
      GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "/");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    auto* body = new std::string(std::move(asset->bytes));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer s) { delete static_cast<std::string*>(s); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  // Only the app's own pages load in the window; links elsewhere go to the opener.
  gboolean decide_policy(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool own = uri.starts_with(std::string(kPageOrigin) + "/") || uri == kPageOrigin ||
               uri == "about:blank" || uri == "about:srcdoc";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) return FALSE;
    webkit_policy_decision_ignore(decision);
    if (!own && acl::opener_allows(uri) && webkit_navigation_action_is_user_gesture(action)) {
      if (auto r = open_url(uri); !r) logger()->warn("could not open {}: {}", uri, r.error().message());
    } else if (!own) {
      logger()->warn("navigation to {} refused", uri);
    }
    return TRUE;
  }

  bool page_is_own() const {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && std::string_view(uri).starts_with(std::string(kPageOrigin) + "/");
  }

  // ---- the bridge -----------------------------------------------------------------------------

  void on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    auto pending = share_reply(reply, jsc_value_get_context(value));
    char* text = jsc_value_to_json(value, 0);
    json message = json::parse(text ? text : "", nullptr, false);
    g_free(text);
    if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
      pending->answer(Answer(std::unexpected(std::string("invalid message: expected {cmd, args}"))));
      return;
    }
    std::string cmd = message["cmd"].get<std::string>();
    json args = message.value("args", json::object());
    if (args.is_null()) args = json::object();
    logger()->debug("page command {}", cmd);

    if (acl::is_service_key(cmd)) {
      // Service commands are granted to the app's own page only.
      if (!page_is_own()) {
        pending->answer(Answer(std::unexpected(std::format("Command {} not allowed by ACL", cmd))));
        return;
      }
      if (Services::blocks(cmd)) {
        blocking.spawn([this, pending, cmd, args] {
          auto answer = services.call(cmd, args);
          post_to_main([pending, answer = std::move(answer)] { pending->answer(answer); });
        });
        return;
      }
      pending->answer(services.call(cmd, args));
      return;
    }
    Responder respond = [pending](Answer result) {
      post_to_main([pending, result = std::move(result)] { pending->answer(result); });
    };
    if (!handler || !handler->handle(cmd, args, respond))
      pending->answer(Answer(std::unexpected(std::format("Command {} not found", cmd))));
  }

  void emit_now(const std::string& event, const json& payload) {
    if (!view) return;
    std::string script = std::format("window.__nimbrel_event && window.__nimbrel_event({}, {});",
                                      dump(json(event)), dump(payload));
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
  }

  // ---- window handling --------------------------------------------------------------------

  void remember_geometry() {
    if (!window || maximized || !gtk_widget_get_visible(GTK_WIDGET(window))) return;
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &x, &y);
    normal = {w, h, x, y, false};
  }

  // A close request of the main window saves its state and hides it.
  void on_close_request() {
    remember_geometry();
    window_state::State s = normal;
    s.maximized = maximized;
    if (auto r = window_state::save(state_file(), kMainWindow, s); !r)
      logger()->warn("could not save window state: {}", r.error().message());
    gtk_widget_hide(GTK_WIDGET(window));
  }

  void show_main() {
    if (!window) return;
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_deiconify(window);
    gtk_window_present(window);
  }

  void quit_now(std::string_view how = "from the tray") {
    logger()->info("quit {}", how);
    if (exit_hook) exit_hook();
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(nullptr);
    std::_Exit(0);
  }

  // ---- ServiceHost ------------------------------------------------------------------------------

  Result<void> open_url(const std::string& url) override {
    return run_on_main<Result<void>>([&] { return launch_uri(url); });
  }

  Result<void> reveal_path(const fs::path& path) override {
    return run_on_main<Result<void>>([&] { return show_in_file_manager(path); });
  }

  Result<void> write_clipboard_text(const std::string& text) override {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.c_str(),
                           static_cast<gint>(text.size()));
    gtk_clipboard_store(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    return {};
  }

  void restart() override {
    // After the reply has gone out, the process becomes a fresh start: through the launcher,
    // which starts an installed update, when it can run here (see restart.hpp).
    g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
          auto* impl = static_cast<Impl*>(p);
          if (impl->exit_hook) impl->exit_hook();
          RestartTarget target = restart_target(impl->argv, impl->config.app_dir, impl->config.version);
          std::vector<char*> args;
          for (auto& a : target.argv) args.push_back(a.data());
          args.push_back(nullptr);
          logger()->info("restarting as {}", target.path);
          spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
          // Give up the application's bus name first, so the new image becomes the running
          // instance rather than forwarding to this one.
          if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(impl->app)))
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
          execv(target.path.c_str(), args.data());
          logger()->error("restart failed: {}", Error::last_os_error().message());
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void start_dragging() override {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window, 1, x, y, GDK_CURRENT_TIME);
  }

  void toggle_maximize() override {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
    else gtk_window_maximize(window);
  }

  void show_window() override { show_main(); }
  void hide_window() override { gtk_widget_hide(GTK_WIDGET(window)); }
  void close_window() override { gtk_window_close(window); }

  json window_info() override {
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

  void emit(const std::string& event, const json& payload) override {
    if (on_main_thread()) emit_now(event, payload);
    else post_to_main([this, event, payload] { emit_now(event, payload); });
  }
};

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
                       logger()->info("brought forward by a second start ({})", describe_command_line(cl));
                       static_cast<Impl*>(p)->show_main();
                     }
                     return 0;
                   }),
                   impl_.get());
  // A "nimbrel:" link opened by the desktop (org.freedesktop.Application.Open): the same.
  g_signal_connect(impl_->app, "open",
                   G_CALLBACK(+[](GApplication*, GFile**, gint, gchar*, gpointer p) {
                     logger()->info("brought forward by a link");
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
