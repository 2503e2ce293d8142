#include "recording/capture_control.hpp"

namespace nimbrel::recording {

namespace {

nlohmann::ordered_json suspension_json(const Suspension& s) {
  nlohmann::ordered_json j;
  if (const auto* manual = std::get_if<ManualPause>(&s)) {
    j["kind"] = "manual";
    j["until"] = manual->until ? nlohmann::ordered_json(format_rfc3339(*manual->until)) : nullptr;
  } else {
    const auto& event = std::get<ActiveSkip>(s);
    j["kind"] = "event";
    j["until"] = format_rfc3339(event.until);
    j["event_id"] = event.event_id;
    j["title"] = event.title;
  }
  return j;
}

}  // namespace

nlohmann::ordered_json to_json(const CaptureState& state) {
  nlohmann::ordered_json j;
  j["suspended"] = state.suspended ? suspension_json(*state.suspended) : nullptr;
  j["skipped_events"] = state.skipped_events;
  return j;
}

CaptureControl::CaptureControl(const std::vector<std::string>& skipped) : skipped_(skipped.begin(), skipped.end()) {}

CaptureState CaptureControl::snapshot() const {
  CaptureState s;
  if (manual_)
    s.suspended = *manual_;
  else if (active_)
    s.suspended = *active_;
  s.skipped_events.assign(skipped_.begin(), skipped_.end());
  return s;
}

// The snapshot after a change; the mutex is released before the supervisor is woken.
CaptureState CaptureControl::changed(std::unique_lock<std::mutex>& lock) {
  auto s = snapshot();
  lock.unlock();
  changes_.notify();
  return s;
}

CaptureState CaptureControl::state() const {
  std::lock_guard lock(mu_);
  return snapshot();
}

CaptureState CaptureControl::pause(std::optional<LocalTime> until) {
  std::unique_lock lock(mu_);
  manual_ = ManualPause{until};
  return changed(lock);
}

CaptureState CaptureControl::resume() {
  std::unique_lock lock(mu_);
  manual_.reset();
  if (auto active = std::exchange(active_, std::nullopt)) skipped_.erase(active->event_id);
  return changed(lock);
}

CaptureState CaptureControl::set_event_skipped(const std::string& event_id, bool skipped) {
  std::unique_lock lock(mu_);
  if (skipped) {
    skipped_.insert(event_id);
  } else {
    skipped_.erase(event_id);
    if (active_ && active_->event_id == event_id) active_.reset();
  }
  return changed(lock);
}

bool CaptureControl::expire_pause(SysNanos now) {
  std::lock_guard lock(mu_);
  if (!manual_ || !manual_->until || manual_->until->utc > now) return false;
  manual_.reset();
  return true;
}

std::vector<std::string> CaptureControl::skipped() const {
  std::lock_guard lock(mu_);
  return {skipped_.begin(), skipped_.end()};
}

bool CaptureControl::arm_event(std::optional<ActiveSkip> skip) {
  std::lock_guard lock(mu_);
  if (active_ == skip) return false;
  active_ = std::move(skip);
  return true;
}

bool CaptureControl::suspended() const {
  std::lock_guard lock(mu_);
  return manual_ || active_;
}

std::uint64_t CaptureControl::changes() const { return changes_.count(); }

void CaptureControl::wait_for_change(std::uint64_t seen, std::chrono::milliseconds timeout,
                                     std::stop_token stop) const {
  changes_.wait(seen, timeout, stop);
}

}  // namespace nimbrel::recording
