/*
 * Runs the calendar engine from one background thread, alternating a pass with a wait that a stop
 * request cuts short. Each pass hands back the next meeting start, and that value alone sets the
 * length of the wait. The state kept between passes (last pruned day, last fetch time and its
 * result) decides which steps are due. A step that throws is contained, so the later steps of the
 * same pass still run.
 */
#include "calendar/engine_thread.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <system_error>

#include "core/log.hpp"

namespace nimbrel::calendar::engine {

namespace {

std::shared_ptr<spdlog::logger> engine_thread_logger() { return log::get("nimbrel::calendar"); }

// Runs one step of a pass. An exception it lets out (a library's, from a source or the cache) is
// logged and the pass goes on: it never ends the thread, and so the program.
template <class Step>
void survive(std::string_view step, Step&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    engine_thread_logger()->warn("calendar pass: the {} failed: {}", step, e.what());
  } catch (...) {
    // Catches thrown values not derived from std::exception, which carry no text to log.
    engine_thread_logger()->warn("calendar pass: the {} failed", step);
  }
}

}  // namespace

EngineLoop::EngineLoop(std::shared_ptr<Engine> engine, std::shared_ptr<Store> store, ThreadCallbacks callbacks)
    : engine_(std::move(engine)), store_(std::move(store)), callbacks_(std::move(callbacks)) {}

bool EngineLoop::fetch_due(const LocalTime& now) const {
  if (!last_fetch_) return true;
  const auto since = now.utc - last_fetch_->utc;
  if (since >= (last_fetch_ok_ ? kRefetchAfterSuccess : kRefetchAfterFailure)) return true;
  // A new date makes the fetch due early: after a success at 23:50, the first pass past midnight
  // fetches again, because the week now starts a day later.
  return local_date(*last_fetch_) != local_date(now);
}

std::optional<LocalTime> EngineLoop::pass(const LocalTime& now) {
  const Date today = local_date(now);
  if (last_day_ != today) {
    survive("prune", [&] { engine_->prune_disk_cache(today); });
    // Set even when the prune threw, so it is not tried again until the date changes.
    last_day_ = today;
  }
  if (fetch_due(now)) {
    // The interval counts from the time the pass began, not from the end of the fetch.
    last_fetch_ = now;
    // A fetch that throws counts as a failed one: the next comes a minute later.
    last_fetch_ok_ = false;
    survive("fetch", [&] { last_fetch_ok_ = engine_->prefetch_week(callbacks_.enabled_kinds(), now); });
  }
  survive("tick", [&] {
    if (auto kinds = callbacks_.auto_kinds(); kinds && !kinds->empty()) {
      auto outcome = engine_->tick(*store_, *kinds, now);
      if (!outcome) {
        engine_thread_logger()->warn("calendar sync tick failed: {}", outcome.error().describe());
      } else {
        if (outcome->spans_changed) callbacks_.spans_changed();
        if (outcome->pending_changed) callbacks_.pending_changed(engine_->pending());
      }
    }
  });
  // Stays empty if the lookup throws, which makes the following sleep kMaxSleep.
  std::optional<LocalTime> next;
  survive("wake-up", [&] { next = engine_->next_event_start(now); });
  return next;
}

std::chrono::milliseconds EngineLoop::sleep_after(const std::optional<LocalTime>& next_start, const LocalTime& now) {
  if (!next_start) return kMaxSleep;
  // Rounding up keeps the wake-up from falling before the start. A start 10 s away gives 10250 ms;
  // one 14.9 s away gives 15150 ms, cut to 15000, and the next pass works out the rest.
  auto until = std::chrono::ceil<std::chrono::milliseconds>(next_start->utc - now.utc);
  if (until < std::chrono::milliseconds::zero()) until = std::chrono::milliseconds::zero();
  return std::min(until + kStartDelay, kMaxSleep);
}

EngineThread::EngineThread(std::shared_ptr<Engine> engine, std::shared_ptr<Store> store, ThreadCallbacks callbacks,
                           Clock clock)
    : loop_(std::move(engine), std::move(store), std::move(callbacks)),
      clock_(std::move(clock)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

EngineThread::~EngineThread() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void EngineThread::run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    auto next = loop_.pass(clock_());
    // The clock is read again because a pass may block: with a start 10 s away and a pass of 4 s,
    // the wait is 6.25 s.
    auto wait = EngineLoop::sleep_after(next, clock_());
    std::unique_lock lock(sleep_mu_);
    // The predicate is constantly false, so a spurious wake-up does not end the wait; only the
    // timeout or the stop token does.
    sleep_cv_.wait_for(lock, stop, wait, [] { return false; });
  }
}

std::unique_ptr<EngineThread> spawn(std::shared_ptr<Engine> engine, std::shared_ptr<Store> store,
                                    ThreadCallbacks callbacks) {
  try {
    return std::make_unique<EngineThread>(std::move(engine), std::move(store), std::move(callbacks));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
    std::fflush(stderr);
    std::exit(101);
  }
}

}  // namespace nimbrel::calendar::engine
