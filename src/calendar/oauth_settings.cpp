// The two providers' settings. The identifiers and Google's secret come from the build (CMake
// cache variables, compiled into this file only); nothing of them is written in the source.
#include "calendar/oauth.hpp"

#ifndef NIMBREL_GOOGLE_CLIENT_ID
#define NIMBREL_GOOGLE_CLIENT_ID ""
#endif
#ifndef NIMBREL_GOOGLE_CLIENT_SECRET
#define NIMBREL_GOOGLE_CLIENT_SECRET ""
#endif
#ifndef NIMBREL_MICROSOFT_CLIENT_ID
#define NIMBREL_MICROSOFT_CLIENT_ID ""
#endif

namespace nimbrel::calendar::oauth {

const ProviderSettings& google_settings() {
  static const ProviderSettings settings{
      .auth_url = "https://accounts.google.com/o/oauth2/v2/auth",
      .token_url = "https://oauth2.googleapis.com/token",
      .client_id = NIMBREL_GOOGLE_CLIENT_ID,
      .scopes = {"https://www.googleapis.com/auth/calendar.readonly"},
      .extra_params = {{"access_type", "offline"}, {"prompt", "consent"}},
      .keychain_account = std::string(kGoogleAccount),
      .client_secret = std::string(NIMBREL_GOOGLE_CLIENT_SECRET),
  };
  return settings;
}

const ProviderSettings& microsoft_settings() {
  static const ProviderSettings settings{
      .auth_url = "https://login.microsoftonline.com/common/oauth2/v2.0/authorize",
      .token_url = "https://login.microsoftonline.com/common/oauth2/v2.0/token",
      .client_id = NIMBREL_MICROSOFT_CLIENT_ID,
      .scopes = {"https://graph.microsoft.com/Calendars.Read", "offline_access"},
      .extra_params = {},
      .keychain_account = std::string(kMicrosoftAccount),
      .client_secret = std::nullopt,
  };
  return settings;
}

}  // namespace nimbrel::calendar::oauth
