#pragma once
// The application's place on the session bus (its id, kAppId), taken first thing at
// start. A second start finds the running instance here, before it touches any folder,
// setting or file, hands over its command line (a "nimbrel:" link, say) and ends; the
// running one brings its window forward.
//
// Threads: main thread only.
//
// `nimbrel_shell` (GTK 3, WebKitGTK 4.1, ayatana-appindicator3, libbrotli). `shell::Shell`
// implements `AppHandle`. `shell::Instance` registers the `GtkApplication` `kAppId`
// (`HANDLES_COMMAND_LINE | HANDLES_OPEN`) first thing at start, before any folder, setting or
// clean-up step: a second start is remote, hands its command line to the running instance over the
// session bus and exits 0; a "nimbrel:" link the desktop opens (`org.freedesktop.Application.Open`,
// the desktop entry being D-Bus activatable) arrives as `open`. Either way the running instance
// shows, un-minimises and presents its window; the arguments are not read. Registration already
// starts the application, so `Shell::run` builds the window, the tray and the setup hook itself
// before the event loop. Without a display a plain `GApplication` makes the same check (start-up
// then fails on the display after its own checks); "--gapplication-service" (D-Bus activation) is
// dropped from the arguments.
#include <string>
#include <vector>

#include "core/app_id.hpp"
#include "core/error.hpp"

using GApplication = struct _GApplication;

namespace nimbrel::shell {

class Instance {
 public:
  // Opens the display and registers the application. Without a session bus the program runs
  // as an instance of its own. "--gapplication-service" (the desktop starting the program for
  // a D-Bus activation: a link, or the menu entry) is taken out of the arguments: such a start
  // is an ordinary one and answers the activation once its event loop runs.
  Instance(int argc, char** argv);
  ~Instance();
  Instance(Instance&& other) noexcept;
  Instance& operator=(Instance&&) = delete;
  Instance(const Instance&) = delete;

  // Whether another instance of the program runs.
  bool is_remote() const;

  // Runs the application with this start's arguments and returns the exit status. A remote
  // one hands them to the running instance and returns its answer (0) at once; the first one
  // runs its event loop until Quit.
  int run();

  // The display opened at registration, or why there is none ("cannot open display: NAME").
  const Result<void>& display() const { return display_; }

  // The registered application: a GtkApplication when the display is open.
  GApplication* app() const { return app_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  GApplication* app_ = nullptr;
  std::vector<std::string> args_;
  Result<void> display_;
};

}  // namespace nimbrel::shell
