#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/menu_bar.hpp"

using nimbrel::EmbeddedFile;
namespace mb = nimbrel::menu_bar;

namespace {

std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

constexpr std::string_view kEn = R"({"tray.showWindow": "Show window", "tray.quit": "Quit",
  "tray.count": 3, "tray": {"nested": "no"}})";
constexpr std::string_view kFr = R"({"tray.quit": "Quitter"})";
constexpr std::string_view kBroken = R"({"tray.quit": )";

}  // namespace

TEST(MenuBarLabels, LabelRule) {
  std::vector<EmbeddedFile> dir = {{"/broken.json", bytes(kBroken)}, {"/en.json", bytes(kEn)},
                                   {"/fr.json", bytes(kFr)}};
  struct Case {
    const char* lang;
    const char* key;
    const char* label;
  } cases[] = {
      {"en", "tray.quit", "Quit"},
      {"de", "tray.quit", "Quit"},                // no German dictionary: English
      {"fr", "tray.quit", "Quitter"},
      {"fr", "tray.showWindow", "Show window"},   // missing in French: English
      {"broken", "tray.quit", "Quit"},            // unparsable dictionary: English
      {"en", "tray.missing", "tray.missing"},     // missing everywhere: the key
      {"en", "tray.count", "tray.count"},         // not a text: the key
      {"en", "tray.nested", "tray.nested"},       // no descent into nested objects
      {"", "tray.quit", "Quit"},
  };
  for (const auto& c : cases) EXPECT_EQ(mb::label_in(dir, c.lang, c.key), c.label) << c.lang << " " << c.key;
}

TEST(MenuBarLabels, LanguageOfLocale) {
  struct Case {
    std::optional<std::string> locale;
    const char* lang;
  } cases[] = {
      {"de_DE.UTF-8", "de"}, {"pt-BR", "pt"}, {"en", "en"}, {"C", "C"},
      {"_x", ""},            {std::nullopt, "en"},
  };
  for (const auto& c : cases) EXPECT_EQ(mb::language_of(c.locale), c.lang);
}

TEST(MenuBarLabels, CompiledInDictionary) {
  // German and Brazilian Portuguese systems read the English labels.
  for (const char* lang : {"en", "de", "pt"}) {
    EXPECT_EQ(mb::label_in(nimbrel::embedded::locales(), lang, "tray.showWindow"), "Show window");
    EXPECT_EQ(mb::label_in(nimbrel::embedded::locales(), lang, "tray.quit"), "Quit");
  }
}
