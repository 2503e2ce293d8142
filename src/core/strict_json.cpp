#include "core/strict_json.hpp"

#include <optional>
#include <set>
#include <vector>

#include "core/json_depth.hpp"

namespace nimbrel::strict_json {

Result<nlohmann::ordered_json> parse(std::string_view text) {
  using json = nlohmann::ordered_json;
  // The library skips a byte-order mark silently; a file of ours never starts with one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the JSON value");
  // No UTF-8 check of our own: outside strings the library refuses any byte above 0x7F, and
  // inside strings it refuses ill-formed UTF-8 (overlong forms, surrogates, past U+10FFFF).

  // One set of seen keys per open object; arrays push nothing but a marker.
  std::vector<std::optional<std::set<std::string>>> open;
  std::optional<std::string> duplicate;
  // Past the nesting limit everything is discarded as it is read (see json_depth).
  bool deep = false;
  json::parser_callback_t watch = [&](int depth, json::parse_event_t event, json& parsed) {
    if (deep) return false;
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (json_depth::opens_too_deep(depth)) {
          deep = true;
          return false;
        }
        if (event == json::parse_event_t::object_start) open.emplace_back(std::set<std::string>{});
        else open.emplace_back(std::nullopt);
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key:
        if (!open.empty() && open.back() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open.back()->insert(key).second && !duplicate) duplicate = key;
        }
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };

  json value;
  try {
    value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/true,
                        /*ignore_comments=*/false);
  } catch (const json::exception& e) {
    if (deep) return fail(json_depth::too_deep());
    return fail(e.what());
  }
  if (deep) return fail(json_depth::too_deep());
  if (duplicate) return fail("duplicate key `" + *duplicate + "`");
  NIMBREL_TRY(json_depth::refuse_nul(text));
  return value;
}

}  // namespace nimbrel::strict_json
