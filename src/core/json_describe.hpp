#pragma once
// How the error texts name a JSON value they did not expect ("invalid type: string \"x\",
// expected u64"). The settings reader, the command arguments and the MCP tool arguments each
// keep the form their replies have always had; the style says which.
#include <string>

#include <nlohmann/json.hpp>

namespace nimbrel {

struct JsonDescribeStyle {
  enum class Quote {
    Json,   // strings as JSON writes them: "\u0001", DEL as it is
    Debug,  // "\u{1}", "\0", DEL as "\u{7f}"; no escape beyond the ASCII controls
  };
  enum class Float {
    Json,      // as JSON writes them: `1e+16`, `1000000000000000.0`
    Shortest,  // the shortest form that reads back, with ".0" on a whole number: `1e+15`
  };
  Quote quote;
  Float floats;

  static const JsonDescribeStyle settings;  // the settings file and settings patches
  static const JsonDescribeStyle commands;  // the page's command arguments
  static const JsonDescribeStyle tools;     // the MCP tool arguments
};

// "null", "boolean `true`", "integer `-3`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_json(const nlohmann::json& value, JsonDescribeStyle style);
std::string describe_json(const nlohmann::ordered_json& value, JsonDescribeStyle style);

}  // namespace nimbrel
