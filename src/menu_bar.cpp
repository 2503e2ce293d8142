/*
 * Produces the two tray menu labels in the user's language. The environment supplies a locale, its
 * language part selects an embedded JSON catalogue, and a missing label falls back to English and
 * then to the key itself, so there is text to show in any case.
 */
#include "menu_bar.hpp"

#include <algorithm>
#include <cstdlib>

#include <nlohmann/json.hpp>

namespace nimbrel::menu_bar {

std::optional<std::string> catalog_value_in(EmbeddedDir locales, std::string_view lang,
                                            std::string_view key) {
  std::string name = "/" + std::string(lang) + ".json";
  auto it = std::ranges::find(locales, name, &EmbeddedFile::path);
  if (it == locales.end()) return std::nullopt;
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so a broken catalogue counts as a missing one.
  auto j = nlohmann::json::parse(it->bytes.begin(), it->bytes.end(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto v = j.find(std::string(key));
  if (v == j.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::string> catalog_value(std::string_view lang, std::string_view key) {
  return catalog_value_in(embedded::locales(), lang, key);
}

std::string label_in(EmbeddedDir locales, std::string_view lang, std::string_view key) {
  if (auto v = catalog_value_in(locales, lang, key)) return *v;
  if (auto v = catalog_value_in(locales, "en", key)) return *v;
  return std::string(key);
}

std::optional<std::string> system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); v && *v) return std::string(v);
  return std::nullopt;
}

// "de_AT.UTF-8" gives "de"; a locale with neither separator, such as "C", is kept whole.
std::string language_of(const std::optional<std::string>& locale) {
  if (!locale) return "en";
  return locale->substr(0, locale->find_first_of("_-"));
}

TrayLabels tray_labels() {
  auto lang = language_of(system_locale());
  auto locales = embedded::locales();
  return {label_in(locales, lang, "tray.showWindow"), label_in(locales, lang, "tray.quit")};
}

}  // namespace nimbrel::menu_bar
