// The nesting bound of the readers of outside JSON: the bounded reader and the strict one.
#include <gtest/gtest.h>

#include <string>

#include "core/json_depth.hpp"
#include "core/strict_json.hpp"

using namespace nimbrel;

namespace {

std::string nested(const std::string& open, const std::string& close, std::size_t levels, const std::string& inner) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open;
  s += inner;
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(JsonDepth, NestingUpToTheLimitIsReadDeeperIsRefused) {
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"64 arrays", nested("[", "]", 64, ""), true},
      {"65 arrays", nested("[", "]", 65, ""), false},
      {"64 objects", nested(R"({"a":)", "}", 63, "{}"), true},
      {"65 objects", nested(R"({"a":)", "}", 64, "{}"), false},
      {"mixed, 64 levels", nested(R"([{"k":)", "}]", 32, "1"), true},
      {"mixed, 66 levels", nested(R"([{"k":)", "}]", 33, "1"), false},
      {"brackets inside strings do not count", "[\"" + std::string(1000, '[') + "\"]", true},
      {"deep enough to overflow the stack when copied", nested("[", "]", 200'000, ""), false},
      {"deep and unterminated", std::string(200'000, '['), false},
      {"deep in a later member", R"({"a": 1, "b": )" + nested("[", "]", 100, "") + "}", false},
  };
  for (const auto& c : cases) {
    auto loose = json_depth::parse(c.text);
    auto strict = strict_json::parse(c.text);
    EXPECT_EQ(loose.has_value(), c.ok) << c.name;
    EXPECT_EQ(strict.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(loose.error().message(), "nesting deeper than 64 levels") << c.name;
      EXPECT_EQ(strict.error().message(), "nesting deeper than 64 levels") << c.name;
    }
  }
}

// The library stops at a NUL byte as at the end of its input; both readers refuse one after
// the value as trailing input (one inside a string is the library's own refusal).
TEST(JsonDepth, ANulByteIsTrailingInput) {
  using namespace std::string_literals;
  struct Case {
    std::string name, text, message;
  } cases[] = {
      {"garbage after a NUL", "{\"a\":1}\0garbage"s, "parse error at byte 8: trailing input after the JSON value (a NUL byte)"},
      {"a NUL alone", "{\"a\":1}\0"s, "parse error at byte 8: trailing input after the JSON value (a NUL byte)"},
      {"after white space", "[1] \n\0{}"s, "parse error at byte 6: trailing input after the JSON value (a NUL byte)"},
      {"inside a string", "[\"a\0b\"]"s, ""},
      {"before the value", "\0{}"s, ""},
  };
  for (const auto& c : cases) {
    auto loose = json_depth::parse(c.text);
    auto strict = strict_json::parse(c.text);
    ASSERT_FALSE(loose) << c.name;
    ASSERT_FALSE(strict) << c.name;
    if (c.message.empty()) {
      EXPECT_NE(loose.error().message().find("parse error"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(loose.error().message(), c.message) << c.name;
      EXPECT_EQ(strict.error().message(), c.message) << c.name;
    }
  }
  EXPECT_TRUE(json_depth::parse("{\"a\":\"\\u0000\"}"));  // an escaped NUL is text like any other
}

TEST(JsonDepth, OtherFaultsKeepTheLibraryMessage) {
  for (const char* text : {"", "[1,", "{\"a\" 1}", "[1] 2", "nul"}) {
    auto r = json_depth::parse(text);
    ASSERT_FALSE(r) << text;
    EXPECT_NE(r.error().message().find("parse error"), std::string::npos) << r.error().message();
  }
  auto value = json_depth::parse(R"( {"a": [1, {"b": null}], "a": 2} )");
  ASSERT_TRUE(value);
  EXPECT_EQ((*value)["a"], 2);  // unlike the strict reader, a repeated key is taken (last wins)
}

}  // namespace
