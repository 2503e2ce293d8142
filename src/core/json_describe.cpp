/*
 * Turns a JSON value into the short phrase an error text uses for what was found. Both public
 * overloads pass to one template, which picks the phrase by the value's type. The style matters
 * for strings and floating-point numbers only. Scalars show their value, while arrays and objects
 * show just their kind, so nested content never enters the phrase.
 */
#include "core/json_describe.hpp"

#include <cmath>
#include <cstdint>
#include <format>

namespace nimbrel {

const JsonDescribeStyle JsonDescribeStyle::settings{Quote::Debug, Float::Json};
const JsonDescribeStyle JsonDescribeStyle::commands{Quote::Json, Float::Shortest};
const JsonDescribeStyle JsonDescribeStyle::tools{Quote::Json, Float::Json};

namespace {

// In double quotes, with quotes, backslashes and control characters escaped; other bytes as
// they are.
std::string debug_quote(const std::string& s) {
  std::string out = "\"";
  // Taken as unsigned so that UTF-8 bytes from 0x80 up stay above the control range; as negative
  // chars they would pass the test below 0x20 and be escaped.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += std::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <class J>
std::string float_text(const J& v, JsonDescribeStyle::Float form) {
  const double d = v.template get<double>();
  // JSON has no NaN or infinity, so dump() writes null for them in either form. Formatted below,
  // infinity would come out as "inf.0".
  if (form == JsonDescribeStyle::Float::Json || !std::isfinite(d)) return v.dump();
  std::string s = std::format("{}", d);
  // 3.0 formats as "3" and becomes "3.0"; "1.5" and "1e+20" already read as floating point.
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

template <class J>
std::string describe(const J& v, JsonDescribeStyle style) {
  switch (v.type()) {
    case J::value_t::null: return "null";
    case J::value_t::boolean: return std::format("boolean `{}`", v.template get<bool>());
    case J::value_t::number_integer: return std::format("integer `{}`", v.template get<std::int64_t>());
    // Kept apart from the signed case: a value above the int64 maximum would turn negative there.
    case J::value_t::number_unsigned: return std::format("integer `{}`", v.template get<std::uint64_t>());
    case J::value_t::number_float: return std::format("floating point `{}`", float_text(v, style.floats));
    case J::value_t::string:
      return "string " + (style.quote == JsonDescribeStyle::Quote::Debug
                              ? debug_quote(v.template get_ref<const std::string&>())
                              : v.dump());
    case J::value_t::array: return "sequence";
    case J::value_t::object: return "map";
    case J::value_t::binary: return "byte array";
    case J::value_t::discarded: return "value";
  }
  return "value";
}

}  // namespace

std::string describe_json(const nlohmann::json& value, JsonDescribeStyle style) { return describe(value, style); }

std::string describe_json(const nlohmann::ordered_json& value, JsonDescribeStyle style) {
  return describe(value, style);
}

}  // namespace nimbrel
