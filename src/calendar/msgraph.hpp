#pragma once
// Microsoft Graph: the events of one local day from the signed-in user's calendar view, one
// request of at most 250 events (first page only) with every date-time given in UTC, and the
// account's label.
//
// All-day events are dates, not instants: Graph writes them as midnight in the zone asked for
// (UTC here), so their start and end are read as the local midnight of those dates, and an
// all-day event that does not touch the requested day is left out.
//
// Threads and locks: as the Google source (google.hpp).
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"
#include "calendar/json_fields.hpp"
#include "calendar/secret_store.hpp"
#include "calendar/token_cache.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::msgraph {

// Graph's address.
inline constexpr std::string_view kApiBase = "https://graph.microsoft.com";
// The label when the profile names no address.
inline constexpr std::string_view kDefaultLabel = "Microsoft 365";

// A date-time without offset, "%Y-%m-%dT%H:%M:%S" with an optional fraction, taken as UTC; none
// when the whole text is not of that form.
std::optional<SysNanos> parse_utc_date_time(std::string_view text);

// The events of one calendar-view answer for `date`, in its order. An item whose start or end
// is absent or does not parse is left out, and so is an all-day item outside the date's window;
// a malformed item (no `id`, a `start` or `end` without `dateTime`, a key of the wrong type)
// fails the whole answer with "decode the response body".
Result<std::vector<CalendarEvent>> map_events(const json_fields::Json& page, Date date);

class MsGraphProvider final : public CalendarProvider {
 public:
  explicit MsGraphProvider(std::shared_ptr<SecretStore> secrets,
                           const oauth::ProviderSettings& settings = oauth::microsoft_settings())
      : tokens_(settings, std::move(secrets)) {}

  ProviderKind kind() const override { return ProviderKind::Microsoft; }
  // Fails with the token's error, "list Graph calendar view" over the client's error, the status
  // error, or the decoding error.
  Result<std::vector<CalendarEvent>> events_for_day(Date date) override;
  // The profile's `mail`, else its `userPrincipalName`, else "Microsoft 365" (see the .cpp).
  // Fails with the token's error, "fetch Graph profile", the status error or "decode the
  // response body".
  Result<std::string> account_label();

 private:
  oauth::AccessTokenCache tokens_;
};

}  // namespace nimbrel::calendar::msgraph
