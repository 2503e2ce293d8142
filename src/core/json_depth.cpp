#include "core/json_depth.hpp"

#include <format>

namespace nimbrel::json_depth {

using json = nlohmann::json;

Error too_deep() { return Error::msg(std::format("nesting deeper than {} levels", kMaxDepth)); }

Result<void> refuse_nul(std::string_view text) {
  const std::size_t at = text.find('\0');
  if (at == std::string_view::npos) return {};
  return fail(std::format("parse error at byte {}: trailing input after the JSON value (a NUL byte)", at + 1));
}

namespace {

template <class Json>
Result<Json> parse_bounded(std::string_view text) {
  // Past the limit every value is discarded as it is read: the parser's own stacks grow by a
  // pointer and a bit per level (it does not recurse), and nothing deep is ever built.
  bool deep = false;
  typename Json::parser_callback_t bound = [&](int depth, typename Json::parse_event_t event, Json&) {
    if (deep) return false;
    if ((event == Json::parse_event_t::array_start || event == Json::parse_event_t::object_start) &&
        opens_too_deep(depth)) {
      deep = true;
      return false;
    }
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), bound, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const typename Json::exception& e) {
    if (deep) return fail(too_deep());
    return fail(e.what());
  }
  if (deep) return fail(too_deep());
  NIMBREL_TRY(refuse_nul(text));
  return value;
}

}  // namespace

Result<json> parse(std::string_view text) { return parse_bounded<json>(text); }

Result<nlohmann::ordered_json> parse_ordered(std::string_view text) {
  return parse_bounded<nlohmann::ordered_json>(text);
}

}  // namespace nimbrel::json_depth
