#include "agents/agent_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <format>
#include <set>

#include "agents/login_shell.hpp"
#include "agents/session.hpp"
#include "core/file_write.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace nimbrel::agents {

namespace {

using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> agent_process_logger() { return log::get("nimbrel::agents"); }

// The processes alive in this program, for kill_all_agents. Never destroyed: a session's thread
// can still be ending its process while the program exits and its statics go.
struct Registry {
  std::mutex mutex;
  std::set<AgentProcess*> processes;
};
Registry& registry() {
  static Registry* const live = new Registry;
  return *live;
}

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Cuts one of the agent's streams into lines (a carriage return before the line feed dropped)
// and holds at most `cap` bytes of a line that has not ended yet, however long the agent writes
// without a line end. Past the cap, an output line is dropped up to its end (the stream reads
// on from the next line), and an error line is kept as its first `cap` bytes, cut at a
// character boundary, followed by "…".
class LineCutter {
 public:
  enum class Overlong { Drop, Cut };
  LineCutter(std::size_t cap, Overlong overlong, std::string_view stream)
      : cap_(cap), overlong_(overlong), stream_(stream) {}

  template <class Take>
  void feed(std::string_view chunk, Take&& take) {
    for (;;) {
      std::size_t nl = chunk.find('\n');
      std::string_view part = chunk.substr(0, nl);
      if (!skipping_) keep(part, take);
      if (nl == std::string_view::npos) return;
      if (!skipping_) {
        if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
        take(std::exchange(pending_, {}));
      }
      skipping_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }

  // The last line, when the stream ended without its line end.
  template <class Take>
  void finish(Take&& take) {
    if (!skipping_ && !pending_.empty()) take(std::exchange(pending_, {}));
    skipping_ = false;
  }

 private:
  template <class Take>
  void keep(std::string_view part, Take&& take) {
    if (pending_.size() + part.size() <= cap_) {
      // A long line gets its whole room at once, so it is never copied on the way to the cap.
      if (pending_.size() + part.size() > pending_.capacity() && pending_.size() + part.size() > 64 * 1024)
        pending_.reserve(cap_);
      pending_.append(part);
      return;
    }
    skipping_ = true;
    if (overlong_ == Overlong::Drop) {
      agent_process_logger()->warn("agent wrote a line of more than {} bytes on its {}; dropped up to its end", cap_, stream_);
      pending_ = std::string();
      return;
    }
    // One byte past the cap shows whether a character straddles it.
    pending_.append(part.substr(0, cap_ + 1 - pending_.size()));
    pending_.resize(utf8::boundary_at_or_before(pending_, cap_));
    take(std::exchange(pending_, {}) + "…");
  }

  std::size_t cap_;
  Overlong overlong_;
  std::string_view stream_;
  std::string pending_;
  bool skipping_ = false;  // within a line past the cap, until its end
};

// Feeds what is there to `lines`; false at the end of the stream (or on an error).
template <class Take>
bool drain(int fd, LineCutter& lines, Take&& take) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), take);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// The child's exit without reaping it (so its pid, and its process group, stay reserved).
std::optional<siginfo_t> ended(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    info.si_pid = pid;
    info.si_code = CLD_EXITED;
    info.si_status = -1;
    return info;
  }
  if (info.si_pid != pid) return std::nullopt;
  return info;
}

bool readable(const pollfd& p) { return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

}  // namespace

AgentLaunch build_acp_agent(const AgentDef& def, const std::string& shell) {
  return AgentLaunch{def.name, login_shell_argv(shell, def.command, def.args), def.env};
}

AgentLaunch build_acp_agent(const AgentDef& def) { return build_acp_agent(def, login_shell()); }

Result<std::unique_ptr<AgentProcess>> AgentProcess::start(const AgentLaunch& launch, std::shared_ptr<StderrTail> tail,
                                                         Callbacks callbacks) {
  auto child = NIMBREL_TRY(spawn_piped(launch.argv, launch.env));
  return std::unique_ptr<AgentProcess>(
      new AgentProcess(std::move(child), launch.name, std::move(tail), std::move(callbacks)));
}

AgentProcess::AgentProcess(PipedChild child, std::string name, std::shared_ptr<StderrTail> tail, Callbacks callbacks)
    : child_(std::move(child)), name_(std::move(name)), tail_(std::move(tail)), callbacks_(std::move(callbacks)),
      pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, child_.pid, 0))), stop_fd_(::eventfd(0, EFD_CLOEXEC)) {
  set_nonblocking(child_.out.get());
  set_nonblocking(child_.err.get());
  {
    auto& live = registry();
    std::lock_guard lock(live.mutex);
    live.processes.insert(this);
  }
  output_reader_ = std::jthread([this](std::stop_token stop) { read_output(stop); });
  input_writer_ = std::jthread([this](std::stop_token stop) { write_input(stop); });
  error_reader_ = std::jthread([this](std::stop_token stop) { read_errors(stop); });
}

AgentProcess::~AgentProcess() {
  {
    auto& live = registry();
    std::lock_guard lock(live.mutex);
    live.processes.erase(this);
  }
  close();
}

void AgentProcess::close() {
  kill();
  for (auto* t : {&output_reader_, &input_writer_, &error_reader_}) {
    t->request_stop();
    if (t->joinable() && t->get_id() != std::this_thread::get_id()) t->join();
  }
}

void AgentProcess::kill() {
  {
    std::lock_guard lock(kill_mutex_);
    if (killed_) return;
    killed_ = true;
    kill_group_and_reap(child_.pid);
  }
  ::eventfd_write(stop_fd_.get(), 1);
  std::lock_guard lock(outbox_mutex_);
  input_closed_ = true;
  outbox_.clear();
  outbox_cv_.notify_all();
}

bool AgentProcess::write_line(std::string line) {
  line += '\n';
  std::lock_guard lock(outbox_mutex_);
  if (input_closed_) return false;
  outbox_.push_back(std::move(line));
  outbox_cv_.notify_all();
  return true;
}

void AgentProcess::write_input(std::stop_token stop) {
  // A write to an agent that closed its input fails with EPIPE instead of killing the program.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  std::stop_callback wake(stop, [this] {
    std::lock_guard lock(outbox_mutex_);
    outbox_cv_.notify_all();
  });
  for (;;) {
    std::string line;
    {
      std::unique_lock lock(outbox_mutex_);
      outbox_cv_.wait(lock, [&] { return stop.stop_requested() || input_closed_ || !outbox_.empty(); });
      if (stop.stop_requested() || input_closed_) return;
      line = std::move(outbox_.front());
      outbox_.pop_front();
    }
    if (auto written = write_all(child_.in.get(), line); !written) {
      agent_process_logger()->debug("[{}] input closed: {}", name_, written.error().message());
      timespec none{};
      ::sigtimedwait(&pipe_signal, nullptr, &none);
      std::lock_guard lock(outbox_mutex_);
      input_closed_ = true;
      outbox_.clear();
      return;
    }
  }
}

void AgentProcess::read_errors(std::stop_token stop) {
  LineCutter lines(kErrorLineCap, LineCutter::Overlong::Cut, "standard error");
  auto take = [&](std::string line) {
    if (is_job_control_notice(line)) {
      agent_process_logger()->debug("[{}] {}", name_, line);
      return;
    }
    agent_process_logger()->warn("[{}] {}", name_, line);
    tail_->push(std::move(line));
  };
  int fd = child_.err.get();
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool open = drain(fd, lines, take);
    if (!open || readable(fds[1])) break;
  }
  lines.finish(take);
  std::lock_guard lock(errors_mutex_);
  errors_ended_ = true;
  errors_cv_.notify_all();
}

void AgentProcess::read_output(std::stop_token stop) {
  using namespace std::chrono_literals;
  int out = child_.out.get();
  LineCutter lines(kOutputLineCap, LineCutter::Overlong::Drop, "standard output");
  auto take = [&](std::string line) { callbacks_.on_line(std::move(line)); };
  bool out_open = true;
  std::optional<siginfo_t> status;
  std::optional<Clock::time_point> closed_at;  // the output ended, the child not (yet)
  while (!stop.stop_requested()) {
    pollfd fds[3];
    nfds_t n = 0;
    fds[n++] = {stop_fd_.get(), POLLIN, 0};
    if (out_open) fds[n++] = {out, POLLIN, 0};
    bool watch_exit = !status && pidfd_.get() >= 0;
    if (watch_exit) fds[n++] = {pidfd_.get(), POLLIN, 0};
    // Without a pidfd the exit is looked for every 50 ms.
    int wait_ms = watch_exit || status ? -1 : 50;
    if (closed_at) wait_ms = 50;
    if (::poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
    if (readable(fds[0])) return;  // killed
    if (out_open) {
      out_open = drain(out, lines, take);
      if (!out_open) lines.finish(take);
    }
    if (!status) status = ended(child_.pid);
    if (status) {
      // The output that a descendant still holds open is not waited for; what the process
      // wrote before it ended is all in the pipe, a last line without its end included.
      if (out_open) drain(out, lines, take);
      lines.finish(take);
      break;
    }
    if (!out_open) {
      // The protocol stream ended; the child's exit status normally follows at once.
      if (!closed_at) closed_at = Clock::now();
      if (Clock::now() - *closed_at > 2s) break;
    }
  }
  if (stop.stop_requested()) return;
  TransportEnd end;
  if (status) {
    // The last error lines make the report; the error stream ends with the process group.
    std::unique_lock lock(errors_mutex_);
    errors_cv_.wait_for(lock, 500ms, [&] { return errors_ended_; });
    lock.unlock();
    bool clean = status->si_code == CLD_EXITED && status->si_status == 0;
    if (!clean) {
      std::string how = status->si_code == CLD_EXITED
                            ? std::format("exit code {}", status->si_status)
                            : std::format("signal {} ({})", status->si_status, ::strsignal(status->si_status));
      std::string text = "Process exited with " + how;
      auto lines = tail_->snapshot();
      for (std::size_t i = 0; i < lines.size(); ++i) text += (i == 0 ? ": " : "\n") + lines[i];
      end.error = std::move(text);
    }
  }
  {
    std::lock_guard lock(kill_mutex_);
    if (killed_) return;
  }
  callbacks_.on_end(std::move(end));
}

void kill_all_agents() {
  auto& live = registry();
  std::lock_guard lock(live.mutex);
  for (AgentProcess* process : live.processes) process->kill();
}

}  // namespace nimbrel::agents
