#pragma once
// Calendar account services for tests: a desktop calendar whose access is scripted, a browser
// sign-in that can be held until it is let through or cancelled, web and feed sources that are
// fake calendar sources (a feed's check reads the scripted text as the real source reads its
// download), and the keychain in memory (tests/support/fake_secret_store.hpp).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calendar/connect.hpp"
#include "calendar/ics.hpp"
#include "tests/support/fake_calendar_provider.hpp"
#include "tests/support/fake_secret_store.hpp"

namespace nimbrel::testing {

class FakeAccountServices : public calendar::connect::Services {
 public:
  using Kind = calendar::ProviderKind;

  // The desktop calendar.
  Result<void> request_desktop_access() override {
    std::lock_guard lock(mutex_);
    ++access_requests_;
    if (desktop_refusal_) return fail(*desktop_refusal_);
    desktop_granted_ = true;
    return {};
  }
  bool desktop_access_granted() override {
    std::lock_guard lock(mutex_);
    return desktop_granted_;
  }
  std::shared_ptr<calendar::CalendarProvider> desktop_source() override { return source(Kind::Apple); }

  // The sign-in: opens "https://sign-in.test/KIND", then (while held) waits for let_through or
  // its flag, then keeps the refresh token "refresh-KIND".
  Result<std::string> sign_in(Kind kind, const calendar::connect::OpenUrl& open,
                              const calendar::connect::CancelFlag& cancel) override {
    NIMBREL_TRY(open(std::string("https://sign-in.test/") + std::string(calendar::kind_name(kind))));
    std::unique_lock lock(mutex_);
    ++waiting_;
    changed_.notify_all();
    // The flag is read between waits, as the browser wait reads it.
    while (hold_sign_in_ && passes_ == 0 && !cancel->load()) changed_.wait_for(lock, std::chrono::milliseconds(20));
    --waiting_;
    if (hold_sign_in_ && passes_ == 0) return fail("connect cancelled");
    if (hold_sign_in_) --passes_;
    if (sign_in_failure_) return fail(*sign_in_failure_);
    keychain.set_item(*calendar::connect::secret_account(kind), "refresh-" + std::string(calendar::kind_name(kind)));
    return std::string("access-token");
  }
  calendar::connect::WebSource web_source(Kind kind) override {
    return {source(kind), [this, kind]() -> Result<std::string> {
              std::lock_guard lock(mutex_);
              auto it = labels_.find(kind);
              if (it == labels_.end()) return fail("fetch primary calendar");
              return it->second;
            }};
  }

  calendar::connect::FeedSource feed_source(const std::string& url) override {
    {
      std::lock_guard lock(mutex_);
      feed_urls_.push_back(url);
    }
    return {source(Kind::Ics), [this](calendar::Date date) -> Result<std::optional<std::string>> {
              std::optional<std::string> text;
              {
                std::lock_guard lock(mutex_);
                ++feed_fetches_;
                text = feed_text_;
              }
              if (!text) return fail("fetch ICS feed");
              return calendar::ics::check_feed(*text, date);
            }};
  }

  calendar::SecretStore& secrets() override { return keychain; }

  // Scripting.
  void refuse_desktop(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    desktop_refusal_ = std::move(message);
  }
  void grant_desktop(bool granted) {
    std::lock_guard lock(mutex_);
    desktop_granted_ = granted;
  }
  void fail_sign_in(std::optional<std::string> message) {
    std::lock_guard lock(mutex_);
    sign_in_failure_ = std::move(message);
  }
  // Sign-ins wait (as for the browser) until let through or cancelled.
  void hold_sign_in() {
    std::lock_guard lock(mutex_);
    hold_sign_in_ = true;
  }
  // Lets one held sign-in through (as the browser coming back).
  void let_through() {
    std::lock_guard lock(mutex_);
    ++passes_;
    changed_.notify_all();
  }
  void wait_for_sign_ins(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_ >= count; });
  }
  void set_label(Kind kind, std::string label) {
    std::lock_guard lock(mutex_);
    labels_[kind] = std::move(label);
  }
  void set_feed(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    feed_text_ = std::move(text);
  }

  // What happened.
  std::vector<std::string> feed_urls() const {
    std::lock_guard lock(mutex_);
    return feed_urls_;
  }
  int access_requests() const {
    std::lock_guard lock(mutex_);
    return access_requests_;
  }
  int feed_fetches() const {
    std::lock_guard lock(mutex_);
    return feed_fetches_;
  }
  // Each kind's source is made once; every later source of the kind is the same fake.
  std::shared_ptr<FakeCalendarProvider> source(Kind kind) {
    std::lock_guard lock(mutex_);
    auto& s = sources_[kind];
    if (!s) s = std::make_shared<FakeCalendarProvider>(kind);
    return s;
  }

  // The keychain, to fill, look at and make fail.
  FakeSecretStore keychain;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> desktop_refusal_;
  bool desktop_granted_ = false;
  std::optional<std::string> sign_in_failure_;
  bool hold_sign_in_ = false;
  int passes_ = 0;
  int waiting_ = 0;
  std::map<Kind, std::string> labels_;
  std::optional<std::string> feed_text_;
  std::vector<std::string> feed_urls_;
  std::map<Kind, std::shared_ptr<FakeCalendarProvider>> sources_;
  int access_requests_ = 0;
  int feed_fetches_ = 0;
};

}  // namespace nimbrel::testing
