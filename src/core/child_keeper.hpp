#pragma once
// The child keeper: the children that must end with the program (the calendar's feed readers),
// started from one thread that lives as long as the process, and reaped the moment they end,
// whoever holds them.
//
// A kept child asks the kernel to kill it when its parent ends (`end_with_parent`, called by the
// child: PR_SET_PDEATHSIG). The kernel sends that signal when the *thread* that started the child
// ends, not the process, and the threads that ask for children (the task pool's) end when idle;
// so kept children are started from the keeper's own thread, which never ends: the signal comes
// when the program ends, however it ends (SIGKILL included). The child is told the program's
// process id ("NIMBREL_PARENT_PID") and ends at once when, by the time it asks, its parent is
// another (the program ended before it could ask).
//
// The keeper watches each kept child's pidfd and reaps the child as soon as it ends, so one that
// ends by itself while nobody waits for it (an idle feed reader) never stays a zombie; then it
// calls the child's `on_end`, on its own thread, so that the holder may let go of what it kept for
// the child (its pipes). Its holder (`KeptChild`) still learns how it ended: every look at, wait
// for and kill of a kept child goes through its shared state under its lock, so nothing waits for
// or kills a process id that was reaped and may have been given to another process.
//
// `end_all_kept` (the program's exit hook; before a restart's `execv`) kills and reaps every kept
// child; none starts after it ("the program is ending"). What the old image did not end (children
// of other libraries) is reaped by the new one as it ends (`reap_inherited_children`).
//
// Threads and locks: one keeper thread for the life of the process, started on first use and never
// joined (a detached thread: it must outlive every thread that asks for a child). The keeper's lock
// (its tasks and its list of children) is a leaf; each child's lock is taken alone, never with the
// keeper's. Without pidfds (kernels before 5.3) a child is reaped by its holder only.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/child_process.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace nimbrel {

// The variable that tells a kept child the program's process id.
inline constexpr const char* kParentPidVariable = "NIMBREL_PARENT_PID";

namespace detail {
struct KeptState;
}

// A kept child as its holder sees it. Dropping it kills the child's process group and reaps it
// (unless it was reaped).
class KeptChild {
 public:
  KeptChild() = default;
  explicit KeptChild(std::shared_ptr<detail::KeptState> state);
  KeptChild(KeptChild&& other) noexcept = default;
  KeptChild& operator=(KeptChild&& other) noexcept;
  KeptChild(const KeptChild&) = delete;
  KeptChild& operator=(const KeptChild&) = delete;
  ~KeptChild();

  bool valid() const { return state_ != nullptr; }
  // Whether the child has ended (reaped or not).
  bool has_ended() const;
  // Waits for the child to end (unless it was reaped) and says how it ended.
  ChildEnd reap();
  // Kills the child's process group (unless it was reaped) and reaps it.
  void kill_group_and_reap();

 private:
  std::shared_ptr<detail::KeptState> state_;
};

// A kept child with its standard streams piped, and a pidfd of its own for its holder (empty
// when the system offers none).
struct KeptPipedChild {
  KeptChild child;
  UniqueFd in, out, err, pidfd;
};

// `spawn_piped` on the keeper's thread, with "NIMBREL_PARENT_PID" added to the environment. Fails
// as spawn_piped does, with "the program is ending" after end_all_kept, or when the keeper's
// thread cannot be made. `on_end` (if any) is called on the keeper's thread once the keeper has
// reaped the child, without any of the keeper's locks held; it must not wait for the keeper (start
// a kept child).
Result<KeptPipedChild> spawn_kept(const std::vector<std::string>& argv, const Env& env,
                                  std::span<const int> inherit = {}, std::function<void()> on_end = {});

// Kills and reaps every kept child; none starts afterwards.
void end_all_kept();

// The children this process has at the call and did not start: those the image before a
// restart's `execv` left it (the web view's helpers, which end once that image's sockets are
// gone). The keeper reaps each as it ends and kills none; `end_all_kept` leaves them alone. Call
// it first thing at start, before anything starts a child: nothing else in the process knows
// these ids, so waiting for them takes no status another part waits for. Children are found in
// /proc (none when it cannot be read); without pidfds they are left as they are.
void reap_inherited_children();

// In a kept child, first thing: asks for SIGKILL when the program ends, and ends the child at
// once when the program is gone already. Outside a kept child it only asks for the signal (tied
// to the thread that started it).
void end_with_parent();

}  // namespace nimbrel
