// The access-token cache against the fake token endpoints, with the keychain failing on demand;
// and the guard that no token or client secret reaches a log or an error text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/oauth.hpp"
#include "calendar/token_cache.hpp"
#include "tests/support/fake_calendar_services.hpp"
#include "tests/support/fake_secret_store.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::calendar::oauth {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::FakeService;

// Runs the access-token cache against fake token endpoints and a fake keychain, so that a test can
// count refreshes, rotate tokens or make a store fail. A test usually puts a refresh token the
// service knows into the keychain, builds a cache over it, calls get, then compares what the
// service counted with what the keychain holds. Caches built on the same secrets_ share the stored
// refresh token but not their access tokens. One test needs none of this and feeds the reply
// decoder directly. services_ must stay declared ahead of seam_, which is initialised from it.
class TokenCacheTest : public ::testing::Test {
 protected:
  ProviderSettings settings(FakeService service) { return services_.settings(service); }
  // Goes through set_item, which store_calls does not count, so a test that expects no store can
  // still start connected. The returned token lets a test tell later whether the stored one was
  // replaced.
  std::string connect_account(FakeService service) {
    std::string token = services_.issue_refresh_token(service);
    secrets_->set_item(service == FakeService::Google ? kGoogleAccount : kMicrosoftAccount, token);
    return token;
  }
  template <class F>
  auto with(FakeService service, F&& f) {
    return services_.with(service, std::forward<F>(f));
  }
  // A running total for the service, so a test that goes through several caches compares
  // differences.
  int refreshes(FakeService service) {
    return with(service, [](auto& a) { return a.refreshes; });
  }
  bool accepted(FakeService service, const std::string& access_token) {
    return with(service, [&](auto& a) { return a.access_tokens.contains(access_token); });
  }

  testing::FakeCalendarServices services_;
  testing::ScopedSeam seam_{services_.trust()};
  std::shared_ptr<testing::FakeSecretStore> secrets_ = std::make_shared<testing::FakeSecretStore>();
};

TEST_F(TokenCacheTest, ATokenIsReusedUntilItsLastMinute) {
  std::string refresh = connect_account(FakeService::Google);
  AccessTokenCache cache(settings(FakeService::Google), secrets_);
  auto first = cache.get();
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_TRUE(accepted(FakeService::Google, *first));
  // The second get gives the same text and the service still counts one refresh, so the answer
  // came from memory.
  EXPECT_EQ(cache.get().value(), *first);
  EXPECT_EQ(refreshes(FakeService::Google), 1);
  // Google does not rotate: the keychain is left alone.
  EXPECT_EQ(secrets_->item(kGoogleAccount), refresh);
  EXPECT_EQ(secrets_->store_calls(), 0);

  // Without expires_in a token lives 3,300 s; with 60 s or less left it is refreshed.
  struct Case {
    std::optional<int> expires_in;
    int refreshes_for_two_gets;
  };
  // With a lifetime of 60 s the token is already in its last minute when the second get comes,
  // hence two refreshes. 3,661 s and the default 3,300 s leave far more than a minute, hence one.
  for (const Case& c : {Case{std::nullopt, 1}, Case{60, 2}, Case{61 + 3600, 1}}) {
    with(FakeService::Google, [&](auto& a) { return a.expires_in = c.expires_in; });
    // A new cache for each case: one that still held an earlier token would answer without asking,
    // and the changed expires_in would not be seen.
    AccessTokenCache fresh(settings(FakeService::Google), secrets_);
    int before = refreshes(FakeService::Google);
    ASSERT_TRUE(fresh.get());
    ASSERT_TRUE(fresh.get());
    EXPECT_EQ(refreshes(FakeService::Google) - before, c.refreshes_for_two_gets) << c.expires_in.value_or(-1);
  }
}

TEST_F(TokenCacheTest, ARotatedRefreshTokenReplacesTheStoredOne) {
  std::string old = connect_account(FakeService::Microsoft);
  AccessTokenCache cache(settings(FakeService::Microsoft), secrets_);
  ASSERT_TRUE(cache.get());
  auto stored = secrets_->item(kMicrosoftAccount);
  ASSERT_TRUE(stored);
  EXPECT_NE(*stored, old);
  // Differing from the old token is not enough. The service must know the stored one too, which
  // shows that a token it issued was written back.
  EXPECT_TRUE(with(FakeService::Microsoft, [&](auto& a) { return a.refresh_tokens.contains(*stored); }));
}

TEST_F(TokenCacheTest, AFailedStoreOfARotatedTokenKeepsTheNewTokensAndTriesAgainAtTheNextRefresh) {
  std::string old = connect_account(FakeService::Microsoft);
  with(FakeService::Microsoft, [](auto& a) { return a.expires_in = 60; });  // every get refreshes
  AccessTokenCache cache(settings(FakeService::Microsoft), secrets_);
  testing::CapturedLog log("nimbrel::calendar::oauth");

  secrets_->fail_store(true);
  // The access token is good even though the store failed, so get returns it and the failure shows
  // only in the log.
  auto first = cache.get();
  ASSERT_TRUE(first) << first.error().describe();
  EXPECT_TRUE(accepted(FakeService::Microsoft, *first));
  EXPECT_EQ(secrets_->item(kMicrosoftAccount), old);  // the store failed
  EXPECT_THAT(log.text(), HasSubstr("store rotated refresh token of calendar.microsoft"));

  // The old refresh token is dead at the service; the next refresh uses the one kept in memory.
  auto second = cache.get();
  ASSERT_TRUE(second) << second.error().describe();
  // Failed attempts count too: one for each of the two refreshes, since both rotated.
  EXPECT_EQ(secrets_->store_calls(), 2);

  // Once the keychain works again, the newest refresh token reaches it.
  secrets_->fail_store(false);
  ASSERT_TRUE(cache.get());
  auto stored = secrets_->item(kMicrosoftAccount);
  EXPECT_TRUE(with(FakeService::Microsoft, [&](auto& a) { return a.refresh_tokens.contains(stored.value_or("")); }));

  // A refresh that does not rotate still stores a token an earlier refresh could not.
  with(FakeService::Microsoft, [](auto& a) { return a.rotate_refresh_tokens = false; });
  secrets_->fail_store(true);
  with(FakeService::Microsoft, [](auto& a) { return a.rotate_refresh_tokens = true; });
  ASSERT_TRUE(cache.get());  // rotated, not stored
  // Rotation goes off before the keychain comes back, so the refresh below brings no new refresh
  // token. The one extra store call can then only be for the token left over from the refresh
  // before.
  with(FakeService::Microsoft, [](auto& a) { return a.rotate_refresh_tokens = false; });
  secrets_->fail_store(false);
  int calls = secrets_->store_calls();
  ASSERT_TRUE(cache.get());
  EXPECT_EQ(secrets_->store_calls(), calls + 1);
  EXPECT_TRUE(with(FakeService::Microsoft, [&](auto& a) {
    return a.refresh_tokens.contains(secrets_->item(kMicrosoftAccount).value_or(""));
  }));
}

TEST_F(TokenCacheTest, FailuresLeaveTheCacheAsItWas) {
  // One cache goes through the whole sequence, so a failure that left something behind would show
  // in the last get. No account is connected yet.
  AccessTokenCache cache(settings(FakeService::Google), secrets_);
  EXPECT_EQ(cache.get().error().message(), "not connected: no refresh token stored");
  secrets_->fail_read(true);
  EXPECT_EQ(cache.get().error().message(), "read secret from keychain");
  secrets_->fail_read(false);

  secrets_->set_item(kGoogleAccount, "1//0g-revoked");
  auto refused = cache.get();
  ASSERT_FALSE(refused);
  // message gives the outermost step alone; describe adds the causes beneath it, here the HTTP
  // status and the service's error code.
  EXPECT_EQ(refused.error().message(), "refresh access token");
  EXPECT_EQ(refused.error().describe(), "refresh access token: HTTP status 400 Bad Request: invalid_grant");

  ProviderSettings no_id = settings(FakeService::Google);
  no_id.client_id.clear();
  // Puts a token the service knows over the refused one, so the errors that follow come from the
  // client settings and not from the keychain.
  connect_account(FakeService::Google);
  EXPECT_EQ(AccessTokenCache(no_id, secrets_).get().error().message(),
            "no OAuth client id configured for this provider (set NIMBREL_*_CLIENT_ID at build time)");

  // An empty built-in secret makes a public client, which this service refuses.
  ProviderSettings public_client = settings(FakeService::Google);
  public_client.client_secret = "";
  EXPECT_EQ(AccessTokenCache(public_client, secrets_).get().error().describe(),
            "refresh access token: HTTP status 401 Unauthorized: invalid_client");
  EXPECT_TRUE(cache.get());  // the right settings still work
}

TEST_F(TokenCacheTest, ATokenAnswerPastTheCapIsRefusedByTheClient) {
  connect_account(FakeService::Google);
  // The padding alone is as long as the cap, so the JSON around it takes the reply over.
  with(FakeService::Google, [](auto& a) { return a.token_padding = kMaxTokenReplyBytes; });
  AccessTokenCache cache(settings(FakeService::Google), secrets_);
  EXPECT_EQ(cache.get().error().describe(), "refresh access token: the body is larger than 1 MiB");
  // Padding as such is accepted: 1,000 bytes stay under the cap, and the same cache succeeds after
  // the refusal.
  with(FakeService::Google, [](auto& a) { return a.token_padding = 1000; });
  EXPECT_TRUE(cache.get());
}

// A token answer's lifetime: a day at most, however it is written; nothing can overflow the
// expiry.
TEST(TokenReplyTest, ExpiresInIsADayAtMostAndNeverNegative) {
  struct Case {
    const char* expires_in;  // the JSON value
    std::optional<long long> seconds;  // none: the answer is refused
  };
  // The rows step over each border. 86400 stays and 86401 is cut to it; 18446744073709551615 is
  // past a signed 64-bit integer and is cut to a day as well. 1e300 still fits a double and is
  // cut, while 1e999 does not and is refused. -0.5 is refused although dropping its fraction would
  // give 0, so the sign has to be tested before the fraction goes.
  for (const Case& c : {Case{"3599", 3599}, Case{"0", 0}, Case{"86400", 86400}, Case{"86401", 86400},
                        Case{"99999999999", 86400}, Case{"18446744073709551615", 86400},
                        Case{"9223372036854775807", 86400}, Case{"\"99999999999\"", 86400}, Case{"\"3600\"", 3600},
                        Case{"3599.9", 3599}, Case{"1e300", 86400}, Case{"1e999", std::nullopt},
                        Case{"-1e999", std::nullopt}, Case{"-1", std::nullopt}, Case{"-0.5", std::nullopt},
                        Case{"-9223372036854775808", std::nullopt}, Case{"\"-5\"", std::nullopt},
                        Case{"true", std::nullopt}}) {
    // The value goes in as raw text, because no double could hold a form such as 1e999 for a JSON
    // writer to print. The quoted rows bring their own quotes.
    auto reply = decode_token_response(std::string(R"({"access_token":"a","expires_in":)") + c.expires_in + "}");
    if (!c.seconds) {
      ASSERT_FALSE(reply) << c.expires_in;
      EXPECT_EQ(reply.error().message(), "decode the token response") << c.expires_in;
    } else {
      ASSERT_TRUE(reply) << c.expires_in << ": " << reply.error().describe();
      // Compares the optional as a whole, so a reply decoded without a lifetime fails here too.
      EXPECT_EQ(reply->expires_in, std::chrono::seconds(*c.seconds)) << c.expires_in;
    }
  }
}

TEST_F(TokenCacheTest, RefreshesOfOneAccountRunOneAtATime) {
  connect_account(FakeService::Microsoft);
  // Each token answer takes 200 ms, long enough for the five calls below to overlap if nothing
  // held them back.
  with(FakeService::Microsoft, [](auto& a) { return a.token_delay = 200ms; });
  AccessTokenCache shared(settings(FakeService::Microsoft), secrets_);
  // A refresh kills the refresh token it used, so whichever cache goes second must read the
  // keychain after the first has stored its new token.
  AccessTokenCache other(settings(FakeService::Microsoft), secrets_);  // same account, own cache
  // Declared after both caches and so destroyed before them: a future from std::async waits for
  // its task in its destructor, and the tasks hold the caches by reference.
  std::vector<std::future<Result<std::string>>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [&] { return shared.get(); }));
  calls.push_back(std::async(std::launch::async, [&] { return other.get(); }));
  for (auto& call : calls) {
    auto token = call.get();
    EXPECT_TRUE(token) << token.error().describe();  // each rotation reached the next refresh
  }
  // Read once all five futures have been collected, so the counters no longer move.
  with(FakeService::Microsoft, [](auto& a) {
    EXPECT_EQ(a.max_token_requests_at_once, 1);
    EXPECT_EQ(a.refreshes, 2);  // one per cache: the shared one's waiters took its new token
    return 0;
  });
}

TEST_F(TokenCacheTest, NoTokenOrClientSecretReachesALogOrAnErrorText) {
  // Captured at trace level, so the most detailed lines are searched as well as the warnings.
  testing::CapturedLog oauth_log("nimbrel::calendar::oauth", spdlog::level::trace);
  testing::CapturedLog http_log("nimbrel::http", spdlog::level::trace);
  std::vector<std::string> errors;
  auto note = [&](const auto& result) {
    if (!result) errors.push_back(result.error().describe());
  };

  std::string google_refresh = connect_account(FakeService::Google);
  std::string microsoft_refresh = connect_account(FakeService::Microsoft);
  AccessTokenCache google(settings(FakeService::Google), secrets_);
  AccessTokenCache microsoft(settings(FakeService::Microsoft), secrets_);
  secrets_->fail_store(true);
  note(microsoft.get());  // rotated, store failed: a warning
  note(google.get());
  ProviderSettings wrong_secret = settings(FakeService::Google);
  wrong_secret.client_secret = "GOCSPX-wrong-secret-1111111111111";
  // A good refresh token with a wrong client secret gives the first error text. The revoked token
  // below gives the second, and the check on the count needs both.
  note(AccessTokenCache(wrong_secret, secrets_).get());
  secrets_->set_item(kGoogleAccount, "1//0g-revoked-refresh");
  note(AccessTokenCache(settings(FakeService::Google), secrets_).get());
  EXPECT_GE(errors.size(), 2u);

  std::vector<std::string> secrets = {google_refresh, microsoft_refresh, "1//0g-revoked-refresh",
                                      "GOCSPX-wrong-secret-1111111111111", *settings(FakeService::Google).client_secret};
  // Collected after the calls, since access tokens and rotated refresh tokens exist only once the
  // services have issued them. Google's refresh token does not rotate, so the one from
  // connect_account is enough.
  with(FakeService::Google, [&](auto& a) {
    secrets.insert(secrets.end(), a.access_tokens.begin(), a.access_tokens.end());
    return 0;
  });
  with(FakeService::Microsoft, [&](auto& a) {
    secrets.insert(secrets.end(), a.access_tokens.begin(), a.access_tokens.end());
    secrets.insert(secrets.end(), a.refresh_tokens.begin(), a.refresh_tokens.end());
    return 0;
  });
  std::string seen = oauth_log.text() + http_log.text();
  for (const auto& e : errors) seen += e + "\n";
  // Shows that the capture works; with an empty log the searches below would pass without having
  // looked at anything.
  EXPECT_THAT(oauth_log.text(), HasSubstr("store rotated refresh token"));
  for (const std::string& secret : secrets) EXPECT_THAT(seen, ::testing::Not(HasSubstr(secret))) << secret;
}

}  // namespace
}  // namespace nimbrel::calendar::oauth
