#include "core/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "core/unique_fd.hpp"

extern char** environ;

namespace nimbrel {

namespace {

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::last_os_error());
  return std::pair<UniqueFd, UniqueFd>{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The environment of a child: the program's own, with each pair added (replacing a variable of
// the same name).
std::vector<std::string> child_environment(const Env& extra) {
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string_view var(*e);
    std::string_view name = var.substr(0, var.find('='));
    bool replaced = false;
    for (const auto& [k, v] : extra) replaced = replaced || k == name;
    if (!replaced) vars.emplace_back(var);
  }
  for (const auto& [k, v] : extra) vars.push_back(k + "=" + v);
  return vars;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Whether a text holds a NUL, where the system, which takes C strings, would cut it short.
bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// The child: a new session, default signal handling and an empty signal mask (the program may
// ignore SIGPIPE, which children would inherit); standard input from `in_fd`, or /dev/null
// when it is -1. A NUL in the program, an argument or an added variable is refused with EINVAL
// before anything starts: cut there, the command line would run something else.
Result<pid_t> spawn_in_session(const std::vector<std::string>& argv, const Env& env, int in_fd, int out_fd,
                               int err_fd, std::span<const int> inherit = {}) {
  if (std::ranges::any_of(argv, holds_nul) ||
      std::ranges::any_of(env, [](const auto& var) { return holds_nul(var.first) || holds_nul(var.second); }))
    return fail(Error::io(EINVAL));
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (in_fd < 0) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  else posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  // Each inherited descriptor goes to its place from a copy above every place (so that no
  // source is overwritten before it is read); the copies are close-on-exec, the places not.
  std::vector<UniqueFd> copies;
  for (int fd : inherit) {
    const int above = 3 + static_cast<int>(inherit.size());
    copies.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, above));
    if (!copies.back().valid()) {
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attr);
      return fail(Error::last_os_error());
    }
  }
  for (std::size_t i = 0; i < copies.size(); ++i)
    posix_spawn_file_actions_adddup2(&actions, copies[i].get(), 3 + static_cast<int>(i));
  // Nothing else of the program's reaches the child: a descriptor that is not close-on-exec (a
  // library's, or one another thread has just opened) stays here.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(inherit.size()));
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<std::string> args_text(argv), env_text = child_environment(env);
  auto args = pointers(args_text);
  auto envp = pointers(env_text);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::io(rc));
  return pid;
}

// Reads what is there; false at the end of the stream (or on an error).
bool drain(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      if (static_cast<std::size_t>(n) < sizeof buf) return true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    return false;
  }
}

// Looks at whether the child has ended, without reaping it: -1 when it cannot be looked at, 0
// while it runs, else 1 with `info` saying how it ended.
int peek_end(pid_t pid, siginfo_t& info) {
  info = {};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return -1;
  return info.si_pid == pid ? 1 : 0;
}

// The child's exit status without reaping it (so its pid, and its process group, stay
// reserved), once it has ended.
std::optional<int> ended_status(pid_t pid) {
  siginfo_t info;
  const int ended = peek_end(pid, info);
  if (ended == 0) return std::nullopt;
  return ended > 0 && info.si_code == CLD_EXITED ? info.si_status : -1;
}

}  // namespace

bool has_ended(pid_t pid) {
  siginfo_t info;
  return peek_end(pid, info) > 0;
}

Result<PipedChild> spawn_piped(const std::vector<std::string>& argv, const Env& env, std::span<const int> inherit) {
  if (argv.empty()) return fail("no command");
  auto [in_r, in_w] = NIMBREL_TRY(make_pipe());
  auto [out_r, out_w] = NIMBREL_TRY(make_pipe());
  auto [err_r, err_w] = NIMBREL_TRY(make_pipe());
  pid_t pid = NIMBREL_TRY(spawn_in_session(argv, env, in_r.get(), out_w.get(), err_w.get(), inherit));
  return PipedChild{pid, std::move(in_w), std::move(out_r), std::move(err_r)};
}

UniqueFd open_pidfd(pid_t pid) { return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

ChildEnd reap(pid_t pid) {
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != pid) return {};
  if (WIFEXITED(status)) return {WEXITSTATUS(status), std::nullopt};
  if (WIFSIGNALED(status)) return {std::nullopt, WTERMSIG(status)};
  return {};
}

void kill_group_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

Result<RunOutcome> run_captured(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return fail("no command");
  auto [out_r, out_w] = NIMBREL_TRY(make_pipe());
  auto [err_r, err_w] = NIMBREL_TRY(make_pipe());
  pid_t pid = NIMBREL_TRY(spawn_in_session(argv, {}, -1, out_w.get(), err_w.get()));
  out_w.reset();
  err_w.reset();
  for (int fd : {out_r.get(), err_r.get()}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  UniqueFd pidfd = open_pidfd(pid);

  RunOutcome outcome;
  // -1 in `status`: ended otherwise than by exiting.
  std::optional<int> status;
  bool out_open = true, err_open = true;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!status || out_open || err_open) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= left.zero()) {
      outcome.timed_out = true;
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    if (out_open) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_open) fds[n++] = {err_r.get(), POLLIN, 0};
    bool watch_exit = !status && pidfd.get() >= 0;
    if (watch_exit) fds[n++] = {pidfd.get(), POLLIN, 0};
    // Without a pidfd the exit is looked for every 20 ms.
    int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, pidfd.get() >= 0 || status ? 60'000 : 20));
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
    if (out_open) out_open = drain(out_r.get(), outcome.out);
    if (err_open) err_open = drain(err_r.get(), outcome.err);
    if (!status) status = ended_status(pid);
  }
  if (!status) {
    kill_group_and_reap(pid);
    return outcome;
  }
  // Ended: descendants that still hold the output open go with the group; then the child is
  // reaped.
  if (out_open || err_open) ::kill(-pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (*status >= 0) outcome.exit_code = *status;
  return outcome;
}

}  // namespace nimbrel
