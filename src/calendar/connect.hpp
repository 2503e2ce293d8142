#pragma once
// Calendar accounts: connecting one (the desktop calendar, a Google or Microsoft account signed
// in through the browser, an iCalendar feed), checking a pasted feed address, and re-creating
// the sources of the stored accounts at start-up without any network call.
//
// The module keeps no state: it installs sources in the engine (one per kind; the last install
// of a kind wins) and reaches the outside through `Services` (the desktop calendar, the
// browser sign-in, the sources, the secret store). The real services are `SystemServices`
// (system_services.hpp); tests give fakes (tests/support/fake_account_services.hpp).
//
// Threads: connect_provider and connect_ics block (a sign-in waits up to 300 s for the browser)
// and run on the task pool, several at once; restore_providers runs once on the main thread at
// start-up. No lock of their own; the engine's provider lock is taken inside set_provider.
//
// `connect` (no state; logger "nimbrel::calendar::connect"): `connect_provider` (the `apple` kind
// is the desktop calendar, labelled "Desktop calendar"; google and microsoft sign in through the
// browser, then label the account by its own request, else "Google Calendar" / "Microsoft 365"),
// `connect_ics` (the feed source's `check` downloads the feed and has a feed reader read it for
// today and give its calendar name, `IcsProvider::check`, so neither the module nor the program
// reaches libical; label = X-WR-CALNAME, else the address's host, else "ICS"; the address is kept in
// the secret store, never in `config.json` or a log), `normalize_ics_url` ("webcal://" → "https://"; any other scheme
// refused) and `restore_providers` (start-up, right after the engine: the sources of the stored
// accounts whose secret is stored, the desktop calendar while access stands; no network, no call to
// the calendar service). They reach the outside through `connect::Services` (desktop calendar,
// sign-in, sources, secret store), kept in `AppState::calendar_services`: start-up's is
// `SystemServices` (`system_services`: `eds` for the desktop calendar, whose stored account is
// always restored since the desktop asks no permission; `oauth::connect`, `GoogleProvider`,
// `MsGraphProvider`, `IcsProvider`, the Secret Service keychain; its OAuth settings are the tests'
// seam); a fake in `tests/support/fake_account_services.hpp`. Start-up builds the engine, then
// `SystemServices`, then restores, before the window exists. `calendar_flow_test` runs the commands
// on `SystemServices` against the stand-in web services, a feed on the loopback HTTPS server and
// gnome-keyring on a private bus, through a restart without network.
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/config.hpp"
#include "calendar/engine.hpp"
#include "calendar/event.hpp"
#include "calendar/secret_store.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::connect {

// Opens an address in the user's browser.
using OpenUrl = std::function<Result<void>(const std::string& url)>;
// Raised to end a sign-in that waits for the browser ("connect cancelled").
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The secret-store account of a kind (the web accounts' refresh tokens, the feed's address);
// none for the desktop calendar, which keeps no secret.
std::optional<std::string_view> secret_account(ProviderKind kind);

// The label of a connected desktop calendar, and the labels of the other kinds when their own
// cannot be found.
inline constexpr std::string_view kDesktopLabel = "Desktop calendar";
inline constexpr std::string_view kGoogleLabel = "Google Calendar";
inline constexpr std::string_view kMicrosoftLabel = "Microsoft 365";
inline constexpr std::string_view kIcsLabel = "ICS";

// A web account's source (empty token cache) with the request for its account label.
struct WebSource {
  std::shared_ptr<CalendarProvider> source;
  std::function<Result<std::string>()> account_label;
};

// A feed's source with a connect's check of the feed: one download, read for the date given;
// it gives the feed's calendar name (none when it has none) or fails as the download or the
// reading fails. The source keeps the download (the first day asked for right after needs no
// second download).
struct FeedSource {
  std::shared_ptr<CalendarProvider> source;
  std::function<Result<std::optional<std::string>>(Date)> check;
};

// What accounts reach outside the program.
class Services {
 public:
  virtual ~Services() = default;

  // The desktop calendar (the apple kind): the access request of a connect (may block), whether
  // access stands without asking or calling the calendar service (start-up), and a new source.
  virtual Result<void> request_desktop_access() = 0;
  virtual bool desktop_access_granted() = 0;
  virtual std::shared_ptr<CalendarProvider> desktop_source() = 0;

  // Signs a web account (google, microsoft) in through the browser and keeps its refresh token
  // in the secret store; blocks until the browser comes back, the flag is raised or the wait
  // times out. The access token it returns is not used here.
  virtual Result<std::string> sign_in(ProviderKind kind, const OpenUrl& open, const CancelFlag& cancel) = 0;
  virtual WebSource web_source(ProviderKind kind) = 0;

  // The source of one feed address; downloads nothing yet.
  virtual FeedSource feed_source(const std::string& url) = 0;

  // The keychain.
  virtual SecretStore& secrets() = 0;
};

// Connects an account of a kind other than ics, installs its source and returns its label.
// Nothing is installed when the connect fails ("ICS connects via calendar_connect_ics" for ics).
Result<std::string> connect_provider(Services& services, engine::Engine& engine, ProviderKind kind,
                                     const OpenUrl& open, const CancelFlag& cancel);

// Connects the feed at a normalised address: downloads and reads it, keeps the address in the
// secret store and installs the source; returns its label (the feed's calendar name, else the
// address's host, else "ICS"). A failure stores and installs nothing.
Result<std::string> connect_ics(Services& services, engine::Engine& engine, const std::string& url);

// The pasted feed address, trimmed, with "webcal://" turned into "https://"; any other scheme
// than those two (compared byte for byte) fails with "the calendar link must start with
// https:// or webcal://".
Result<std::string> normalize_ics_url(std::string_view text);

// Installs the sources of the stored accounts, disabled ones too, without any network call or
// call to the desktop calendar service: a feed or web account whose secret is stored, the
// desktop calendar while access stands. A failure to read a secret is logged; unknown kinds are
// skipped.
void restore_providers(Services& services, engine::Engine& engine, const Config& config);

}  // namespace nimbrel::calendar::connect
