/*
 * Turns the JSON arguments of a command into typed values, guided by the command's list of
 * ArgSpecs. `take_args` looks up each key in turn, `take_one` checks and converts the value by its
 * kind, and the first failure ends the work with a message naming key and command. The values come
 * out in the order of the specs, which is what lets handlers fetch them by index. Keys that no
 * spec names are ignored.
 */
#include "commands/args.hpp"

#include <cmath>
#include <format>
#include <limits>

#include "core/json_describe.hpp"

namespace nimbrel::commands {

std::string invalid_type(const nlohmann::json& found, std::string_view expected) {
  return std::format("invalid type: {}, expected {}", describe_json(found, JsonDescribeStyle::commands), expected);
}

// For a value of the right type but out of range, such as -1 for a count; `invalid_type` is for
// the wrong JSON type.
std::string invalid_value(const nlohmann::json& found, std::string_view expected) {
  return std::format("invalid value: {}, expected {}", describe_json(found, JsonDescribeStyle::commands), expected);
}

namespace {

using Taken = std::expected<ArgValue, std::string>;

Taken take_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Taken take_one(const ArgSpec& spec, const nlohmann::json& v) {
  switch (spec.kind) {
    case ArgKind::Text:
      return take_text(v);
    case ArgKind::OptText:
      // An explicit null gives the same empty value as a missing key does in `take_args`.
      if (v.is_null()) return std::optional<std::string>{};
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return std::optional<std::string>{v.get<std::string>()};
    case ArgKind::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return v.get<bool>();
    case ArgKind::Count:
      if (v.is_number_unsigned()) return v.get<std::uint64_t>();
      if (v.is_number_integer()) {
        // Parsed JSON gives non-negative integers as unsigned; values built in code may not.
        if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
        return std::unexpected(invalid_value(v, "u64"));
      }
      // Fractional numbers end here too: 3.0 is a float in JSON and is not rounded to 3.
      return std::unexpected(invalid_type(v, "u64"));
    case ArgKind::OptMillis:
      if (v.is_null()) return std::optional<std::int64_t>{};
      if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Compared while still unsigned, because the cast below would turn 9223372036854775808,
        // one above the largest int64, into a negative number.
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return std::unexpected(invalid_value(v, "i64"));
        return std::optional<std::int64_t>{static_cast<std::int64_t>(u)};
      }
      // Also true for unsigned numbers, so those have to be handled first; what arrives here, such
      // as -5, already fits.
      if (v.is_number_integer()) return std::optional<std::int64_t>{v.get<std::int64_t>()};
      return std::unexpected(invalid_type(v, "i64"));
    case ArgKind::TextList: {
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      std::vector<std::string> out;
      out.reserve(v.size());
      for (const auto& e : v) {
        // One wrong element refuses the whole list, and the message describes that element, not
        // the array.
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.push_back(e.get<std::string>());
      }
      return out;
    }
    case ArgKind::Record: {
      // A Record spec must carry a `decode` function; its error text is used as it stands.
      auto r = spec.decode(v);
      if (!r) return std::unexpected(std::move(r.error()));
      return std::move(*r);
    }
  }
  return std::unexpected(std::string("unknown argument kind"));
}

bool optional_kind(ArgKind k) { return k == ArgKind::OptText || k == ArgKind::OptMillis; }

}  // namespace

std::expected<Args, std::string> take_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                           const nlohmann::json& args) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  for (const auto& spec : specs) {
    const nlohmann::json* found = nullptr;
    // Arguments that are not an object, null for instance, count as having no keys, so a command
    // without required arguments still accepts them.
    if (args.is_object()) {
      auto it = args.find(spec.key);
      if (it != args.end()) found = &*it;
    }
    std::expected<ArgValue, std::string> taken;
    if (found) {
      taken = take_one(spec, *found);
    } else if (optional_kind(spec.kind)) {
      // The empty value must have the type of its kind, since the handler later asks for exactly
      // that type.
      taken = spec.kind == ArgKind::OptText ? ArgValue{std::optional<std::string>{}}
                                            : ArgValue{std::optional<std::int64_t>{}};
    } else {
      taken = std::unexpected(std::format("command {} missing required key {}", command, spec.key));
    }
    if (!taken)
      return std::unexpected(
          std::format("invalid args `{}` for command `{}`: {}", spec.key, command, taken.error()));
    // Exactly one value is added per spec, absent optional ones included, so the indexes never
    // shift.
    values.push_back(std::move(*taken));
  }
  return Args(std::move(values));
}

}  // namespace nimbrel::commands
