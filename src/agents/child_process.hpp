#pragma once
// Child processes of the agent sessions: started in a session of their own (setsid), so that a
// login shell never finds a terminal to take over (which would stop it with SIGTTOU or SIGTTIN
// when the program itself runs on one) and so that the child and everything it starts form
// one process group that can be killed together.
//
// Threads and locks: none of its own. Pipes are made close-on-exec, so children started at the
// same time from other threads do not hold each other's pipes open.
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel::agents {

// Variables added to a child's environment, name first.
using Env = std::vector<std::pair<std::string, std::string>>;

// A child whose three standard streams are pipes to the program.
struct PipedChild {
  pid_t pid = -1;
  UniqueFd in;   // the child's standard input
  UniqueFd out;  // its standard output
  UniqueFd err;  // its standard error
};

// Starts argv (argv[0] a path) in a new session with `env` added to the program's own
// environment and its standard streams piped. The caller ends it with kill_group_and_reap.
Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const Env& env);

// The outcome of a run with captured output.
struct RunOutcome {
  // The exit code when the child exited by itself within the limit; none when it was killed
  // at the limit, ended by a signal, or could not be waited for.
  std::optional<int> exit_code;
  bool timed_out = false;
  std::string out;  // standard output, as far as it was read
  std::string err;  // standard error
};

// Runs argv (argv[0] a path) in a new session with standard input on /dev/null and its output
// captured, and waits at most `limit`. At the limit the child's whole process group is killed
// (SIGKILL) and the child reaped. Output still held open by a descendant after the child exited
// is read until the limit too. Fails only when the child cannot be started.
Result<RunOutcome> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// Kills a child's process group (the child leads it when started in a new session) and reaps
// the child.
void kill_group_and_reap(pid_t pid);

}  // namespace nimbrel::agents
