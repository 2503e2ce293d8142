#include "app/menu_bar.hpp"

#include <algorithm>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbrel::menu_bar {

namespace {

// The dictionary "{lang}.json" of `locales`, parsed; null when there is no such file or it does
// not parse.
nlohmann::json dictionary(EmbeddedDir locales, std::string_view lang) {
  std::string name = "/" + std::string(lang) + ".json";
  auto it = std::ranges::find(locales, name, &EmbeddedFile::path);
  if (it == locales.end()) return nullptr;
  auto j = nlohmann::json::parse(it->bytes.begin(), it->bytes.end(), nullptr, false);
  if (j.is_discarded()) return nullptr;
  return j;
}

// The text of a flat key in a parsed dictionary; nothing when the dictionary is not an object
// or the value is missing or not a text.
std::optional<std::string> text_of(const nlohmann::json& dict, std::string_view key) {
  if (!dict.is_object()) return std::nullopt;
  auto v = dict.find(std::string(key));
  if (v == dict.end() || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The labels of several keys, each by the rule of `label_in`, parsing the language's
// dictionary once and the English one at most once (only when a key is missing there).
std::vector<std::string> labels_in(EmbeddedDir locales, std::string_view lang,
                                   std::initializer_list<std::string_view> keys) {
  const nlohmann::json own = dictionary(locales, lang);
  std::optional<nlohmann::json> fallback;
  const nlohmann::json* english = lang == "en" ? &own : nullptr;
  std::vector<std::string> out;
  out.reserve(keys.size());
  for (std::string_view key : keys) {
    if (auto v = text_of(own, key)) {
      out.push_back(std::move(*v));
      continue;
    }
    if (!english) english = &fallback.emplace(dictionary(locales, "en"));
    if (auto v = text_of(*english, key)) {
      out.push_back(std::move(*v));
      continue;
    }
    out.emplace_back(key);
  }
  return out;
}

}  // namespace

std::string label_in(EmbeddedDir locales, std::string_view lang, std::string_view key) {
  return std::move(labels_in(locales, lang, {key}).front());
}

std::optional<std::string> system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"})
    if (const char* v = std::getenv(var); v && *v) return std::string(v);
  return std::nullopt;
}

std::string language_of(const std::optional<std::string>& locale) {
  if (!locale) return "en";
  return locale->substr(0, locale->find_first_of("_-"));
}

TrayLabels tray_labels() {
  auto labels = labels_in(embedded::locales(), language_of(system_locale()),
                          {"tray.showWindow", "tray.quit"});
  return {std::move(labels[0]), std::move(labels[1])};
}

}  // namespace nimbrel::menu_bar
