// A short fuzz run over the token endpoint's reply: mutated replies never crash the reader
// (the sanitizer build watches memory and undefined behaviour), and whatever it accepts has a
// lifetime between none and a day.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "calendar/oauth.hpp"
#include "tests/support/mutator.hpp"

namespace nimbrel::calendar::oauth {
namespace {

TEST(TokenReplyFuzz, MutatedRepliesAreReadOrRefusedWithinTheirBounds) {
  testing::Mutator mutator(
      {R"({"access_token":"ya29.a0","expires_in":3599,"refresh_token":"1//0g","scope":"calendar","token_type":"Bearer"})",
       R"({"token_type":"Bearer","scope":"Calendars.Read","expires_in":"4319","ext_expires_in":4319,"access_token":"EwB","refresh_token":"M.C5"})",
       R"({"access_token":"x","expires_in":1.5e3,"refresh_token":null})",
       R"({"error":"invalid_grant","error_description":"Token has been expired or revoked."})"},
      20260214);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string reply = mutator.next();
    auto decoded = decode_token_response(reply);
    if (!decoded) {
      EXPECT_EQ(decoded.error().message(), "decode the token response");
      continue;
    }
    ++accepted;
    if (decoded->expires_in) {
      EXPECT_GE(decoded->expires_in->count(), 0) << reply;
      EXPECT_LE(*decoded->expires_in, kMaxTokenLifetime) << reply;
    }
  }
  EXPECT_GT(accepted, 0);  // the mutants reach past the first checks
}

}  // namespace
}  // namespace nimbrel::calendar::oauth
