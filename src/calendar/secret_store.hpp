#pragma once
// The keychain: short secrets (refresh tokens, a calendar feed's address) kept by the desktop's
// secret service under the service "nimbrel" and one account name each. A small interface, so
// that tests can put a store in its place that fails on demand
// (tests/support/fake_secret_store.hpp); the real one is `secret_service_store` (libsecret).
//
// Threads and locks: a store is shared by the calendar sources, the engine thread and the
// calendar commands, so its calls may run on several threads at once; the program does not
// serialise them. Values never reach a log or an error text.
//
// `SecretStore` (`secret_store.hpp`): `store_secret` (replaces), `stored_secret` (none when
// missing), `forget_secret` (a missing item is no error) for the service "nimbrel" and the accounts
// "calendar.google", "calendar.microsoft", "calendar.ics". `secret_service_store()` is the Secret
// Service through libsecret (generic items with the attributes "service" and "account", default
// collection). Values never reach a log or an error text. Tests run the real one against
// `tests/support/secret_service.hpp` (gnome-keyring-daemon unlocked in a temporary home on a
// private bus, started once per test program; never locked) and use
// `tests/support/fake_secret_store.hpp` to make stores, reads or deletes fail.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nimbrel::calendar {

// The service every item belongs to, and the accounts of the calendar's items.
inline constexpr std::string_view kSecretService = "nimbrel";
inline constexpr std::string_view kGoogleAccount = "calendar.google";        // Google refresh token
inline constexpr std::string_view kMicrosoftAccount = "calendar.microsoft";  // Microsoft refresh token
inline constexpr std::string_view kIcsAccount = "calendar.ics";              // the feed's address

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // Stores the value under the account, replacing an earlier one (at most one item per
  // account). Fails with "store secret in keychain".
  virtual Result<void> store_secret(std::string_view account, std::string_view value) = 0;
  // The stored value; none when the account has no item. Fails with "read secret from keychain".
  virtual Result<std::optional<std::string>> stored_secret(std::string_view account) = 0;
  // Deletes the account's item; a missing item is no error. Fails with "delete secret from
  // keychain".
  virtual Result<void> forget_secret(std::string_view account) = 0;
};

// The desktop's secret service (the Secret Service D-Bus API, through libsecret), on the session
// bus of DBUS_SESSION_BUS_ADDRESS; items go to the default collection.
std::shared_ptr<SecretStore> secret_service_store();

}  // namespace nimbrel::calendar
