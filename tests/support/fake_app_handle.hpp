/*
 * Test code scripts the outcomes, the code under test calls the overrides, and the test then reads
 * back what was recorded. One mutex guards the recordings and the scripts, so calls may come from
 * several threads. Scripted callbacks run outside that lock, and the readers return copies that
 * later calls don't change.
 */
#pragma once
// A stand-in for the desktop shell in tests: records broadcasts and opener calls, and answers
// the folder picker, and opening an address (the user's browser), with scripted results.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"

namespace nimbrel::testing {

class FakeAppHandle : public AppHandle {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(event, payload);
  }

  Result<std::optional<std::filesystem::path>> pick_directory() override {
    std::function<Result<std::optional<std::filesystem::path>>()> picker;
    {
      std::lock_guard lock(mutex_);
      ++picks_;
      // Copied out so that it runs unlocked: a picker that calls back into this handle would
      // otherwise deadlock on the non-recursive mutex. The pick is already counted while the
      // picker runs.
      picker = picker_;
    }
    if (picker) return picker();
    // Without a script the pick succeeds but holds no folder.
    return std::optional<std::filesystem::path>{};
  }

  Result<void> open_url(const std::string& url) override {
    // Must run before the lock below, since `opened` takes the same mutex. A scripted opener
    // failure ends the call here, so the browser never runs.
    NIMBREL_TRY(opened(url));
    std::function<Result<void>(const std::string&)> browser;
    {
      std::lock_guard lock(mutex_);
      browser = browser_;
    }
    if (browser) return browser(url);
    return {};
  }
  Result<void> open_path(const std::filesystem::path& path) override { return opened(path.string()); }
  Result<void> reveal_path(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    revealed_.push_back(path.string());
    if (opener_failure_) return fail(*opener_failure_);
    return {};
  }

  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shown_;
  }

  // Scripting.
  void set_picker(std::function<Result<std::optional<std::filesystem::path>>()> picker) {
    std::lock_guard lock(mutex_);
    picker_ = std::move(picker);
  }
  // What opening an address does after it is recorded (e.g. a scripted browser).
  void set_browser(std::function<Result<void>(const std::string&)> browser) {
    std::lock_guard lock(mutex_);
    browser_ = std::move(browser);
  }
  // Stays in force for every later open_url, open_path and reveal_path; no method clears it.
  void fail_opener(std::string text) {
    std::lock_guard lock(mutex_);
    opener_failure_ = std::move(text);
  }

  // What happened.
  std::vector<std::pair<std::string, nlohmann::json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> revealed() const {
    std::lock_guard lock(mutex_);
    return revealed_;
  }
  // Addresses and paths share this list in call order; revealed paths are kept apart.
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  int picks() const {
    std::lock_guard lock(mutex_);
    return picks_;
  }
  int shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Records before checking for failure: after fail_opener("x"), open_path("a") returns "x" and
  // still leaves "a" in the list.
  Result<void> opened(std::string what) {
    std::lock_guard lock(mutex_);
    opened_.push_back(std::move(what));
    if (opener_failure_) return fail(*opener_failure_);
    return {};
  }

  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> revealed_, opened_;
  std::function<Result<std::optional<std::filesystem::path>>()> picker_;
  std::function<Result<void>(const std::string&)> browser_;
  std::optional<std::string> opener_failure_;
  int picks_ = 0;
  int shown_ = 0;
};

}  // namespace nimbrel::testing
