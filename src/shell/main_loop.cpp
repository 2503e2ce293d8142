#include "shell/main_loop.hpp"

#include <thread>

#include <glib.h>

namespace nimbrel::shell {

namespace {

// The thread that runs the program's static initialisers is the one that goes on to run the
// GTK main loop.
const std::thread::id main_thread = std::this_thread::get_id();

}  // namespace

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

void post_to_main(std::function<void()> fn) {
  // On the main thread, at once (from the loop, or before it runs). From any other thread, always
  // through the loop: taking a free context here would run GTK on this thread while the main
  // thread may still be setting up its windows.
  if (std::this_thread::get_id() == main_thread) {
    fn();
    return;
  }
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace nimbrel::shell
