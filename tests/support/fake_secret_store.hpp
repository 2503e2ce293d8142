/*
 * Keeps secrets in one map keyed by account, behind a mutex that the store operations share with
 * the scripting calls, so a test can flip a switch while another thread uses the store. A switch
 * stays on until it is turned off, and it is checked before the map is touched, so a refused
 * operation leaves the items as they were.
 */
#pragma once
// A keychain in memory that fails on demand: each operation can be made to fail for every
// account, with the real store's messages. Counts the stores, so tests see retries.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "calendar/secret_store.hpp"

namespace nimbrel::testing {

class FakeSecretStore final : public calendar::SecretStore {
 public:
  Result<void> store_secret(std::string_view account, std::string_view value) override {
    std::lock_guard lock(mutex_);
    // Counted before the switch is checked, so refused attempts count too: one refusal and one
    // success give 2.
    ++store_calls_;
    if (fail_store_) return fail(Error::msg("the keyring is locked").context("store secret in keychain"));
    // Replaces an earlier value; key and value are copied, so the caller's views need not outlive
    // the call.
    items_[std::string(account)] = std::string(value);
    return {};
  }
  Result<std::optional<std::string>> stored_secret(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fail_read_) return fail(Error::msg("the keyring is locked").context("read secret from keychain"));
    auto it = items_.find(std::string(account));
    // An unknown account is a success holding an empty optional, distinct from a failed read.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  Result<void> forget_secret(std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (fail_forget_) return fail(Error::msg("the keyring is locked").context("delete secret from keychain"));
    // Erasing an absent account does nothing, so forgetting twice still succeeds.
    items_.erase(std::string(account));
    return {};
  }

  // What the account holds now, read without the failure switches.
  std::optional<std::string> item(std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find(std::string(account));
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  // Bypasses both fail_store_ and the store count.
  void set_item(std::string_view account, std::string value) {
    std::lock_guard lock(mutex_);
    items_[std::string(account)] = std::move(value);
  }
  void fail_store(bool on) { std::lock_guard lock(mutex_); fail_store_ = on; }
  void fail_read(bool on) { std::lock_guard lock(mutex_); fail_read_ = on; }
  void fail_forget(bool on) { std::lock_guard lock(mutex_); fail_forget_ = on; }
  int store_calls() const { std::lock_guard lock(mutex_); return store_calls_; }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> items_;
  bool fail_store_ = false;
  bool fail_read_ = false;
  bool fail_forget_ = false;
  int store_calls_ = 0;
};

}  // namespace nimbrel::testing
