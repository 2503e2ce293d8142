/*
 * Reads the JSON of an update feed into a `Release` for one platform. Version, url and signature
 * are required, notes and date are optional, and the first failure ends the reading, so a
 * half-filled release is never returned. The url and signature are copied as they stand.
 */
#include "updater/feed.hpp"

#include <format>

#include "core/json_depth.hpp"

namespace nimbrel::updater {

using nlohmann::json;

namespace {

// `where` only names the place for the message. An empty string counts as text and passes.
Result<std::string> text_field(const json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string())
    return fail(std::format("the update feed's {} has no text `{}`", where, key));
  return it->get<std::string>();
}

}  // namespace

Result<Release> read_feed(std::string_view body, std::string_view platform) {
  json feed = NIMBREL_TRY(with_context(json_depth::parse(body), "the update feed is not JSON"));
  if (!feed.is_object()) return fail("the update feed is not a JSON object");
  Release r;
  std::string version = NIMBREL_TRY(text_field(feed, "version", "response"));
  r.version = NIMBREL_TRY(parse_version(version));
  // A value of another type, such as a number, is treated as absent instead of failing the feed.
  if (auto it = feed.find("notes"); it != feed.end() && it->is_string()) r.notes = it->get<std::string>();
  if (auto it = feed.find("pub_date"); it != feed.end() && it->is_string()) r.date = it->get<std::string>();
  auto platforms = feed.find("platforms");
  if (platforms == feed.end() || !platforms->is_object())
    return fail("the update feed has no `platforms` object");
  auto entry = platforms->find(std::string(platform));
  if (entry == platforms->end())
    return fail(std::format("the platform `{}` was not found in the response `platforms` object", platform));
  // Without this check, an entry that is a plain string would be reported as lacking its `url`.
  if (!entry->is_object()) return fail(std::format("the update feed's platform `{}` is not an object", platform));
  r.url = NIMBREL_TRY(text_field(*entry, "url", "platform entry"));
  r.signature = NIMBREL_TRY(text_field(*entry, "signature", "platform entry"));
  return r;
}

}  // namespace nimbrel::updater
