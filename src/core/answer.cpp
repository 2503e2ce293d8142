/*
 * Serves a reply as text or as a value, asking `written` first which form it holds.
 */
#include "core/answer.hpp"

namespace nimbrel {

std::string Reply::dump() const {
  if (const auto* text = written()) return *text;
  // The default error handler would throw on invalid UTF-8.
  return std::get<nlohmann::ordered_json>(body_).dump(-1, ' ', false,
                                                      nlohmann::ordered_json::error_handler_t::replace);
}

const std::string* Reply::written() const {
  const auto* text = std::get_if<JsonText>(&body_);
  // Points into this reply, so it must not outlive it.
  return text ? &text->text : nullptr;
}

nlohmann::ordered_json Reply::json() const {
  if (const auto* text = written()) return nlohmann::ordered_json::parse(*text);
  return std::get<nlohmann::ordered_json>(body_);
}

}  // namespace nimbrel
