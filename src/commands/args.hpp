#pragma once
// Taking a command's page arguments out of the request's JSON object, by key and type, with the
// texts the page receives when one cannot be taken.
#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::commands {

enum class ArgKind {
  Text,        // a JSON string
  OptText,     // a JSON string; absent or null give none
  Bool,        // true or false
  Count,       // an integer from 0 to 2^64-1
  OptMillis,   // an integer from -2^63 to 2^63-1; absent or null give none
  TextList,    // an array of strings
  Record,      // an object read by its record type's own decoder (e.g. the settings patch)
};

// Reads a record argument; the error is the reader's own description of what it refused.
using RecordDecoder = std::function<std::expected<std::any, std::string>(const nlohmann::json&)>;

struct ArgSpec {
  std::string_view key;
  ArgKind kind;
  RecordDecoder decode = {};  // for ArgKind::Record
};

using ArgValue = std::variant<std::string, std::optional<std::string>, bool, std::uint64_t,
                              std::optional<std::int64_t>, std::vector<std::string>, std::any>;

// The values taken for one request, in the order of the command's argument list.
class Args {
 public:
  explicit Args(std::vector<ArgValue> values) : values_(std::move(values)) {}
  const std::string& text(std::size_t i) const { return std::get<std::string>(values_.at(i)); }
  const std::optional<std::string>& opt_text(std::size_t i) const {
    return std::get<std::optional<std::string>>(values_.at(i));
  }
  bool boolean(std::size_t i) const { return std::get<bool>(values_.at(i)); }
  std::uint64_t count(std::size_t i) const { return std::get<std::uint64_t>(values_.at(i)); }
  std::optional<std::int64_t> opt_millis(std::size_t i) const {
    return std::get<std::optional<std::int64_t>>(values_.at(i));
  }
  const std::vector<std::string>& texts(std::size_t i) const {
    return std::get<std::vector<std::string>>(values_.at(i));
  }
  template <class T>
  T& record(std::size_t i) {
    return std::any_cast<T&>(std::get<std::any>(values_.at(i)));
  }
  std::size_t size() const { return values_.size(); }

 private:
  std::vector<ArgValue> values_;
};

// Takes every argument in order and stops at the first that cannot be taken, answering
// "invalid args `KEY` for command `NAME`: DETAIL". An `args` that is not an object has no keys.
std::expected<Args, std::string> take_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                           const nlohmann::json& args);

// The reader's description of a value of the wrong type: "invalid type: integer `5`, expected a
// string". `expected` names what was wanted ("a string", "u64", ...).
std::string invalid_type(const nlohmann::json& found, std::string_view expected);
// The description of a value that has the right type but lies out of range.
std::string invalid_value(const nlohmann::json& found, std::string_view expected);

}  // namespace nimbrel::commands
