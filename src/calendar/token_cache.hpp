#pragma once
// AccessTokenCache: the short-lived access token of one connected Google or Microsoft account,
// refreshed with the refresh token from the keychain when it has less than a minute left. Never
// persisted: after a restart the first request refreshes.
//
// When the provider rotates the refresh token and the keychain cannot store the new one, the
// new tokens are used all the same: the new refresh token is kept in memory (and used for the
// next refresh), a warning is logged, and storing it is tried again at the next refresh.
//
// Threads and locks: shared by the calendar engine thread and the calendar commands' tasks.
// `mutex_` guards the cached token and the unsaved refresh token, taken briefly, never across a
// request. Refreshes of one keychain account run one at a time, under a lock of that account
// (process-wide, taken before `mutex_`), so a rotated refresh token is never used twice.
//
// `token_cache`: `AccessTokenCache(settings, secrets).get()` hands out the cached access token
// while it has more than 60 s left, else refreshes (3,300 s when the answer has no `expires_in`).
// Refreshes of one keychain account run one at a time (a process-wide lock per account, taken
// before the cache's own; waiters take the fresh token). A rotated refresh token that the keychain
// cannot store is used from memory, logged as a warning, and stored again at the next refresh.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "calendar/oauth.hpp"
#include "calendar/secret_store.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::oauth {

class AccessTokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  // Without `expires_in` in the token response, a token is taken to live this long.
  static constexpr std::chrono::seconds kDefaultLifetime{3300};
  // A token with this little life left, or less, is refreshed rather than handed out.
  static constexpr std::chrono::seconds kMargin{60};

  AccessTokenCache(ProviderSettings settings, std::shared_ptr<SecretStore> secrets)
      : settings_(std::move(settings)), secrets_(std::move(secrets)) {}

  // A valid access token. Fails with the client-identifier message, "read secret from keychain",
  // "not connected: no refresh token stored" or "refresh access token"; a failure leaves the
  // cache as it was.
  Result<std::string> get();

  const ProviderSettings& settings() const { return settings_; }

 private:
  struct Token {
    std::string access_token;
    Clock::time_point expires_at;
  };
  std::optional<std::string> fresh_token();
  Result<std::string> refresh();

  const ProviderSettings settings_;
  const std::shared_ptr<SecretStore> secrets_;
  std::mutex mutex_;
  std::optional<Token> token_;
  std::optional<std::string> unsaved_refresh_token_;
};

}  // namespace nimbrel::calendar::oauth
