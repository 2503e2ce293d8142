// `nimbrel`, the program's first stage. A start while the program runs (a "nimbrel:" link, the
// menu entry, the launcher) hands its command line to the running instance over the session bus
// and ends, having loaded only GLib: the full program (`nimbrel-app` beside this one) maps some
// 250 shared libraries (WebKit, GTK, ONNX Runtime, whisper.cpp) before its `main` could ask.
// Any other start becomes the full program in the same process (exec), which takes the bus name
// itself, so two starts at once still end as one instance.
//
// The hand-over is the call a GtkApplication makes when it finds itself remote: the application's
// org.gtk.Application.CommandLine with the arguments and the platform data ("cwd", "options",
// and the desktop's start-up id and activation token, which the window needs to take focus),
// while a org.gtk.private.CommandLine object answers the running instance's Print and
// PrintError; the running instance's answer is the exit status.
//
// Two stages: `nimbrel` (`src/handoff/`, linked to GLib alone) is what every launcher, link and
// menu entry starts. Unless it was started for a D-Bus activation, it asks the session bus whether
// `kAppId` has an owner and, if so, makes the call a remote `GApplication` makes
// (`org.gtk.Application.CommandLine` with the arguments and the platform data: "cwd",
// "desktop-startup-id" and "activation-token" from DESKTOP_STARTUP_ID / XDG_ACTIVATION_TOKEN when a
// display is set; `org.gtk.private.CommandLine` answers Print and PrintError) and exits with the
// answer, having logged "handing over to the running instance" (info, module nimbrel::app) in
// the program's log format when NIMBREL_LOG lets that through (core/log_filter.hpp). Otherwise
// (or when the call fails) it `exec`s `nimbrel-app` beside it, the full program,
// whose own `Instance` registration still decides between two starts at once. The running instance
// logs each hand-over's arguments and platform data (info). `bench/second_start.sh` prints a second
// start beside a C++ hello-world. An update archive holds both programs and the feed reader
// (updater/install.hpp).
#include <gio/gio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>

#include "core/app_id.hpp"
#include "core/log_filter.hpp"

namespace {

constexpr char kAppPath[] = "/com/quendalor/nimbrel";
constexpr char kCommandLinePath[] = "/org/gtk/Application/CommandLine";
constexpr char kCommandLineXml[] =
    "<node><interface name='org.gtk.private.CommandLine'>"
    "<method name='Print'><arg type='s' name='message' direction='in'/></method>"
    "<method name='PrintError'><arg type='s' name='message' direction='in'/></method>"
    "</interface></node>";

// The full program, beside this one. (No C++ library here: it alone would cost more to load
// than the rest of this stage.)
const char* full_program() {
  static char path[PATH_MAX + 16] = "nimbrel-app";
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return path;
  self[n] = '\0';
  char* slash = std::strrchr(self, '/');
  if (slash) slash[1] = '\0';
  std::snprintf(path, sizeof path, "%snimbrel-app", slash ? self : "");
  return path;
}

// Whether a display can be opened: a GtkApplication is made (and adds the start-up id) only then.
bool has_display() {
  for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"})
    if (const char* v = g_getenv(name); v && *v) return true;
  return false;
}

// The platform data a remote GtkApplication sends: the folder it runs in, its (here: no)
// options, and the desktop's start-up id, which GTK takes from DESKTOP_STARTUP_ID when a display
// opens (valid UTF-8 only); and the Wayland activation token from XDG_ACTIVATION_TOKEN under the
// key GLib's launchers and GTK 4 use for it (a GTK 3 instance reads only the start-up id).
GVariant* platform_data() {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  gchar* cwd = g_get_current_dir();
  g_variant_builder_add(&builder, "{sv}", "cwd", g_variant_new_bytestring(cwd));
  g_free(cwd);
  g_variant_builder_add(&builder, "{sv}", "options", g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0));
  if (has_display()) {
    const char* id = g_getenv("DESKTOP_STARTUP_ID");
    if (id && *id && g_utf8_validate(id, -1, nullptr))
      g_variant_builder_add(&builder, "{sv}", "desktop-startup-id", g_variant_new_string(id));
    const char* token = g_getenv("XDG_ACTIVATION_TOKEN");
    if (token && *token && g_utf8_validate(token, -1, nullptr))
      g_variant_builder_add(&builder, "{sv}", "activation-token", g_variant_new_string(token));
  }
  return g_variant_builder_end(&builder);
}

struct Call {
  GMainLoop* loop = nullptr;
  std::optional<int> status;  // the running instance's answer; none when the call failed
};

void on_print(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* message = nullptr;
  g_variant_get(parameters, "(&s)", &message);
  std::FILE* out = std::strcmp(method, "PrintError") == 0 ? stderr : stdout;
  std::fputs(message, out);
  std::fflush(out);
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr)) {
    int status = 0;
    g_variant_get(reply, "(i)", &status);
    call->status = status;
    g_variant_unref(reply);
  }
  g_main_loop_quit(call->loop);
}

// The full program's log line for a hand-over ("TIME LEVEL MODULE: MESSAGE", core/log.hpp), on
// standard error, when the filter lets info through for its module.
void log_hand_over() {
  using nimbrel::log_filter::Level;
  const char* filter = std::getenv("NIMBREL_LOG");
  if (nimbrel::log_filter::level_of(filter ? filter : "", "nimbrel::app") > Level::info) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  ::localtime_r(&now.tv_sec, &local);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &local);
  const long offset = local.tm_gmtoff;
  const long minutes = (offset < 0 ? -offset : offset) / 60;
  std::fprintf(stderr, "%s.%03ld%c%02ld:%02ld info  nimbrel::app: handing over to the running instance\n", when,
               now.tv_nsec / 1000000, offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  std::fflush(stderr);
}

bool name_has_owner(GDBusConnection* bus) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", nimbrel::kAppId), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

// The running instance's exit status for this command line, or none when no instance runs (or
// it went away before it answered).
std::optional<int> hand_over(int argc, char** argv) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  Call call;
  if (name_has_owner(bus)) {
    log_hand_over();
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kCommandLineXml, nullptr);
    const GDBusInterfaceVTable vtable = {on_print, nullptr, nullptr, {}};
    const guint object = g_dbus_connection_register_object(bus, kCommandLinePath, node->interfaces[0], &vtable,
                                                           nullptr, nullptr, nullptr);
    call.loop = g_main_loop_new(nullptr, FALSE);
    GVariant* args = g_variant_new("(o^aay@a{sv})", kCommandLinePath, argv, platform_data());
    (void)argc;
    // No time limit, as GApplication: the running instance answers from its event loop.
    g_dbus_connection_call(bus, nimbrel::kAppId, kAppPath, "org.gtk.Application", "CommandLine", args,
                           G_VARIANT_TYPE("(i)"), G_DBUS_CALL_FLAGS_NONE, G_MAXINT, nullptr, on_answer, &call);
    g_main_loop_run(call.loop);
    g_main_loop_unref(call.loop);
    if (object) g_dbus_connection_unregister_object(bus, object);
    g_dbus_node_info_unref(node);
  }
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return call.status;
}

}  // namespace

int main(int argc, char** argv) {
  // The desktop starting the program for a D-Bus activation: this start is to be the instance.
  bool activation = false;
  for (int i = 1; i < argc; ++i) activation = activation || std::strcmp(argv[i], "--gapplication-service") == 0;
  if (!activation)
    if (auto status = hand_over(argc, argv)) return *status;
  const char* program = full_program();
  ::execv(program, argv);
  std::fprintf(stderr, "cannot start %s: %s\n", program, std::strerror(errno));
  return 127;
}
