/*
 * Looks up one key of a JSON object at a time and checks its type, so that the mapping code can
 * tell an absent field from a malformed one. Each reader goes through find and reports a wrong
 * type through wrong_type; parse_body comes first and makes sure that the answer is an object. The
 * pointers handed back point into the caller's JSON, which must outlive them.
 */
#include "calendar/json_fields.hpp"

#include "core/json_depth.hpp"
#include "core/json_describe.hpp"

namespace nimbrel::calendar::json_fields {
namespace {

// A null pointer means the key is absent; a key holding JSON null gives a pointer to that null,
// and each caller decides what it means.
const Json* find(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Error wrong_type(const Json& value, std::string_view expected, std::string_view key) {
  std::string message = "invalid type: " + describe_json(value, JsonDescribeStyle::commands) + ", expected " +
                        std::string(expected);
  if (!key.empty()) message += " at `" + std::string(key) + "`";
  return Error::msg(std::move(message));
}

}  // namespace

Result<std::optional<std::string>> text(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr || value->is_null()) return std::optional<std::string>{};
  if (!value->is_string()) return fail(wrong_type(*value, "a string", key));
  return std::optional<std::string>{value->get<std::string>()};
}

Result<std::string> required_text(const Json& object, std::string_view key) {
  // An absent key and a null one both arrive here as an empty optional, so both are reported as
  // missing; an empty string passes.
  auto value = NIMBREL_TRY(text(object, key));
  if (!value) return fail("missing field `" + std::string(key) + "`");
  return std::move(*value);
}

Result<bool> flag(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  // Only absence means false; a null goes on to the type check and fails.
  if (value == nullptr) return false;
  if (!value->is_boolean()) return fail(wrong_type(*value, "a boolean", key));
  return value->get<bool>();
}

Result<const Json*> list(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  if (value == nullptr) return nullptr;
  if (!value->is_array()) return fail(wrong_type(*value, "a sequence", key));
  return value;
}

Result<const Json*> object(const Json& parent, std::string_view key) {
  const Json* value = find(parent, key);
  if (value == nullptr || value->is_null()) return nullptr;
  if (!value->is_object()) return fail(wrong_type(*value, "a map", key));
  return value;
}

const Json* any(const Json& object, std::string_view key) {
  const Json* value = find(object, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

Result<Json> parse_body(std::string_view body) {
  auto json = json_depth::parse_ordered(body);
  if (!json) return fail(std::move(json.error()).context("decode the response body"));
  // The empty key leaves the "at" part off the message, as the whole body is meant.
  if (!json->is_object()) return fail(wrong_type(*json, "a map", "").context("decode the response body"));
  return std::move(*json);
}

}  // namespace nimbrel::calendar::json_fields
