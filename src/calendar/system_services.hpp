#pragma once
// The account services the program runs with: the desktop calendar on Evolution Data Server,
// the OAuth sign-in in the user's browser, the Google, Microsoft Graph and iCalendar feed
// sources, and the desktop's keychain. Start-up builds one and keeps it in AppState.
//
// Threads and locks: no state of its own beyond its settings; each call may run on any thread.
#include <filesystem>
#include <memory>

#include "calendar/connect.hpp"
#include "calendar/ics_reader_process.hpp"
#include "calendar/oauth.hpp"
#include "calendar/redirect_listener.hpp"
#include "calendar/secret_store.hpp"

namespace nimbrel::calendar::connect {

class SystemServices final : public Services {
 public:
  // The OAuth providers and the browser wait; the defaults are the program's, tests point them
  // at their own services.
  struct Settings {
    oauth::ProviderSettings google = oauth::google_settings();
    oauth::ProviderSettings microsoft = oauth::microsoft_settings();
    oauth::RedirectSettings redirect = {};
    // The feed reader the feed sources start (ics_reader.hpp).
    std::filesystem::path ics_reader = ics::reader_beside_program();
    // Its wall-clock limits (tests whose subject they are not set them far above their need).
    ics::ReaderWalls ics_walls = {};
  };

  explicit SystemServices(std::shared_ptr<SecretStore> secrets);
  SystemServices(std::shared_ptr<SecretStore> secrets, Settings settings);

  Result<void> request_desktop_access() override;
  // The desktop calendar asks for no permission: a stored account keeps its source, whose
  // fetches fail while the calendar service cannot be reached.
  bool desktop_access_granted() override { return true; }
  std::shared_ptr<CalendarProvider> desktop_source() override;

  Result<std::string> sign_in(ProviderKind kind, const OpenUrl& open, const CancelFlag& cancel) override;
  WebSource web_source(ProviderKind kind) override;
  FeedSource feed_source(const std::string& url) override;
  SecretStore& secrets() override { return *secrets_; }

 private:
  const oauth::ProviderSettings& oauth_settings(ProviderKind kind) const;

  std::shared_ptr<SecretStore> secrets_;
  Settings settings_;
};

}  // namespace nimbrel::calendar::connect
