// The keychain through the real Secret Service: gnome-keyring-daemon, unlocked, on a private bus.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "calendar/secret_store.hpp"
#include "tests/support/secret_service.hpp"

namespace nimbrel::calendar {
namespace {

// Runs the store against a real Secret Service that is started once for the suite and shared by
// its tests, while each test gets a store of its own. The suite's set-up comes before the first
// fixture is built, so the service exists by the time a store is made. Items outlive the test that
// wrote them, so each test forgets its accounts at the end and the tests can run in either order.
class SecretStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { service_ = new test::SecretService(); }
  static void TearDownTestSuite() {
    delete service_;
    service_ = nullptr;
  }
  static test::SecretService* service_;
  std::shared_ptr<SecretStore> store_ = secret_service_store();
};
test::SecretService* SecretStoreTest::service_ = nullptr;

TEST_F(SecretStoreTest, StoresReplacesReadsAndForgetsEachAccountApart) {
  const std::string token = "1//0g-refresh token with spaces, ünïcode & \"quotes\"";
  ASSERT_TRUE(store_->store_secret(kGoogleAccount, "first"));
  ASSERT_TRUE(store_->store_secret(kGoogleAccount, token));  // replaces, never a second item
  ASSERT_TRUE(store_->store_secret(kIcsAccount, "https://example.com/feed.ics"));

  // value() unwraps the Result and leaves an optional: an account with no item is a success
  // holding nullopt, not an error.
  EXPECT_EQ(store_->stored_secret(kGoogleAccount).value(), std::optional<std::string>(token));
  EXPECT_EQ(store_->stored_secret(kIcsAccount).value(), std::optional<std::string>("https://example.com/feed.ics"));
  EXPECT_EQ(store_->stored_secret(kMicrosoftAccount).value(), std::nullopt);
  // Another client of the service sees the item under service "nimbrel" and the account name.
  EXPECT_EQ(service_->lookup("calendar.google"), token);
  // grep counts the secrets found, so a second item left by the replacing store would give 2.
  EXPECT_EQ(test::command_output("secret-tool search --all service nimbrel account calendar.google 2>&1 | "
                                 "grep -c '^secret = '"),
            "1\n");

  ASSERT_TRUE(store_->forget_secret(kGoogleAccount));
  EXPECT_EQ(store_->stored_secret(kGoogleAccount).value(), std::nullopt);
  EXPECT_EQ(service_->lookup("calendar.google"), "");
  EXPECT_TRUE(store_->forget_secret(kGoogleAccount));  // nothing left to delete: no error
  // Forgetting one account leaves the other's item alone.
  EXPECT_EQ(store_->stored_secret(kIcsAccount).value(), std::optional<std::string>("https://example.com/feed.ics"));
  ASSERT_TRUE(store_->forget_secret(kIcsAccount));
}

TEST_F(SecretStoreTest, ReadsAnItemAnotherClientStored) {
  // The item is found by its service and account attributes, so any label will do. printf adds no
  // newline, which would otherwise become part of the secret.
  ASSERT_EQ(std::system("printf 'from-outside' | secret-tool store --label=x service nimbrel account calendar.microsoft"), 0);
  EXPECT_EQ(store_->stored_secret(kMicrosoftAccount).value(), std::optional<std::string>("from-outside"));
  ASSERT_TRUE(store_->forget_secret(kMicrosoftAccount));
}

}  // namespace
}  // namespace nimbrel::calendar
