#pragma once
// The application's place on the session bus (its id, kAppId), taken first thing at
// start. A second start finds the running instance here, before it touches any folder,
// setting or file, hands over its command line (a "nimbrel:" link, say) and ends; the
// running one brings its window forward.
//
// Threads: main thread only.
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
