/*
 * Registers the application on the session bus and later runs it with the arguments saved at
 * construction. The constructor settles whether a display exists and which kind of application
 * object is made; is_remote and run then work on that object.
 */
#include "shell/instance.hpp"

#include <gtk/gtk.h>

#include <format>
#include <string_view>

#include "core/log.hpp"

namespace nimbrel::shell {

namespace {

auto instance_logger() { return log::get("nimbrel::shell"); }

constexpr auto kFlags = static_cast<GApplicationFlags>(G_APPLICATION_HANDLES_COMMAND_LINE |
                                                        G_APPLICATION_HANDLES_OPEN);

}  // namespace

Instance::Instance(int argc, char** argv) {
  for (int i = 0; i < argc; ++i)
    if (std::string_view(argv[i]) != "--gapplication-service") args_.emplace_back(argv[i]);
  // Without a display only the check for a running instance can be made (and the start fails
  // later, after its own checks): a plain GApplication registers without one.
  if (gtk_init_check(nullptr, nullptr)) {
    app_ = G_APPLICATION(gtk_application_new(kAppId, kFlags));
  } else {
    // The failure is kept in display_ instead of ending construction, so the caller can still ask
    // is_remote first.
    const char* name = gdk_get_display_arg_name();
    if (!name) name = g_getenv("DISPLAY");
    display_ = fail(std::format("cannot open display: {}", name ? name : ""));
    app_ = g_application_new(kAppId, kFlags);
  }
  GError* err = nullptr;
  // A failed registration is only logged; is_remote then answers false, because it checks for
  // registration before asking GLib.
  if (!g_application_register(app_, nullptr, &err)) {
    instance_logger()->warn("could not register on the session bus: {}", err ? err->message : "unknown error");
    g_clear_error(&err);
  }
}

Instance::~Instance() {
  if (app_) g_object_unref(app_);
}

// Clearing the source's pointer leaves one owner, so the reference is dropped once.
Instance::Instance(Instance&& other) noexcept
    : app_(std::exchange(other.app_, nullptr)),
      args_(std::move(other.args_)),
      display_(std::move(other.display_)) {}

bool Instance::is_remote() const {
  return g_application_get_is_registered(app_) && g_application_get_is_remote(app_);
}

// The pointers borrow from args_, which must stay unchanged during the call. The count leaves out
// the closing null.
int Instance::run() {
  std::vector<char*> argv;
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  return g_application_run(app_, static_cast<int>(args_.size()), argv.data());
}

}  // namespace nimbrel::shell
