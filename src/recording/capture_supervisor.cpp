#include "recording/capture_supervisor.hpp"

#include "core/log.hpp"

namespace nimbrel::recording {

namespace {

const std::shared_ptr<spdlog::logger>& capture_supervisor_logger() {
  static const auto l = log::get("nimbrel::recording");
  return l;
}

}  // namespace

CaptureSupervisor::CaptureSupervisor(std::shared_ptr<CaptureControl> control, std::unique_ptr<Devices> devices,
                                     FindSkip find_skip, OnCaptureChange on_change)
    : control_(std::move(control)),
      devices_(std::move(devices)),
      find_skip_(std::move(find_skip)),
      on_change_(std::move(on_change)) {}

void CaptureSupervisor::pass(const LocalTime& now) {
  bool notify = control_->expire_pause(now.utc);
  std::optional<ActiveSkip> skip;
  if (find_skip_) skip = find_skip_(now, control_->skipped());
  notify = control_->arm_event(std::move(skip)) || notify;
  notify = reconcile(control_->suspended()) || notify;
  if (notify && on_change_) on_change_(control_->state());
}

// Brings the devices in line; true when they were started or stopped.
bool CaptureSupervisor::reconcile(bool suspended) {
  if (running_ && (suspended || devices_->failed())) {
    if (!suspended) capture_supervisor_logger()->warn("capture devices failed; restarting them");
    devices_->stop();
    running_ = false;
    return true;
  }
  if (running_ || suspended) return false;
  if (auto started = devices_->start(); !started) {
    if (!start_failure_reported_) {
      capture_supervisor_logger()->warn("capture could not start: {}", started.error().message());
      start_failure_reported_ = true;
    }
    return false;
  }
  running_ = true;
  start_failure_reported_ = false;
  return true;
}

void CaptureSupervisor::shut_down() {
  if (!running_) return;
  devices_->stop();
  running_ = false;
}

CaptureSupervisorThread::CaptureSupervisorThread(std::shared_ptr<CaptureControl> control,
                                                 std::function<std::unique_ptr<Devices>()> make_devices,
                                                 FindSkip find_skip, OnCaptureChange on_change,
                                                 SupervisorSettings settings)
    : thread_([control, make_devices = std::move(make_devices), find_skip = std::move(find_skip),
               on_change = std::move(on_change), settings = std::move(settings)](std::stop_token stop) mutable {
        CaptureSupervisor supervisor(control, make_devices(), std::move(find_skip), std::move(on_change));
        while (!stop.stop_requested()) {
          const auto seen = control->changes();
          supervisor.pass(settings.clock());
          control->wait_for_change(seen, settings.max_wait, stop);
        }
        supervisor.shut_down();
      }) {}

}  // namespace nimbrel::recording
