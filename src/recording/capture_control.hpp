#pragma once
// The capture switchboard: whether the audio devices should run. Capture is suspended while the
// user has paused it (until resumed, or until a time) or while a calendar event runs whose key
// the user put on the skipped list. The capture commands change it; the capture supervisor
// (capture_supervisor.hpp) reads it on every pass and starts or stops the devices.
//
// Threads and locks: one mutex around the state, held only for short sections and never while
// another lock is taken or a callback runs. Every change made from outside the supervisor
// notifies the supervisor's wait after the mutex is released. Safe from any thread.
//
// `CaptureControl` (one per process, made by `build_state` with the stored `skipped_events`): the
// manual pause (until resumed, or until a time), the event skip under way (`ActiveSkip`) and the
// sorted set of skipped event keys, behind one mutex that nests with no other lock. Changes from
// the commands wake the supervisor (a change counter and a condition variable, notified after the
// mutex is released). `CaptureState`'s JSON: "suspended" (null, or {"kind": "manual", "until"} /
// {"kind": "event", "until", "event_id", "title"}; the manual pause wins) and "skipped_events".
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/change_signal.hpp"
#include "core/local_time.hpp"

namespace nimbrel::recording {

// The skipped calendar event under way: its event key ("google:abc"), title and end.
struct ActiveSkip {
  std::string event_id;
  std::string title;
  LocalTime until;

  // Equal when key and title are byte-equal and the ends are the same instant (offsets aside).
  friend bool operator==(const ActiveSkip& a, const ActiveSkip& b) {
    return a.event_id == b.event_id && a.title == b.title && a.until.utc == b.until.utc;
  }
};

// The user's pause: until resumed (no end) or until a time.
struct ManualPause {
  std::optional<LocalTime> until;
  friend bool operator==(const ManualPause&, const ManualPause&) = default;
};

// Why capture is suspended: the user's pause or a skipped event.
using Suspension = std::variant<ManualPause, ActiveSkip>;

// A snapshot of the switchboard, as the commands answer it and "capture:changed" carries it.
struct CaptureState {
  std::optional<Suspension> suspended;     // the manual pause wins over an event skip
  std::vector<std::string> skipped_events;  // ascending byte order, no duplicates

  friend bool operator==(const CaptureState&, const CaptureState&) = default;
};

// {"suspended": null | {"kind": "manual", "until": RFC 3339 or null}
//                     | {"kind": "event", "until", "event_id", "title"},
//  "skipped_events": [...]}
nlohmann::ordered_json to_json(const CaptureState& state);
// The same, for the JSON library's conversions (command answers).
inline void to_json(nlohmann::ordered_json& j, const CaptureState& state) { j = to_json(state); }

class CaptureControl {
 public:
  // Not paused, no event skip, the given keys skipped (duplicates collapse).
  explicit CaptureControl(const std::vector<std::string>& skipped = {});

  // The current snapshot.
  CaptureState state() const;
  // Pauses until `until`, or until resumed when none, replacing an earlier pause. An event skip
  // stays as it is.
  CaptureState pause(std::optional<LocalTime> until);
  // Ends the pause and the event skip under way; the event's key leaves the skipped list, so
  // that event is recorded from now on.
  CaptureState resume();
  // Adds or removes a key. Adding arms nothing by itself (the supervisor's next pass does);
  // removing the key of the event skip under way ends that skip at once.
  CaptureState set_event_skipped(const std::string& event_id, bool skipped);

  // The supervisor's side.
  // Ends a pause whose end is at or before `now`; true when one ended.
  bool expire_pause(SysNanos now);
  // The skipped keys, in order.
  std::vector<std::string> skipped() const;
  // Replaces the event skip under way; true when it changed. Does not notify.
  bool arm_event(std::optional<ActiveSkip> skip);
  // Whether a pause or an event skip holds.
  bool suspended() const;
  // How many changes were made from outside the supervisor so far.
  std::uint64_t changes() const;
  // Waits until the count of changes differs from `seen` (at once when it already does),
  // `timeout` passes or `stop` is requested.
  void wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout, std::stop_token stop) const;

 private:
  CaptureState snapshot() const;  // with the mutex held
  CaptureState changed(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;
  std::optional<ActiveSkip> active_;
  std::set<std::string> skipped_;
  std::optional<ManualPause> manual_;
  ChangeSignal changes_;  // counts the changes made from outside the supervisor
};

}  // namespace nimbrel::recording
