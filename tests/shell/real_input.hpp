#pragma once
// Input for the product page in the test build as a person gives it: GDK key and button events
// handed to GTK's main loop for the main window, so that the web view takes them as it takes
// the keyboard's and the mouse's (Enter and Space press buttons, the focus they move counts
// as the keyboard's or the pointer's), where an event made in the page's script does neither.
// Main thread only.
#include <functional>
#include <string>
#include <vector>

namespace nimbrel::test {

// Runs the task from GTK's main loop, after what it is doing now (a script message's handler).
void on_main_loop(std::function<void()> task);

// Presses and releases each key in turn; keys are GDK key names ("Return", "space", "Down",
// "Escape", "Tab", "a"). False when there is no main window or a name is not a key.
bool press_keys(const std::vector<std::string>& keys);

// Moves the pointer to (x, y) in the web view (CSS pixels from its top left) and clicks the
// first button there. False when there is no main window with a web view.
bool click_at(double x, double y);

// Clicks the first button at (x, y) now and again `gap_ms` later, from GTK's main loop (the
// display makes one double click of the two when the gap is within its double-click time and
// the pointer stays put); `done` hears whether both clicks were given, once the second was.
void double_click_at(double x, double y, unsigned gap_ms, std::function<void(bool)> done);

// Moves the pointer to (x, y) in the web view and turns the wheel by `ticks` notches: up (away
// from the user, the page scrolls back) for a negative count, down for a positive one. False when
// there is no main window with a web view.
bool wheel_at(double x, double y, int ticks);

// Presses the first button at (x0, y0), moves the pointer to (x1, y1) in `steps` even moves
// `step_ms` apart, from GTK's main loop, and releases it there (a drag, as of a scroll bar's
// thumb); `done` hears whether it was given, once released.
void drag(double x0, double y0, double x1, double y1, int steps, unsigned step_ms, std::function<void(bool)> done);

// Moves the pointer to (x, y) in the web view and presses the first button there, leaving it
// held. False when there is no main window with a web view.
bool press_at(double x, double y);

// Releases the first button where `press_at` pressed it. False when nothing is held or there is
// no main window with a web view.
bool release_button();

// Tells the main window that it lost the keyboard focus, as when another window takes it. False
// when there is no main window.
bool focus_out();

// Asks the window manager to give the main window `width` × `height` (as a person drags its
// edge); the page hears of it as the window changes. False when there is no main window.
bool resize_window(int width, int height);

}  // namespace nimbrel::test
