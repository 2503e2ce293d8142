#pragma once
// Connecting a Google or Microsoft calendar account: the OAuth 2.0 authorisation-code flow for
// native applications with PKCE (S256) and a state value, in the user's browser, with the
// redirect caught on the loopback address (redirect_listener.hpp); and the token requests (code
// exchange and refresh) that the token cache (token_cache.hpp) also uses.
//
// The client identifiers and Google's client secret are build settings (the CMake cache
// variables NIMBREL_GOOGLE_CLIENT_ID, NIMBREL_MICROSOFT_CLIENT_ID and
// NIMBREL_GOOGLE_CLIENT_SECRET). Tokens and the client secret never reach a log or an error
// text: token errors carry the HTTP status and the provider's error code only.
//
// Threads and locks: blocking code on the caller's thread, no state and no locks of its own.
//
// `oauth`: `google_settings()` and `microsoft_settings()` (endpoints, scopes, keychain account);
// the client identifiers and Google's client secret are the CMake cache variables
// `NIMBREL_GOOGLE_CLIENT_ID`, `NIMBREL_MICROSOFT_CLIENT_ID`, `NIMBREL_GOOGLE_CLIENT_SECRET`,
// compiled into `oauth_settings.cpp` only (empty: connects and refreshes fail with the
// client-identifier message). `connect(settings, secrets, open, cancel, RedirectSettings)`:
// listener, PKCE and state, the browser, the wait, the code exchange, the refresh token stored
// (nothing is written before that). Token requests (`exchange_code`, `refresh_grant`) are form
// POSTs, no redirects, 30 s, replies up to 1 MiB; a secret means HTTP Basic, none `client_id` in
// the form; their errors carry the status and the provider's error code only, never a body, token
// or secret. `decode_token_response` takes an `expires_in` above a day as a day (floats and digit
// text included) and refuses a negative or non-finite one.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "calendar/redirect_listener.hpp"
#include "calendar/secret_store.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::oauth {

// One OAuth provider's fixed settings.
struct ProviderSettings {
  std::string auth_url;   // the authorisation endpoint
  std::string token_url;  // the token endpoint
  std::string client_id;  // empty when the build did not provide one
  std::vector<std::string> scopes;
  std::vector<std::pair<std::string, std::string>> extra_params;  // added to the authorisation request
  std::string keychain_account;  // where the refresh token is kept
  std::optional<std::string> client_secret;
};

// Google: read-only calendar scope, offline access with consent, a confidential client when the
// build gives a secret.
const ProviderSettings& google_settings();
// Microsoft identity platform, common tenant: Graph's Calendars.Read and offline_access; a
// public client.
const ProviderSettings& microsoft_settings();

// What the token endpoint is asked with: the identifier, the endpoints, the secret when there is
// a non-empty one (then HTTP Basic authentication, otherwise `client_id` in the form), and the
// redirect address of a connect.
struct Client {
  std::string client_id;
  std::string auth_url;
  std::string token_url;
  std::optional<std::string> client_secret;
  std::optional<std::string> redirect_uri;
};

// Fails with "no OAuth client id configured for this provider (set NIMBREL_*_CLIENT_ID at build
// time)" when the build gave no identifier, and with "invalid endpoint address" for an endpoint
// that is not an http(s) address with a host.
Result<Client> basic_client(const ProviderSettings& settings, std::optional<std::string> redirect_uri);

// The authorisation address: response type "code", the identifier, the state, the S256
// challenge, the redirect address, the scopes joined by spaces, then the provider's extra
// parameters.
std::string authorization_url(const Client& client, const ProviderSettings& settings, std::string_view state,
                              std::string_view code_challenge);

// The longest lifetime a token reply's `expires_in` is taken for.
inline constexpr std::chrono::seconds kMaxTokenLifetime{86'400};

struct TokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::chrono::seconds> expires_in;  // at most kMaxTokenLifetime
};

// A token endpoint's JSON answer: `access_token` (text), `refresh_token` (text or null) and
// `expires_in` (seconds: a number, or text of at most 11 digits; anything above a day is taken
// as a day, a fraction is dropped). Anything else, a negative or non-finite lifetime included,
// fails with "decode the token response".
Result<TokenResponse> decode_token_response(std::string_view body);

// The largest token reply read.
inline constexpr std::uint64_t kMaxTokenReplyBytes = std::uint64_t{1} << 20;

// The token requests: a POST of the form to the token endpoint, no redirects followed, 30 s,
// replies up to kMaxTokenReplyBytes. Failures: the transport's error (the client's own for a
// larger reply), "HTTP status …" (with the provider's error code beneath it
// when it sent one), or "decode the token response".
Result<TokenResponse> exchange_code(const Client& client, std::string_view code, std::string_view verifier);
Result<TokenResponse> refresh_grant(const Client& client, std::string_view refresh_token);

// Opens an address in the user's browser.
using OpenUrl = std::function<Result<void>(const std::string& url)>;

// Connects an account: listens on the loopback address, opens the authorisation address in the
// browser, waits for the redirect (up to `redirect.deadline`), exchanges the code and stores the
// refresh token in the keychain (replacing an older one; nothing is written before that).
// Returns the new access token. Fails with the open function's error, the wait's errors,
// "exchange authorization code", "provider returned no refresh token" or "store refresh token
// in keychain".
Result<std::string> connect(const ProviderSettings& settings, SecretStore& secrets, const OpenUrl& open,
                            const std::atomic<bool>& cancel, const RedirectSettings& redirect = {});

}  // namespace nimbrel::calendar::oauth
