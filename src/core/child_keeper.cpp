#include "core/child_keeper.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

namespace nimbrel {

namespace detail {

// One kept child, shared by its holder and the keeper. `pid` and `pidfd` are set before the state
// is shared and never change; the rest is guarded by `mutex`.
struct KeptState {
  pid_t pid = -1;
  UniqueFd pidfd;  // the keeper's watch
  std::function<void()> on_end;  // set before the state is shared; called by the keeper only
  std::mutex mutex;
  bool reaped = false;
  ChildEnd end;
};

}  // namespace detail

namespace {

using detail::KeptState;

// Reaps the child unless it was; the caller holds its lock.
void reap_locked(KeptState& state) {
  if (state.reaped) return;
  state.end = reap(state.pid);
  state.reaped = true;
}

// Kills the child's group and reaps it unless it was reaped; the caller holds its lock.
void kill_locked(KeptState& state) {
  if (state.reaped) return;
  kill_group_and_reap(state.pid);
  state.reaped = true;
}

class Keeper {
 public:
  Keeper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.valid()) throw std::system_error(errno, std::system_category());
    std::thread([this] { run(); }).detach();
  }

  Result<KeptPipedChild> spawn(const std::vector<std::string>& argv, const Env& env, std::span<const int> inherit,
                               std::function<void()> on_end) {
    std::packaged_task<Result<KeptPipedChild>()> task([&] { return start(argv, env, inherit, std::move(on_end)); });
    auto started = task.get_future();
    {
      std::lock_guard lock(mutex_);
      if (ending_) return fail("the program is ending");
      tasks_.push_back([&task] { task(); });
    }
    wake();
    return started.get();
  }

  void end_all() {
    std::vector<std::shared_ptr<KeptState>> all;
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
      all = kept_;
    }
    for (const auto& state : all) {
      std::lock_guard lock(state->mutex);
      kill_locked(*state);
    }
  }

  void forget(const std::shared_ptr<KeptState>& state) {
    std::lock_guard lock(mutex_);
    std::erase(kept_, state);
    std::erase(inherited_, state);
  }

  // Watches the children (not started here) until they end, and reaps them.
  void adopt(const std::vector<pid_t>& pids) {
    std::vector<std::shared_ptr<KeptState>> states;
    for (pid_t pid : pids) {
      auto state = std::make_shared<KeptState>();
      state->pid = pid;
      state->pidfd = open_pidfd(pid);
      if (state->pidfd.valid()) states.push_back(std::move(state));
    }
    {
      std::lock_guard lock(mutex_);
      inherited_.insert(inherited_.end(), states.begin(), states.end());
    }
    wake();
  }

 private:
  void wake() { ::eventfd_write(wake_.get(), 1); }

  // On the keeper's thread.
  Result<KeptPipedChild> start(const std::vector<std::string>& argv, const Env& env, std::span<const int> inherit,
                               std::function<void()> on_end) {
    Env told = env;
    told.emplace_back(kParentPidVariable, std::to_string(::getpid()));
    auto child = NIMBREL_TRY(spawn_piped(argv, told, inherit));
    auto state = std::make_shared<KeptState>();
    state->pid = child.pid;
    state->on_end = std::move(on_end);
    // Only this thread reaps a child nobody holds yet, so the pid is still this child's.
    state->pidfd = open_pidfd(child.pid);
    UniqueFd holders;
    if (state->pidfd.valid()) holders = UniqueFd(::fcntl(state->pidfd.get(), F_DUPFD_CLOEXEC, 0));
    bool kept = false;
    {
      std::lock_guard lock(mutex_);
      kept = !ending_;
      if (kept) kept_.push_back(state);
    }
    if (!kept) {
      kill_group_and_reap(child.pid);
      return fail("the program is ending");
    }
    return KeptPipedChild{KeptChild(std::move(state)), std::move(child.in), std::move(child.out), std::move(child.err),
                          std::move(holders)};
  }

  [[noreturn]] void run() {
    for (;;) {
      std::vector<std::move_only_function<void()>> tasks;
      std::vector<std::shared_ptr<KeptState>> watched;
      {
        std::lock_guard lock(mutex_);
        tasks.swap(tasks_);
        for (const auto& state : kept_)
          if (state->pidfd.valid()) watched.push_back(state);
        watched.insert(watched.end(), inherited_.begin(), inherited_.end());
      }
      if (!tasks.empty()) {
        for (auto& task : tasks) task();
        continue;  // the children may have changed
      }
      std::vector<pollfd> fds{{wake_.get(), POLLIN, 0}};
      for (const auto& state : watched) fds.push_back({state->pidfd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR, or no memory for a moment
      eventfd_t ignored;
      if (fds[0].revents != 0) ::eventfd_read(wake_.get(), &ignored);
      for (std::size_t i = 0; i < watched.size(); ++i) {
        if (fds[i + 1].revents == 0) continue;
        {
          std::lock_guard lock(watched[i]->mutex);
          reap_locked(*watched[i]);
        }
        forget(watched[i]);
        if (watched[i]->on_end) std::exchange(watched[i]->on_end, {})();
      }
    }
  }

  UniqueFd wake_;
  std::mutex mutex_;  // guards the four below
  std::vector<std::move_only_function<void()>> tasks_;
  std::vector<std::shared_ptr<KeptState>> kept_;
  std::vector<std::shared_ptr<KeptState>> inherited_;  // reaped as they end, never killed
  bool ending_ = false;
};

// The one keeper, made on first use and never destroyed: its thread runs for the life of the
// process. Throws std::system_error when the thread cannot be made (the next call tries again).
Keeper& keeper() {
  static Keeper* const the_keeper = new Keeper;
  return *the_keeper;
}

}  // namespace

KeptChild::KeptChild(std::shared_ptr<detail::KeptState> state) : state_(std::move(state)) {}

KeptChild& KeptChild::operator=(KeptChild&& other) noexcept {
  if (this != &other) {
    kill_group_and_reap();
    state_ = std::move(other.state_);
  }
  return *this;
}

KeptChild::~KeptChild() { kill_group_and_reap(); }

bool KeptChild::has_ended() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->reaped || nimbrel::has_ended(state_->pid);
}

ChildEnd KeptChild::reap() {
  if (!state_) return {};
  ChildEnd end;
  {
    std::lock_guard lock(state_->mutex);
    reap_locked(*state_);
    end = state_->end;
  }
  keeper().forget(state_);
  return end;
}

void KeptChild::kill_group_and_reap() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    kill_locked(*state_);
  }
  keeper().forget(state_);
}

Result<KeptPipedChild> spawn_kept(const std::vector<std::string>& argv, const Env& env, std::span<const int> inherit,
                                  std::function<void()> on_end) {
  try {
    return keeper().spawn(argv, env, inherit, std::move(on_end));
  } catch (const std::system_error& e) {
    return fail(Error::io(e.code()).context("start the child keeper"));
  }
}

void end_all_kept() {
  try {
    keeper().end_all();
  } catch (const std::system_error&) {
    // No keeper thread, hence no kept child.
  }
}

void reap_inherited_children() {
  // Each thread's children (after an execv there is one thread, which holds them all).
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream children(task.path() / "children");
    for (long pid = 0; children >> pid;) pids.push_back(static_cast<pid_t>(pid));
  }
  if (pids.empty()) return;
  try {
    keeper().adopt(pids);
  } catch (const std::system_error&) {
    // No keeper thread: they stay until the program ends.
  }
}

void end_with_parent() {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* told = std::getenv(kParentPidVariable);
  if (!told) return;
  const std::string_view text(told);
  pid_t parent = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parent);
  if (ec == std::errc{} && end == text.data() + text.size() && parent > 0 && ::getppid() != parent) ::_exit(0);
}

}  // namespace nimbrel
