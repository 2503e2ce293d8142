/*
 * Hands out OAuth access tokens from memory and renews them through the account's refresh token
 * when they near expiry. get() tries the cached token, takes the account's refresh lock, looks
 * again and only then calls refresh(). That lock serialises refreshes across cache objects, while
 * mutex_ guards one cache's fields and is not held during grant or keychain calls.
 */
#include "calendar/token_cache.hpp"

#include <map>

#include "core/log.hpp"

namespace nimbrel::calendar::oauth {
namespace {

std::shared_ptr<spdlog::logger> token_cache_logger() { return log::get("nimbrel::calendar::oauth"); }

// The refresh lock of a keychain account, one per account for the life of the process.
std::mutex& refresh_lock(const std::string& account) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
  // Guards the map only; the caller locks the returned mutex after this one is released.
  std::lock_guard lock(guard);
  auto& slot = locks[account];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace

std::optional<std::string> AccessTokenCache::fresh_token() {
  std::lock_guard lock(mutex_);
  if (token_ && Clock::now() + kMargin < token_->expires_at) return token_->access_token;
  return std::nullopt;
}

Result<std::string> AccessTokenCache::get() {
  if (auto token = fresh_token()) return *token;
  std::lock_guard refreshing(refresh_lock(settings_.keychain_account));
  // Another caller may have refreshed while this one waited.
  if (auto token = fresh_token()) return *token;
  return refresh();
}

// Runs under the account's refresh lock but without mutex_, which it takes itself. An early
// failure leaves the cached token and the unsaved refresh token as they were.
Result<std::string> AccessTokenCache::refresh() {
  std::optional<std::string> refresh_token;
  {
    std::lock_guard lock(mutex_);
    // Goes before the keychain's token, which is older because writing this one failed.
    refresh_token = unsaved_refresh_token_;
  }
  if (!refresh_token) {
    refresh_token = NIMBREL_TRY(secrets_->stored_secret(settings_.keychain_account));
    if (!refresh_token) return fail("not connected: no refresh token stored");
  }
  Client client = NIMBREL_TRY(basic_client(settings_, std::nullopt));
  TokenResponse response = NIMBREL_TRY(with_context(refresh_grant(client, *refresh_token), "refresh access token"));
  const Clock::time_point expires_at = Clock::now() + response.expires_in.value_or(kDefaultLifetime);

  // A rotated refresh token, or one an earlier refresh could not store, goes to the keychain.
  std::optional<std::string> to_store = response.refresh_token;
  if (!to_store) {
    std::lock_guard lock(mutex_);
    to_store = unsaved_refresh_token_;
  }
  bool stored = true;
  if (to_store) {
    auto result = secrets_->store_secret(settings_.keychain_account, *to_store);
    if (!result) {
      stored = false;
      token_cache_logger()->warn("store rotated refresh token of {}: {}; kept in memory, stored again at the next refresh",
                     settings_.keychain_account, result.error().describe());
    }
  }

  std::lock_guard lock(mutex_);
  unsaved_refresh_token_ = stored ? std::nullopt : to_store;
  // Copies the string, since the return below moves it out of the response.
  token_ = Token{response.access_token, expires_at};
  return std::move(response.access_token);
}

}  // namespace nimbrel::calendar::oauth
