#pragma once
// The agent of one session as a child process: started through the user's login shell in a
// session of its own (setsid), its standard output read line by line for the protocol, its
// standard input written from a queue, its standard error logged ("[NAME] LINE") and kept in the
// session's `StderrTail`. An unended line holds at most a cap's bytes on either stream.
//
// Threads and locks: each `AgentProcess` owns three threads: the output reader (it also
// watches the child's exit and calls the callbacks), the input writer (it alone writes to the
// agent, so nobody else ever waits on a full pipe) and the error reader (it takes only the
// tail's lock). The outbox and the kill state have a mutex each, held only briefly. Destroying
// the process kills the agent's whole process group (SIGKILL), reaps the agent and joins the
// threads. `kill_all_agents` (session.hpp) takes the registry lock, then each process's kill lock.
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/child_process.hpp"
#include "agents/session_text.hpp"
#include "app/config.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel::agents {

// How an agent is started: its display name, the login-shell command line of its command and
// arguments, and the variables its definition adds to the program's environment.
struct AgentLaunch {
  std::string name;
  std::vector<std::string> argv;
  Env env;
};
AgentLaunch build_acp_agent(const AgentDef& def, const std::string& shell);
AgentLaunch build_acp_agent(const AgentDef& def);

// The longest line kept from the agent's standard output (the ACP SDK's own reader caps a
// message at the same size); a longer one is dropped with a warning, and the protocol reads on
// from the next line.
inline constexpr std::size_t kOutputLineCap = 32 * 1024 * 1024;
// The longest line of the agent's standard error kept for the log and the tail; a longer one
// keeps its first kErrorLineCap bytes followed by "…".
inline constexpr std::size_t kErrorLineCap = 4096;

// How the agent's side of the connection ended: cleanly (its output ended and it exited with
// status 0, or it still runs with its output closed) or with a text ("Process exited with exit
// code 1: LAST ERROR LINES").
struct TransportEnd {
  std::optional<std::string> error;
};

class AgentProcess {
 public:
  struct Callbacks {
    // Each line of the agent's standard output (without its line end), on the output reader.
    std::function<void(std::string line)> on_line;
    // Once, on the output reader, after the last line, unless the process was killed first.
    std::function<void(TransportEnd end)> on_end;
  };

  // Starts the agent; fails only when the child cannot be started.
  static Result<std::unique_ptr<AgentProcess>> start(const AgentLaunch& launch, std::shared_ptr<StderrTail> tail,
                                                     Callbacks callbacks);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  pid_t pid() const { return child_.pid; }
  // Queues one line (a line feed is added) for the agent's standard input; never waits. False
  // once the input is closed (the agent stopped reading or was killed).
  bool write_line(std::string line);
  // Kills the agent's process group and reaps the agent (once; later calls do nothing). `on_end`
  // is not called after it; a line being handled may still finish (destruction waits for it).
  void kill();
  // Kills the agent and waits for the three threads (a line being handled finishes first).
  // After it, nothing of the process runs; destruction does the same.
  void close();

 private:
  AgentProcess(PipedChild child, std::string name, std::shared_ptr<StderrTail> tail, Callbacks callbacks);
  void read_output(std::stop_token stop);
  void write_input(std::stop_token stop);
  void read_errors(std::stop_token stop);

  PipedChild child_;
  std::string name_;
  std::shared_ptr<StderrTail> tail_;
  Callbacks callbacks_;
  UniqueFd pidfd_;
  UniqueFd stop_fd_;  // an eventfd made readable to end the readers

  std::mutex kill_mutex_;
  bool killed_ = false;

  std::mutex outbox_mutex_;
  std::condition_variable outbox_cv_;
  std::deque<std::string> outbox_;
  bool input_closed_ = false;

  std::mutex errors_mutex_;
  std::condition_variable errors_cv_;
  bool errors_ended_ = false;

  std::jthread output_reader_, input_writer_, error_reader_;
};

}  // namespace nimbrel::agents
