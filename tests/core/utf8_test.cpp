// UTF-8 helpers: trimming white space, on well-formed and ill-formed texts.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>

#include "core/utf8.hpp"

namespace {

using nimbrel::utf8::trim_white_space;

TEST(Utf8Trim, Table) {
  struct Case {
    std::string_view text, trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"  a b  ", "a b"},
      {"\u3000\u00A0a\u2029\u0085", "a"},
      {"a\xE2\x80\x80", "a"},          // U+2000
      {"a\xE2\x80", "a\xE2\x80"},      // cut short: not white space
      {"a\x85", "a\x85"},              // a stray continuation byte reads as U+FFFD
      {"a\xC2\xC2\xA0", "a\xC2"},      // a lead without its continuation, then U+00A0
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

// Character by character from the front, as the reading of a text is defined: the trimmed text
// runs from the first character that is not white space to the end of the last one.
std::string_view trimmed_plainly(std::string_view text) {
  std::size_t begin = 0, end = 0, pos = 0;
  bool seen = false;
  while (pos < text.size()) {
    std::size_t at = pos;
    if (!nimbrel::utf8::is_white_space(nimbrel::utf8::next_code_point(text, pos))) {
      if (!seen) begin = at;
      seen = true;
      end = pos;
    }
  }
  return seen ? text.substr(begin, end - begin) : std::string_view{};
}

TEST(Utf8Trim, EqualsTheCharacterByCharacterReading) {
  // White space of every length, other characters, and the pieces of broken ones.
  const std::string_view pieces[] = {" ",  "\t", "\n", "a",  "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x8A",
                                     "\xE3\x80\x80", "\xC3\xA9", "\xF0\x9F\x98\x80", "\x80", "\x85", "\xA0", "\xC2",
                                     "\xE2", "\xE2\x80", "\xE3\x80", "\xF0\x9F", "\xFF", "\xED\xA0\x80"};
  std::mt19937 random(20251216);
  for (int round = 0; round < 20000; ++round) {
    std::string text;
    const int n = static_cast<int>(random() % 12);
    for (int i = 0; i < n; ++i) text += pieces[random() % std::size(pieces)];
    ASSERT_EQ(trim_white_space(text), trimmed_plainly(text)) << ::testing::PrintToString(text);
  }
}

}  // namespace
