// Connecting an account: the sign-in against the fake services, with a scripted browser, and
// the keychain through the fake store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "calendar/oauth.hpp"
#include "tests/support/fake_calendar_services.hpp"
#include "tests/support/fake_secret_store.hpp"

namespace nimbrel::calendar::oauth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::FakeService;
using testing::ScriptedBrowser;

// Runs connect() from end to end against fake provider services, with a scripted browser in the
// user's place and a fake store as the keychain. A test takes a provider's settings from the
// fixture, runs the sign-in, then compares the returned token or error with what the service
// recorded, the pages the browser got and the item left in the store. connect_with joins the
// browser before it returns, so its record is read only once the script is over. gtest builds a
// new fixture for each test, but calls within one test share its services, store and cancel flag.
class ConnectTest : public ::testing::Test {
 protected:
  ProviderSettings settings(FakeService service) { return services_.settings(service); }
  Result<std::string> connect_with(ScriptedBrowser& browser, const ProviderSettings& s, RedirectSettings redirect = {}) {
    auto result = connect(s, secrets_, browser.opener(), cancel_, redirect);
    browser.join();
    return result;
  }

  testing::FakeCalendarServices services_;
  // Built from services_, so it has to be declared after it; being destroyed in reverse order, it
  // also goes before the services do.
  testing::ScopedSeam seam_{services_.trust()};
  testing::FakeSecretStore secrets_;
  // An atomic cannot be copied, so connect works on this very flag and sees what a test sets in
  // it.
  std::atomic<bool> cancel_{false};
};

TEST_F(ConnectTest, GoogleSignInStoresTheRefreshTokenAndReturnsAnAccessToken) {
  ScriptedBrowser browser(services_, {});
  auto token = connect_with(browser, settings(FakeService::Google));
  ASSERT_TRUE(token) << token.error().describe();

  services_.with(FakeService::Google, [&](auto& a) {
    EXPECT_TRUE(a.access_tokens.contains(*token));
    // value_or turns a missing item into an empty string, so the check never reads an empty
    // optional.
    EXPECT_TRUE(a.refresh_tokens.contains(secrets_.item(kGoogleAccount).value_or("")));
    EXPECT_EQ(a.exchanges, 1);
    // A confidential client: Basic authentication, the secret never in the form. The verifier
    // matched the challenge, or the exchange would have failed.
    EXPECT_EQ(a.token_forms.size(), 1u);
    // The size check above does not stop the lambda, and ASSERT_EQ cannot be used in one that
    // returns a value, so an empty list is guarded against here.
    const std::string form = a.token_forms.empty() ? "" : a.token_forms[0];
    EXPECT_THAT(form, HasSubstr("|Basic "));
    EXPECT_THAT(form, ::testing::Not(HasSubstr("client_secret")));
    // The & or | that must follow the 43 characters keeps a longer verifier from matching; | is
    // what divides the form from the Authorization header in the record.
    EXPECT_THAT(form, ::testing::ContainsRegex("code_verifier=[-._~A-Za-z0-9]{43}(&|\\|)"));
    return 0;
  });
  // The authorisation address: the parameters in their order, the redirect address without a path.
  const std::string& url = browser.opened();
  EXPECT_THAT(url, StartsWith("https://accounts.google.com/o/oauth2/v2/auth?response_type=code&client_id="));
  // The challenge is a SHA-256 digest: 256 bits at 6 bits a character take 43 characters without
  // padding. The port differs from run to run, so any digits match, and the closing $ lets no
  // parameter follow prompt=consent.
  EXPECT_THAT(url, ::testing::ContainsRegex(
                       "&state=[-_A-Za-z0-9]{22}&code_challenge=[-_A-Za-z0-9]{43}&code_challenge_method=S256"
                       "&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+&scope=https%3A%2F%2Fwww\\.googleapis\\.com"
                       "%2Fauth%2Fcalendar\\.readonly&access_type=offline&prompt=consent$"));
  ASSERT_EQ(browser.pages().size(), 1u);
  EXPECT_THAT(browser.pages()[0], StartsWith("200 "));
  EXPECT_THAT(browser.pages()[0], HasSubstr("nimbrel://oauth/done"));
}

TEST_F(ConnectTest, MicrosoftIsAPublicClient) {
  ScriptedBrowser browser(services_, {});
  auto token = connect_with(browser, settings(FakeService::Microsoft));
  ASSERT_TRUE(token) << token.error().describe();
  EXPECT_TRUE(secrets_.item(kMicrosoftAccount));
  EXPECT_THAT(browser.opened(), StartsWith("https://login.microsoftonline.com/common/oauth2/v2.0/authorize?"));
  EXPECT_THAT(browser.opened(), HasSubstr("&scope=https%3A%2F%2Fgraph.microsoft.com%2FCalendars.Read%20offline_access"));
  services_.with(FakeService::Microsoft, [](auto& a) {
    // With no Authorization header to carry it, the client id has to travel in the form.
    EXPECT_THAT(a.token_forms[0], HasSubstr("client_id="));
    EXPECT_THAT(a.token_forms[0], ::testing::EndsWith("|"));  // no Authorization header
    return 0;
  });
}

// The script makes three requests on one sign-in, and the pages are checked in that order: the
// icon, the forged state, the real redirect.
TEST_F(ConnectTest, AForgedStateGetsTheFailurePageAndTheRealRedirectStillConnects) {
  ScriptedBrowser browser(services_, {.favicon_first = true, .forged_state = true});
  auto token = connect_with(browser, settings(FakeService::Google));
  ASSERT_TRUE(token) << token.error().describe();
  ASSERT_EQ(browser.pages().size(), 3u);
  EXPECT_THAT(browser.pages()[0], StartsWith("404 "));
  EXPECT_THAT(browser.pages()[1], StartsWith("200 "));
  // The failure page has status 200 as well, so its text is what tells it from the success page.
  EXPECT_THAT(browser.pages()[1], HasSubstr("Not connected"));
  EXPECT_THAT(browser.pages()[2], HasSubstr("Calendar connected"));
}

TEST_F(ConnectTest, FailedSignInsLeaveTheEarlierRefreshTokenInPlace) {
  struct Case {
    const char* name;
    ScriptedBrowser::Script script;
    // The defaults describe a sign-in that works, and each case changes only what makes it fail.
    // Designated initialisers must follow the order of declaration, which decides where a new
    // field can go.
    bool deny = false, refresh_on_exchange = true, fail_store = false;
    std::optional<std::string> client_secret = std::nullopt;  // in place of the service's own
    std::string message;
    std::string last_page;
    // Only the case that waits out the deadline has a short one.
    std::chrono::milliseconds deadline = std::chrono::minutes(2);
  };
  // The last page shows how far the sign-in got. In the first two cases no code is accepted, so it
  // is the failure page. In the other three the redirect was good and the browser was told so
  // before the exchange or the store failed, so connect returns an error although the page says
  // connected.
  const std::vector<Case> cases = {
      {.name = "only a forged state comes back",
       .script = {.forged_state = true, .follow = false},
       .message = "timed out waiting for the OAuth redirect",
       .last_page = "Not connected",
       .deadline = 10s},
      {.name = "the user refuses",
       .script = {},
       .deny = true,
       .message = "authorization failed: access_denied",
       .last_page = "Not connected"},
      {.name = "the exchange is refused",
       .script = {},
       .client_secret = "GOCSPX-not-the-right-secret",
       .message = "exchange authorization code",
       .last_page = "Calendar connected"},
      {.name = "no refresh token comes with the tokens",
       .script = {},
       .refresh_on_exchange = false,
       .message = "provider returned no refresh token",
       .last_page = "Calendar connected"},
      {.name = "the keychain cannot store it",
       .script = {},
       .fail_store = true,
       .message = "store refresh token in keychain",
       .last_page = "Calendar connected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so the stored token and the switches are set again on each
    // round; otherwise a refusal set for one case would carry over into the next.
    secrets_.set_item(kGoogleAccount, "earlier");
    secrets_.fail_store(c.fail_store);
    services_.with(FakeService::Google, [&](auto& a) {
      a.deny = c.deny;
      return a.refresh_on_exchange = c.refresh_on_exchange;
    });
    ProviderSettings s = settings(FakeService::Google);
    if (c.client_secret) s.client_secret = c.client_secret;
    ScriptedBrowser browser(services_, c.script);
    auto token = connect_with(browser, s, {.deadline = c.deadline});
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error().message(), c.message);
    // Neither overwritten nor deleted, even where the exchange itself went through and only the
    // store failed.
    EXPECT_EQ(secrets_.item(kGoogleAccount), "earlier");
    ASSERT_FALSE(browser.pages().empty());
    EXPECT_THAT(browser.pages().back(), HasSubstr(c.last_page));
  }
}

// Three calls that end ever later: before the browser is opened, in the opener, and at the wait
// for the redirect.
TEST_F(ConnectTest, NothingHappensBeforeTheBrowserWithoutAClientIdAndCancelStopsTheWait) {
  ProviderSettings s = settings(FakeService::Google);
  s.client_id.clear();
  ScriptedBrowser idle(services_, {});
  auto token = connect_with(idle, s);
  EXPECT_EQ(token.error().message(),
            "no OAuth client id configured for this provider (set NIMBREL_*_CLIENT_ID at build time)");
  EXPECT_EQ(idle.opened(), "");

  // The opener's own error comes back with its message unchanged.
  auto refused = connect(settings(FakeService::Google), secrets_,
                         [](const std::string&) -> Result<void> { return fail("no browser to open"); }, cancel_);
  EXPECT_EQ(refused.error().message(), "no browser to open");

  // Cancelled before the wait: the browser was opened, nothing is accepted.
  cancel_ = true;
  std::string opened;
  auto cancelled = connect(settings(FakeService::Google), secrets_,
                           [&](const std::string& url) -> Result<void> {
                             opened = url;
                             return {};
                           },
                           cancel_);
  EXPECT_EQ(cancelled.error().message(), "connect cancelled");
  EXPECT_FALSE(opened.empty());
  // All three calls used this store, so the missing item covers each of them.
  EXPECT_FALSE(secrets_.item(kGoogleAccount));
}

}  // namespace
}  // namespace nimbrel::calendar::oauth
