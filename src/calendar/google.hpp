#pragma once
// Google Calendar: the events of one local day from the account's primary calendar, one request
// of at most 250 events (first page only), and the account's label.
//
// Threads and locks: shared between the engine thread and the calendar commands' tasks; its only
// state is the token cache (token_cache.hpp), taken before a request is built. Each call makes
// its own HTTP client.
//
// `google::GoogleProvider` and `msgraph::MsGraphProvider` (`CalendarProvider`s, plus
// `account_label`): one GET of the day's window with a fresh client (`api_get`, web_api.hpp:
// bearer, 30 s, answers up to 32 MiB, first page of 250 only), answers read by `json_fields` (exact
// keys, null = absent, wrong types fail the day with "decode the response body") and mapped by
// `map_events` (tables in tests). Google's dates and Graph's all-day events take the local date's
// first instant (`day_bounds`); Graph's all-day events outside the requested day are left out
// (Graph gives them as UTC midnights, which overlap the neighbouring day). Their addresses are the
// services' own; tests send them to `tests/support/fake_calendar_services.hpp` (Google's and
// Microsoft's OAuth, the Calendar API and Graph on one loopback HTTPS server, through the HTTP
// client's test seam) and sign in with its `ScriptedBrowser`.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"
#include "calendar/json_fields.hpp"
#include "calendar/secret_store.hpp"
#include "calendar/token_cache.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::google {

// The Calendar API's address.
inline constexpr std::string_view kApiBase = "https://www.googleapis.com";
// The label when the primary calendar names none.
inline constexpr std::string_view kDefaultLabel = "Google Calendar";

// The events of one answer of the events list, in its order. An item whose start or end has no
// local time is left out; a malformed item (no `id`, a `dateTime` that is not RFC 3339, a key of
// the wrong type) fails the whole answer with "decode the response body".
Result<std::vector<CalendarEvent>> map_events(const json_fields::Json& page);

class GoogleProvider final : public CalendarProvider {
 public:
  explicit GoogleProvider(std::shared_ptr<SecretStore> secrets,
                          const oauth::ProviderSettings& settings = oauth::google_settings())
      : tokens_(settings, std::move(secrets)) {}

  ProviderKind kind() const override { return ProviderKind::Google; }
  // Fails with the token's error, "list Google Calendar events" over the client's error, the
  // status error, or the decoding error.
  Result<std::vector<CalendarEvent>> events_for_day(Date date) override;
  // The primary calendar's `id` when it is a string, else "Google Calendar". Fails with the
  // token's error, "fetch primary calendar", the status error or "decode the response body".
  Result<std::string> account_label();

 private:
  oauth::AccessTokenCache tokens_;
};

}  // namespace nimbrel::calendar::google
