// The random values of an OAuth sign-in, and Base64.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "calendar/pkce.hpp"

namespace nimbrel::calendar::oauth {
namespace {

// Checks the PKCE challenge, the random verifier and state, and both forms of Base64. The
// challenge is first held to a published example, then recomputed for each fresh verifier. bytes()
// turns text into the unsigned bytes the encoders take, embedded NULs included.
std::vector<unsigned char> bytes(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Pkce, TheChallengeIsTheVerifiersSha256InBase64url) {
  // The worked example of RFC 7636, appendix B.
  EXPECT_EQ(s256_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Pkce, FreshValuesUseTheUnreservedCharactersAndNeverRepeat) {
  // Verifiers and states go into one set, so 50 rounds must give 100 different values.
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto pkce = new_pkce().value();
    auto state = new_state().value();
    EXPECT_EQ(pkce.verifier.size(), 43u);  // 43 to 128 allowed
    EXPECT_EQ(state.size(), 22u);
    EXPECT_EQ(pkce.challenge, s256_challenge(pkce.verifier));
    for (const std::string& value : {pkce.verifier, state})
      EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
                std::string::npos) << value;
    EXPECT_TRUE(seen.insert(pkce.verifier).second);
    EXPECT_TRUE(seen.insert(state).second);
  }
}

TEST(Pkce, Base64PadsAndTheUrlFormDoesNot) {
  struct Case {
    std::string in, standard, url;
  };
  // The last input needs its length of 5 because it contains a NUL, and its literal is split so
  // that the a is not read as part of the hex escape. Its 40 bits make 7 characters and one pad;
  // the URL form turns // into __ and drops the pad.
  for (const Case& c : std::vector<Case>{{"", "", ""},
                                         {"ab", "YWI=", "YWI"},
                                         {"abc", "YWJj", "YWJj"},
                                         {std::string("\xff\xfe\xfd\x00" "a", 5), "//79AGE=", "__79AGE"}}) {
    EXPECT_EQ(base64(bytes(c.in)), c.standard);
    EXPECT_EQ(base64url(bytes(c.in)), c.url);
  }
}

}  // namespace
}  // namespace nimbrel::calendar::oauth
