#pragma once
// A calendar source for tests: events scripted per date, a failure switched on and off (an error
// value, or an exception as a library may throw one), and a gate that holds calls until it is
// opened (a slow source). Counts its calls.
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "calendar/event.hpp"

namespace nimbrel::testing {

class FakeCalendarProvider : public calendar::CalendarProvider {
 public:
  explicit FakeCalendarProvider(calendar::ProviderKind kind) : kind_(kind) {}

  calendar::ProviderKind kind() const override { return kind_; }

  Result<std::vector<calendar::CalendarEvent>> events_for_day(calendar::Date date) override {
    std::unique_lock lock(mutex_);
    ++calls_;
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    --waiting_;
    if (thrown_) throw std::runtime_error(*thrown_);
    if (failure_) return fail(*failure_);
    auto it = days_.find(date);
    if (it == days_.end()) return std::vector<calendar::CalendarEvent>{};
    return it->second;
  }

  // Scripting.
  void set_events(calendar::Date date, std::vector<calendar::CalendarEvent> events) {
    std::lock_guard lock(mutex_);
    for (auto& e : events) e.provider = kind_;
    days_[date] = std::move(events);
  }
  void fail_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(message);
  }
  void throw_with(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    thrown_ = std::move(message);
  }
  // While closed, calls wait inside events_for_day.
  void close_gate() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open_gate() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Waits until a call is held at the closed gate.
  void wait_for_waiting_call() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ > 0; });
  }

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  const calendar::ProviderKind kind_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<calendar::Date, std::vector<calendar::CalendarEvent>> days_;
  std::optional<std::string> failure_;
  std::optional<std::string> thrown_;
  bool open_ = true;
  int waiting_ = 0;
  int calls_ = 0;
};

}  // namespace nimbrel::testing
