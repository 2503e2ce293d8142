#pragma once
// Reading the fields of the calendar web services' JSON answers, as their records declare them:
// keys matched exactly, unknown keys ignored, an optional key may be null (absent), a list or
// boolean key that is present must hold a list or a boolean (null refused). Errors name the
// key: "invalid type: null, expected a boolean at `isAllDay`", "missing field `id`".
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nimbrel::calendar::json_fields {

using Json = nlohmann::ordered_json;

// An optional text.
Result<std::optional<std::string>> text(const Json& object, std::string_view key);
// A text that must be present (and not null).
Result<std::string> required_text(const Json& object, std::string_view key);
// A boolean, false when absent.
Result<bool> flag(const Json& object, std::string_view key);
// A list: null when absent (an empty list), else the array.
Result<const Json*> list(const Json& object, std::string_view key);
// An optional object: null when absent or null.
Result<const Json*> object(const Json& parent, std::string_view key);
// An optional value of any type, held as received: null when absent or null.
const Json* any(const Json& object, std::string_view key);

// The entries of the answer's list `key` (absent: none) turned into values by `map_one`, which
// returns a value, nothing (the entry is left out) or an error; any error fails the whole answer
// with "decode the response body".
template <class T, class F>
Result<std::vector<T>> map_list(const Json& answer, std::string_view key, F&& map_one) {
  std::vector<T> out;
  auto entries = list(answer, key);
  if (!entries) return fail(std::move(entries.error()).context("decode the response body"));
  if (*entries == nullptr) return out;
  for (const Json& entry : **entries) {
    Result<std::optional<T>> value = map_one(entry);
    if (!value) return fail(std::move(value.error()).context("decode the response body"));
    if (*value) out.push_back(std::move(**value));
  }
  return out;
}

// The body as ordered JSON ("decode the response body" over the reader's message), an object.
Result<Json> parse_body(std::string_view body);

}  // namespace nimbrel::calendar::json_fields
