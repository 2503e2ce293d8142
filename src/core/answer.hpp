#pragma once
// What a page request gives back: a JSON value, or JSON text that is already written (a large
// answer written straight to text reaches the page without being parsed and written again),
// or the failure text.
#include <cstddef>
#include <expected>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace nimbrel {

// JSON text that is already written: one complete JSON value in valid UTF-8.
struct JsonText {
  std::string text;
};

// A request's result: a JSON value (keys in the order given) or written JSON text.
class Reply {
 public:
  Reply(std::nullptr_t) : body_(nlohmann::ordered_json(nullptr)) {}
  Reply(nlohmann::ordered_json value) : body_(std::move(value)) {}
  Reply(JsonText text) : body_(std::move(text)) {}

  // The JSON text: written text as it is, a value written compact (invalid UTF-8 replaced).
  std::string dump() const;
  // The written text when the reply carries some, else null.
  const std::string* written() const;
  // The reply as a JSON value (written text is parsed).
  nlohmann::ordered_json json() const;

 private:
  std::variant<nlohmann::ordered_json, JsonText> body_;
};

// A request's answer: its reply, or its failure text.
using Answer = std::expected<Reply, std::string>;

}  // namespace nimbrel
