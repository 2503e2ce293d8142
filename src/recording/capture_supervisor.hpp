#pragma once
// The capture supervisor: the one owner of the audio devices. On every pass it ends a timed
// pause that is due, asks the skip lookup for the skipped event under way, and starts or stops
// the devices so that they run exactly when capture is not suspended. Devices that report a
// failure are stopped and started again on the next pass; a start that fails is tried again on
// every pass and logged once per run of failures. After it starts or stops the devices, ends a
// pause, or the event skip begins, changes or ends, it hands the new state to `on_change`
// ("capture:changed").
//
// Threads and locks: `CaptureSupervisorThread` owns the supervisor thread, which alone touches
// the devices; passes are at most 1 s apart and a change to the switchboard wakes it at once.
// It takes the switchboard's mutex only inside `CaptureControl`'s operations, never while
// calling the lookup, the devices or `on_change`. Stopping the thread stops running devices.
//
// The capture supervisor (`capture_supervisor`: `CaptureSupervisor` is one pass and its state,
// driven by tests on a fake clock; `CaptureSupervisorThread` owns the `std::jthread`) alone drives
// `Devices`: each pass ends a due timed pause, arms the skip lookup's answer, then stops the
// devices when capture is suspended or the devices report `failed()`, or starts them when it is not
// (a failed start is retried every pass and logged "capture could not start: {}" once per run of
// failures). Starting or stopping the devices, an expiry and a change of the event skip hand the
// state to `on_change` ("capture:changed"). Passes are at most 1 s apart; a command's change wakes
// it at once (changes are counted, so one made during a pass is not missed). Stopping the thread
// stops running devices.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/local_time.hpp"
#include "recording/capture_control.hpp"
#include "recording/devices.hpp"

namespace nimbrel::recording {

// The skipped event under way, for the given time and skipped keys (active_skip, bound to the
// calendar by the recorder's wiring).
using FindSkip = std::function<std::optional<ActiveSkip>(const LocalTime& now, const std::vector<std::string>& skipped)>;
// Broadcasts the state ("capture:changed").
using OnCaptureChange = std::function<void(const CaptureState& state)>;

// The supervisor's state and one pass of its loop, driven by its thread or by a test's clock.
class CaptureSupervisor {
 public:
  CaptureSupervisor(std::shared_ptr<CaptureControl> control, std::unique_ptr<Devices> devices, FindSkip find_skip,
                    OnCaptureChange on_change);

  // One pass at the time `now`.
  void pass(const LocalTime& now);
  // Stops the devices if they run (when the supervisor ends).
  void shut_down();
  bool running() const { return running_; }

 private:
  bool reconcile(bool suspended);

  std::shared_ptr<CaptureControl> control_;
  std::unique_ptr<Devices> devices_;
  FindSkip find_skip_;
  OnCaptureChange on_change_;
  bool running_ = false;
  bool start_failure_reported_ = false;
};

struct SupervisorSettings {
  std::chrono::milliseconds max_wait{1000};  // longest time between passes
  std::function<LocalTime()> clock = [] { return LocalTime::now(); };  // test seam
};

// Owns the supervisor thread. The devices are made on that thread, before the first pass.
class CaptureSupervisorThread {
 public:
  CaptureSupervisorThread(std::shared_ptr<CaptureControl> control, std::function<std::unique_ptr<Devices>()> make_devices,
                          FindSkip find_skip, OnCaptureChange on_change, SupervisorSettings settings = {});

 private:
  std::jthread thread_;
};

}  // namespace nimbrel::recording
