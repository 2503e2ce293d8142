// GDK events for the test build's main window: see real_input.hpp.
#include "real_input.hpp"

#include <cstring>
#include <optional>
#include <utility>

#include <gtk/gtk.h>

namespace nimbrel::test {
namespace {

// Walks the widget tree depth first and returns the first match, or null when the branch has none.
// Only the first 13 characters of the type name are compared, the length of "WebKitWebView", so a
// derived type whose name begins that way is found too.
GtkWidget* find_web_view(GtkWidget* widget) {
  if (std::strncmp(G_OBJECT_TYPE_NAME(widget), "WebKitWebView", 13) == 0) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_web_view(GTK_WIDGET(c->data));
  // The list belongs to the caller but the widgets in it stay the container's, so only the list is
  // freed.
  g_list_free(children);
  return found;
}

// Both pointers are set together or both stay null, so testing either one is enough. They are
// borrowed from GTK; the functions below look them up again on each call rather than keep them
// across turns of the main loop.
struct MainWindow {
  GtkWidget* window = nullptr;
  GtkWidget* view = nullptr;
};

// The program's main window: the visible top-level window that holds the web view.
MainWindow main_window() {
  MainWindow found;
  GList* tops = gtk_window_list_toplevels();
  for (GList* t = tops; t && !found.view; t = t->next) {
    GtkWidget* w = GTK_WIDGET(t->data);
    // An unrealized window has no GdkWindow yet, and the events built below need one to be
    // addressed to.
    if (!gtk_widget_get_visible(w) || !gtk_widget_get_realized(w)) continue;
    if (GtkWidget* view = find_web_view(w)) found = {w, view};
  }
  g_list_free(tops);
  return found;
}

// Event times as the X server's: milliseconds that only go forward.
guint32 event_time() {
  static guint32 last = 0;
  guint32 now = static_cast<guint32>(g_get_monotonic_time() / 1000);
  // Two events within one millisecond still get different times: if the clock reads 5000 twice,
  // the second event gets 5001.
  last = now > last ? now : last + 1;
  return last;
}

GdkSeat* seat_of(GtkWidget* widget) {
  return gdk_display_get_default_seat(gtk_widget_get_display(widget));
}

// Hands the event to GTK as if it came from the display, then frees it.
void deliver(GdkEvent* event, GdkDevice* device) {
  gdk_event_set_device(event, device);
  gdk_event_set_source_device(event, device);
  gtk_main_do_event(event);
  gdk_event_free(event);
}

}  // namespace

// The task is moved to the heap because it outlives this call; the destroy notifier deletes it
// once the source is removed. The priority is raised from the idle default, so pending redraws do
// not hold the task back.
void on_main_loop(std::function<void()> task) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      +[](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(task)), +[](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Keys are delivered as the list is read, not checked beforehand: for {"Tab", "nokey"} the Tab is
// pressed and released before the false return.
bool press_keys(const std::vector<std::string>& keys) {
  MainWindow main = main_window();
  if (!main.view) return false;
  GdkWindow* window = gtk_widget_get_window(main.window);
  GdkDevice* keyboard = gdk_seat_get_keyboard(seat_of(main.window));
  GdkKeymap* keymap = gdk_keymap_get_for_display(gtk_widget_get_display(main.window));
  for (const auto& name : keys) {
    guint keyval = gdk_keyval_from_name(name.c_str());
    GdkKeymapKey* entries = nullptr;
    gint count = 0;
    // An unknown name gives VoidSymbol, while a known one may still have no key on the current
    // layout. Both end the run, and entries may be null at that point, which g_free accepts.
    if (keyval == GDK_KEY_VoidSymbol || !gdk_keymap_get_entries_for_keyval(keymap, keyval, &entries, &count) ||
        count == 0) {
      g_free(entries);
      return false;
    }
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
      GdkEvent* event = gdk_event_new(type);
      // gdk_event_free drops a reference on the event's window, so the event has to take one of
      // its own. Without it, each delivered event would cost the window a reference that someone
      // else holds.
      event->key.window = GDK_WINDOW(g_object_ref(window));
      event->key.time = event_time();
      event->key.keyval = keyval;
      // The web view may look at the hardware key as well as the keyval, so the first keymap entry
      // supplies a matching code and group. The state stays zero: no modifier is held.
      event->key.hardware_keycode = static_cast<guint16>(entries[0].keycode);
      event->key.group = static_cast<guint8>(entries[0].group);
      deliver(event, keyboard);
    }
    g_free(entries);
  }
  return true;
}

namespace {

// Where the pointer went in the web view's window, for the events that follow its move there.
struct PointerAt {
  // The window and device are borrowed. x and y are relative to that window, with the view's
  // allocation already added where needed; root_x and root_y are the same place on the screen.
  GdkWindow* window = nullptr;
  GdkDevice* pointer = nullptr;
  double x = 0, y = 0;
  int root_x = 0, root_y = 0;
};

// Moves the pointer to (x, y) in the main window's web view, as the display does (with the
// buttons of `state` held); none without one.
std::optional<PointerAt> move_pointer(double x, double y, guint state = 0) {
  MainWindow main = main_window();
  if (!main.view) return std::nullopt;
  GdkWindow* window = gtk_widget_get_window(main.view);
  if (!gtk_widget_get_has_window(main.view)) {
    // The view draws on its parent's window: its own origin is its allocation's.
    GtkAllocation a;
    gtk_widget_get_allocation(main.view, &a);
    x += a.x;
    y += a.y;
  }
  int root_x = 0, root_y = 0;
  // Root coordinates are whole pixels, so 10.7 is cut to 10 here, while the motion event below
  // keeps the fraction in x and y.
  gdk_window_get_root_coords(window, static_cast<int>(x), static_cast<int>(y), &root_x, &root_y);
  GdkDevice* pointer = gdk_seat_get_pointer(seat_of(main.window));
  // The pointer itself goes there first, so that what the display says of it (hover, the motion
  // its move makes) agrees with the click or the wheel.
  gdk_device_warp(pointer, gdk_window_get_screen(window), root_x, root_y);
  // Waits until the display has handled the warp, so the pointer is in place before the events
  // made by hand follow.
  gdk_display_sync(gtk_widget_get_display(main.view));

  GdkEvent* motion = gdk_event_new(GDK_MOTION_NOTIFY);
  motion->motion.window = GDK_WINDOW(g_object_ref(window));
  motion->motion.time = event_time();
  motion->motion.x = x;
  motion->motion.y = y;
  motion->motion.x_root = root_x;
  motion->motion.y_root = root_y;
  motion->motion.state = state;
  deliver(motion, pointer);
  return PointerAt{window, pointer, x, y, root_x, root_y};
}

}  // namespace

// The motion comes first, so the view already has the pointer at this place when the press
// arrives.
bool click_at(double x, double y) {
  auto at = move_pointer(x, y);
  if (!at) return false;
  for (GdkEventType type : {GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
    GdkEvent* event = gdk_event_new(type);
    event->button.window = GDK_WINDOW(g_object_ref(at->window));
    event->button.time = event_time();
    event->button.x = at->x;
    event->button.y = at->y;
    event->button.x_root = at->root_x;
    event->button.y_root = at->root_y;
    event->button.button = 1;
    // GDK's state tells which buttons were down just before the event: none at the press, the
    // first button at the release.
    event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
    deliver(event, at->pointer);
  }
  return true;
}

// The first click runs before this returns. If it fails, done is called at once and no timer is
// started; otherwise done is called from the timer, with the result of the second click.
void double_click_at(double x, double y, unsigned gap_ms, std::function<void(bool)> done) {
  if (!click_at(x, y)) {
    done(false);
    return;
  }
  // Carries the arguments to the timer, which owns it: the destroy notifier deletes it after the
  // callback has returned, so done is still alive while it runs.
  struct Second {
    double x, y;
    std::function<void(bool)> done;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, gap_ms,
      +[](gpointer p) -> gboolean {
        auto* second = static_cast<Second*>(p);
        second->done(click_at(second->x, second->y));
        return G_SOURCE_REMOVE;
      },
      new Second{x, y, std::move(done)}, +[](gpointer p) { delete static_cast<Second*>(p); });
}

bool wheel_at(double x, double y, int ticks) {
  auto at = move_pointer(x, y);
  if (!at) return false;
  // One scroll event goes out per notch, so -3 gives three upward events. Zero moves the pointer,
  // sends no scroll and still returns true.
  for (int i = 0; i < (ticks < 0 ? -ticks : ticks); ++i) {
    GdkEvent* event = gdk_event_new(GDK_SCROLL);
    event->scroll.window = GDK_WINDOW(g_object_ref(at->window));
    event->scroll.time = event_time();
    event->scroll.x = at->x;
    event->scroll.y = at->y;
    event->scroll.x_root = at->root_x;
    event->scroll.y_root = at->root_y;
    event->scroll.direction = ticks < 0 ? GDK_SCROLL_UP : GDK_SCROLL_DOWN;
    deliver(event, at->pointer);
  }
  return true;
}

namespace {

// A button event at the pointer's place.
void button_event(const PointerAt& at, GdkEventType type) {
  GdkEvent* event = gdk_event_new(type);
  event->button.window = GDK_WINDOW(g_object_ref(at.window));
  event->button.time = event_time();
  event->button.x = at.x;
  event->button.y = at.y;
  event->button.x_root = at.root_x;
  event->button.y_root = at.root_y;
  event->button.button = 1;
  event->button.state = type == GDK_BUTTON_RELEASE ? GDK_BUTTON1_MASK : 0;
  deliver(event, at.pointer);
}

// Where `press_at` holds the first button down.
std::optional<PointerAt> held;

}  // namespace

bool press_at(double x, double y) {
  auto at = move_pointer(x, y);
  if (!at) return false;
  button_event(*at, GDK_BUTTON_PRESS);
  // Kept so that release_button lets go at the same place without moving the pointer. Another
  // press_at replaces it.
  held = at;
  return true;
}

bool release_button() {
  if (!held || !main_window().view) return false;
  button_event(*held, GDK_BUTTON_RELEASE);
  // Cleared after the release, so a second call returns false instead of sending a release without
  // a press.
  held.reset();
  return true;
}

bool focus_out() {
  MainWindow main = main_window();
  if (!main.window) return false;
  GdkEvent* event = gdk_event_new(GDK_FOCUS_CHANGE);
  event->focus_change.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(main.window)));
  event->focus_change.send_event = TRUE;
  event->focus_change.in = FALSE;
  deliver(event, gdk_seat_get_keyboard(seat_of(main.window)));
  return true;
}

// The press is sent before this returns; the moves and the release come from the timer, so the
// page can run between steps. Without a web view at the start, done hears false at once.
void drag(double x0, double y0, double x1, double y1, int steps, unsigned step_ms, std::function<void(bool)> done) {
  auto at = move_pointer(x0, y0);
  if (!at) {
    done(false);
    return;
  }
  button_event(*at, GDK_BUTTON_PRESS);
  struct Drag {
    double x0, y0, x1, y1;
    int steps, step = 0;
    std::function<void(bool)> done;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, step_ms,
      +[](gpointer p) -> gboolean {
        auto* d = static_cast<Drag*>(p);
        ++d->step;
        // The share of the way covered so far: from x 10 to 50 in 4 steps, the pointer goes to 20,
        // 30, 40 and 50. With zero or negative steps the share is 1, so a single move reaches the
        // end and the button is released there.
        double f = d->steps > 0 ? static_cast<double>(d->step) / d->steps : 1.0;
        auto at = move_pointer(d->x0 + (d->x1 - d->x0) * f, d->y0 + (d->y1 - d->y0) * f, GDK_BUTTON1_MASK);
        // The window is looked up again at each step; if it has gone meanwhile, the drag ends here
        // with false and the timer stops.
        if (!at) {
          d->done(false);
          return G_SOURCE_REMOVE;
        }
        if (d->step < d->steps) return G_SOURCE_CONTINUE;
        button_event(*at, GDK_BUTTON_RELEASE);
        d->done(true);
        return G_SOURCE_REMOVE;
      },
      new Drag{x0, y0, x1, y1, steps, 0, std::move(done)}, +[](gpointer p) { delete static_cast<Drag*>(p); });
}

bool resize_window(int width, int height) {
  MainWindow main = main_window();
  if (!main.window) return false;
  // This is a request, so true means that it was made, not that the window already has the new
  // size.
  gtk_window_resize(GTK_WINDOW(main.window), width, height);
  return true;
}

}  // namespace nimbrel::test
