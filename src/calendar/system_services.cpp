/*
 * Builds the calendar sources and runs the sign-in by handing the stored settings and the shared
 * keychain to the provider modules. For a given kind, sign-in and the web source work with the
 * same keychain object and the same OAuth settings.
 */
#include "calendar/system_services.hpp"

#include <utility>

#include "calendar/eds.hpp"
#include "calendar/google.hpp"
#include "calendar/ics_provider.hpp"
#include "calendar/msgraph.hpp"

namespace nimbrel::calendar::connect {

SystemServices::SystemServices(std::shared_ptr<SecretStore> secrets) : SystemServices(std::move(secrets), Settings{}) {}

SystemServices::SystemServices(std::shared_ptr<SecretStore> secrets, Settings settings)
    : secrets_(std::move(secrets)), settings_(std::move(settings)) {}

Result<void> SystemServices::request_desktop_access() { return eds::request_access(); }

std::shared_ptr<CalendarProvider> SystemServices::desktop_source() { return std::make_shared<eds::EdsProvider>(); }

// Any kind other than Microsoft gets the Google settings, and web_source chooses the same way, so
// a kind without OAuth is not rejected here.
const oauth::ProviderSettings& SystemServices::oauth_settings(ProviderKind kind) const {
  return kind == ProviderKind::Microsoft ? settings_.microsoft : settings_.google;
}

Result<std::string> SystemServices::sign_in(ProviderKind kind, const OpenUrl& open, const CancelFlag& cancel) {
  return oauth::connect(oauth_settings(kind), *secrets_, open, *cancel, settings_.redirect);
}

WebSource SystemServices::web_source(ProviderKind kind) {
  if (kind == ProviderKind::Microsoft) {
    auto source = std::make_shared<msgraph::MsGraphProvider>(secrets_, settings_.microsoft);
    // The callback holds its own shared pointer, so the provider lives on even when the source
    // beside it is dropped.
    return {source, [source] { return source->account_label(); }};
  }
  auto source = std::make_shared<google::GoogleProvider>(secrets_, settings_.google);
  return {source, [source] { return source->account_label(); }};
}

FeedSource SystemServices::feed_source(const std::string& url) {
  auto source = std::make_shared<ics::IcsProvider>(
      url, settings_.ics_reader, [] { return std::chrono::steady_clock::now(); }, settings_.ics_walls);
  return {source, [source](Date date) { return source->check(date); }};
}

}  // namespace nimbrel::calendar::connect
