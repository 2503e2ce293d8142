#include "core/json_describe.hpp"

#include <gtest/gtest.h>

using nimbrel::describe_json;
using nimbrel::JsonDescribeStyle;

// The forms each reply has always used: the settings reader quotes controls as "\u{1}" and
// writes floats as JSON does; the command arguments quote as JSON and write the shortest float;
// the MCP tool arguments write both as JSON.
TEST(DescribeJson, FormsOfEachReader) {
  struct Case {
    const char* json;
    const char* settings;
    const char* commands;
    const char* tools;
  };
  const Case cases[] = {
      {"null", "null", "null", "null"},
      {"true", "boolean `true`", "boolean `true`", "boolean `true`"},
      {"-3", "integer `-3`", "integer `-3`", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`", "integer `18446744073709551615`",
       "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`", "floating point `1.5`", "floating point `1.5`"},
      {"2.0", "floating point `2.0`", "floating point `2.0`", "floating point `2.0`"},
      {"1e14", "floating point `100000000000000.0`", "floating point `1e+14`", "floating point `100000000000000.0`"},
      {"1e300", "floating point `1e+300`", "floating point `1e+300`", "floating point `1e+300`"},
      {R"("a\"b\\c")", R"(string "a\"b\\c")", R"(string "a\"b\\c")", R"(string "a\"b\\c")"},
      {R"("\n\t\r")", R"(string "\n\t\r")", R"(string "\n\t\r")", R"(string "\n\t\r")"},
      {R"("\u0001")", R"(string "\u{1}")", R"(string "\u0001")", R"(string "\u0001")"},
      {R"("\b")", R"(string "\u{8}")", R"(string "\b")", R"(string "\b")"},
      {R"("\u0000")", R"(string "\0")", R"(string "\u0000")", R"(string "\u0000")"},
      {R"("\u007f")", R"(string "\u{7f}")", "string \"\x7f\"", "string \"\x7f\""},
      {R"("é")", R"(string "é")", R"(string "é")", R"(string "é")"},
      {"[1]", "sequence", "sequence", "sequence"},
      {"{}", "map", "map", "map"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto v = nlohmann::json::parse(c.json);
    EXPECT_EQ(describe_json(v, JsonDescribeStyle::settings), c.settings);
    EXPECT_EQ(describe_json(nlohmann::ordered_json::parse(c.json), JsonDescribeStyle::settings), c.settings);
    EXPECT_EQ(describe_json(v, JsonDescribeStyle::commands), c.commands);
    EXPECT_EQ(describe_json(v, JsonDescribeStyle::tools), c.tools);
  }
}
