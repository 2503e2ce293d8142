// Calendar accounts: feed addresses, connecting each kind (labels, what is stored and installed,
// failures that leave everything as it was) and restoring the stored accounts at start-up.
#include <gtest/gtest.h>

#include "calendar/connect.hpp"
#include "calendar/engine.hpp"
#include "tests/support/fake_account_services.hpp"

using namespace nimbrel;
using namespace nimbrel::calendar;
using nimbrel::testing::FakeAccountServices;

namespace {

std::string feed(std::string_view name_line) {
  return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//test//EN\r\n" + std::string(name_line) +
         "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250310T090000Z\r\nDTEND:20250310T100000Z\r\nSUMMARY:Stand-up\r\n"
         "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

class Accounts : public ::testing::Test {
 protected:
  std::vector<ProviderKind> installed() const {
    std::vector<ProviderKind> kinds;
    for (auto kind : kAllKinds)
      if (engine.has_provider(kind)) kinds.push_back(kind);
    return kinds;
  }
  Result<std::string> connect(ProviderKind kind) {
    return connect::connect_provider(services, engine, kind, [this](const std::string& url) -> Result<void> {
      opened.push_back(url);
      return {};
    }, std::make_shared<std::atomic<bool>>(false));
  }

  engine::Engine engine;
  FakeAccountServices services;
  std::vector<std::string> opened;
};

TEST(FeedAddress, IsTrimmedAndTakesOnlyHttpsOrWebcal) {
  struct Case {
    std::string text;
    std::optional<std::string> normalised;
  };
  const std::vector<Case> cases = {
      {" \twebcal://cal.test/a.ics?k=1 \n", "https://cal.test/a.ics?k=1"},
      {"https://cal.test/b.ics", "https://cal.test/b.ics"},
      {"webcal://", "https://"},  // fails later, in the download
      {"http://cal.test/a.ics", std::nullopt},
      {"HTTPS://cal.test/a.ics", std::nullopt},
      {"Webcal://cal.test/a.ics", std::nullopt},
      {"cal.test/a.ics", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = connect::normalize_ics_url(c.text);
    if (c.normalised) {
      EXPECT_EQ(r, *c.normalised) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), "the calendar link must start with https:// or webcal://");
    }
  }
}

TEST_F(Accounts, FeedIsLabelledByItsNameElseItsHost) {
  struct Case {
    std::string url;
    std::string name_line;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"https://cal.test/a.ics", "X-WR-CALNAME:Team\\, Berlin\r\n", "Team, Berlin"},
      {"https://user:secret@Cal.Example.test:8443/p/a.ics?x=y", "", "cal.example.test"},
      {"https://[::1]:9000/a.ics", "", "[::1]"},
      {"https://", "", "ICS"},
  };
  for (const auto& c : cases) {
    services.set_feed(feed(c.name_line));
    EXPECT_EQ(connect::connect_ics(services, engine, c.url), c.label) << c.url;
    EXPECT_EQ(services.keychain.item("calendar.ics"), c.url);
  }
  EXPECT_EQ(installed(), std::vector{ProviderKind::Ics});
}

TEST_F(Accounts, FeedThatCannotBeReadOrStoredLeavesNothingBehind) {
  struct Case {
    std::optional<std::string> text;
    bool store_fails;
    std::string error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "fetch ICS feed"},
      {"<html>not a calendar</html>", false, "not an iCalendar document"},
      {feed(""), true, "store secret in keychain"},
  };
  for (const auto& c : cases) {
    FakeAccountServices fresh;
    fresh.set_feed(c.text);
    fresh.keychain.fail_store(c.store_fails);
    auto r = connect::connect_ics(fresh, engine, "https://cal.test/a.ics");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(fresh.keychain.item("calendar.ics"), std::nullopt);
  }
  EXPECT_TRUE(installed().empty());
}

TEST_F(Accounts, EachKindConnectsWithItsLabel) {
  services.set_label(ProviderKind::Microsoft, "someone@example.test");
  EXPECT_EQ(connect(ProviderKind::Apple), "Desktop calendar");
  EXPECT_EQ(services.access_requests(), 1);
  // A failed label request is no failure: the kind's own label stands in.
  EXPECT_EQ(connect(ProviderKind::Google), "Google Calendar");
  EXPECT_EQ(connect(ProviderKind::Microsoft), "someone@example.test");
  EXPECT_EQ(opened, (std::vector<std::string>{"https://sign-in.test/google", "https://sign-in.test/microsoft"}));
  EXPECT_EQ(installed(), (std::vector{ProviderKind::Apple, ProviderKind::Google, ProviderKind::Microsoft}));
  EXPECT_EQ(services.keychain.item("calendar.google"), "refresh-google");

  auto ics = connect(ProviderKind::Ics);
  ASSERT_FALSE(ics);
  EXPECT_EQ(ics.error().message(), "ICS connects via calendar_connect_ics");
}

TEST_F(Accounts, FailedConnectInstallsNothing) {
  services.refuse_desktop("calendar access is denied");
  services.fail_sign_in("exchange authorization code");
  for (auto kind : {ProviderKind::Apple, ProviderKind::Google, ProviderKind::Microsoft}) {
    auto r = connect(kind);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kind == ProviderKind::Apple ? "calendar access is denied" : "exchange authorization code");
  }
  EXPECT_TRUE(installed().empty());
}

TEST_F(Accounts, RestoreInstallsStoredAccountsWithoutCallingOut) {
  services.keychain.set_item("calendar.google", "refresh");
  services.keychain.set_item("calendar.ics", "https://cal.test/a.ics");
  services.grant_desktop(true);
  Config config;
  config.calendar_accounts = {{"ics", "Feed", false},  // switched off: restored all the same
                              {"outlook", "Other", true},
                              {"google", "me@example.test", true},
                              {"apple", "Desktop calendar", true}};
  connect::restore_providers(services, engine, config);
  EXPECT_EQ(installed(), (std::vector{ProviderKind::Apple, ProviderKind::Google, ProviderKind::Ics}));
  EXPECT_EQ(services.feed_urls(), std::vector<std::string>{"https://cal.test/a.ics"});
  EXPECT_EQ(services.feed_fetches(), 0);
  EXPECT_EQ(services.access_requests(), 0);
  EXPECT_EQ(services.source(ProviderKind::Google)->calls(), 0);
}

TEST_F(Accounts, RestoreSkipsAccountsWithoutSecretOrAccess) {
  services.keychain.set_item("calendar.ics", "https://cal.test/a.ics");
  Config config;
  config.calendar_accounts = {{"google", "a", true}, {"microsoft", "b", true}, {"apple", "c", true}, {"ics", "d", true}};
  connect::restore_providers(services, engine, config);
  EXPECT_EQ(installed(), std::vector{ProviderKind::Ics});
  EXPECT_EQ(services.access_requests(), 0);
}

TEST_F(Accounts, RestoreGoesOnAfterAKeychainThatCannotBeRead) {
  services.keychain.set_item("calendar.ics", "https://cal.test/a.ics");
  services.keychain.fail_read(true);  // each is logged
  services.grant_desktop(true);
  Config config;
  config.calendar_accounts = {{"ics", "d", true}, {"google", "a", true}, {"apple", "c", true}};
  connect::restore_providers(services, engine, config);
  EXPECT_EQ(installed(), std::vector{ProviderKind::Apple});
}

}  // namespace
