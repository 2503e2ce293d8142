#pragma once
// The calendar engine thread: for the life of the process it keeps the disk cache pruned,
// fetches the coming week in the background, runs an automatic-span pass while automatic spans
// are on, tells the page when spans or pending meetings changed, and sleeps until just after
// the next meeting starts.
//
// Threads and locks: `EngineThread` owns the one engine thread (a std::jthread; its stop token
// ends the sleep at once, the pass in progress finishes first). `EngineLoop` is used by that
// thread only and takes no lock of its own; the callbacks take the configuration lock briefly,
// never while the engine or the store is called.
//
// `engine::EngineThread` runs `EngineLoop::pass` then sleeps (15 s at most; 250 ms after the next
// meeting start the memo knows): prune on a new day, `prefetch_week` hourly (a minute after a
// failure, and on a new day), `tick` while `calendar_auto_spans` is on, then "spans:changed" and
// "calendar:pending" (the pending list). Its callbacks (start-up) read the live settings under the
// configuration lock and emit through the shell. An exception that a step of a pass lets out is
// logged and the pass goes on (a fetch that throws counts as failed); it never ends the thread.
// Tests drive `pass` on a fake clock.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "calendar/engine.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"

namespace nimbrel::calendar::engine {

// Background fetch intervals, and the longest sleep between passes.
inline constexpr std::chrono::seconds kRefetchAfterSuccess{3600};
inline constexpr std::chrono::seconds kRefetchAfterFailure{60};
inline constexpr std::chrono::milliseconds kMaxSleep{15000};
// How long after a meeting's start the thread wakes.
inline constexpr std::chrono::milliseconds kStartDelay{250};

// What the application gives the thread; each reads the live settings or reaches the page.
struct ThreadCallbacks {
  // The kinds of the enabled accounts (empty without the application state).
  std::function<std::vector<ProviderKind>()> enabled_kinds;
  // The same while automatic spans are on, else none.
  std::function<std::optional<std::vector<ProviderKind>>()> auto_kinds;
  // Broadcasts "spans:changed".
  std::function<void()> spans_changed;
  // Broadcasts "calendar:pending" with the pending list.
  std::function<void(const std::vector<PendingSpan>&)> pending_changed;
};

// The passes of the engine thread and the state kept between them.
class EngineLoop {
 public:
  EngineLoop(std::shared_ptr<Engine> engine, std::shared_ptr<Store> store, ThreadCallbacks callbacks);

  // One pass at `now`: prunes the cache on a new day, fetches the week when due, ticks while
  // automatic spans are on and notifies. Returns the next meeting start the memo knows.
  std::optional<LocalTime> pass(const LocalTime& now);

  // The sleep after a pass: until 250 ms after the next start (zero when it has passed), at
  // most 15 s.
  static std::chrono::milliseconds sleep_after(const std::optional<LocalTime>& next_start, const LocalTime& now);

 private:
  bool fetch_due(const LocalTime& now) const;

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Store> store_;
  ThreadCallbacks callbacks_;
  std::optional<Date> last_day_;
  std::optional<LocalTime> last_fetch_;
  bool last_fetch_ok_ = false;
};

// A source of the current local time (a test seam).
using Clock = std::function<LocalTime()>;

class EngineThread {
 public:
  // Starts the thread; its first pass runs at once. Throws std::system_error when the thread
  // cannot be created.
  EngineThread(std::shared_ptr<Engine> engine, std::shared_ptr<Store> store, ThreadCallbacks callbacks,
               Clock clock = &LocalTime::now);
  // Stops the thread after its current pass and joins it.
  ~EngineThread();

  EngineThread(const EngineThread&) = delete;
  EngineThread& operator=(const EngineThread&) = delete;

 private:
  void run(std::stop_token stop);

  EngineLoop loop_;
  Clock clock_;
  std::mutex sleep_mu_;
  std::condition_variable_any sleep_cv_;
  std::jthread thread_;  // last: started once everything it uses exists
};

// Starts the engine thread for the life of the process; ends the process with "failed to spawn
// thread" when it cannot be created.
std::unique_ptr<EngineThread> spawn(std::shared_ptr<Engine> engine, std::shared_ptr<Store> store,
                                    ThreadCallbacks callbacks);

}  // namespace nimbrel::calendar::engine
