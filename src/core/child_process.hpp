#pragma once
// Child processes: started with `posix_spawn` in a session of their own (setsid), so that a
// login shell never finds a terminal to take over (which would stop it with SIGTTOU or SIGTTIN
// when the program itself runs on one) and so that the child and everything it starts form
// one process group that can be killed together. Used by the agent sessions (agents, their
// detection probes) and by the calendar's feed reader.
//
// Threads and locks: none of its own. Pipes are made close-on-exec, so children started at the
// same time from other threads do not hold each other's pipes open; descriptors handed to a
// child (`spawn_piped`'s `inherit`) reach that child alone. A child gets its three standard
// streams and what it is handed, nothing else: every other descriptor is closed in it, whether
// close-on-exec or not.
//
// `child_process`: children start with `posix_spawn` in a new session (`setsid`: a login shell
// sharing the program's terminal would stop on SIGTTOU/SIGTTIN, and the child leads a process group
// that can be killed whole), close-on-exec pipes, default signals and an empty signal mask.
// `run_captured` reads both streams with `poll` (and a pidfd for the exit) up to a limit, then
// kills the group and reaps the child; a NUL in the program, an argument or an added variable is
// refused with EINVAL before anything starts. `open_pidfd` and `reap` serve callers that watch a
// child themselves (the feed reader's requests).
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel {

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
// environment and its standard streams piped. The descriptors of `inherit` are handed to the
// child as its descriptors 3, 4, … in that order (the caller's stay as they are). The caller
// ends the child with kill_group_and_reap. A NUL in argv or `env` fails with EINVAL ("Invalid
// argument (os error 22)"), nothing started.
Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const Env& env,
                               std::span<const int> inherit = {});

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
// is read until the limit too. Fails only when the child cannot be started (as `spawn_piped`,
// a NUL in argv among the causes).
Result<RunOutcome> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit);

// A descriptor that becomes readable when the child ends (Linux's pidfd); empty when the
// system offers none.
UniqueFd open_pidfd(pid_t pid);

// How a child ended: its exit code, or the signal that ended it.
struct ChildEnd {
  std::optional<int> exit_code;
  std::optional<int> signal;
};

// Waits for the child to end and reaps it.
ChildEnd reap(pid_t pid);

// Whether the child has ended, looked at without reaping it (its pid stays reserved).
bool has_ended(pid_t pid);

// Kills a child's process group (the child leads it when started in a new session) and reaps
// the child.
void kill_group_and_reap(pid_t pid);

}  // namespace nimbrel
