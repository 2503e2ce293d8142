#pragma once
// The labels of the tray item's menu, read from the text dictionaries compiled into the
// program (the page's "en.json"). The item itself is built by the shell (shell/tray.hpp).
#include <optional>
#include <string>
#include <string_view>

#include "core/embedded.hpp"

namespace nimbrel::menu_bar {

struct TrayLabels {
  std::string show;
  std::string quit;
};

// The label of a key: the language's text, else the English one, else the key itself.
std::string label_in(EmbeddedDir locales, std::string_view lang, std::string_view key);

// The system's locale name: LC_ALL, LC_MESSAGES or LANG, the first one set and not empty.
std::optional<std::string> system_locale();

// The language of a locale name: the part before the first "_" or "-"; "en" without a name.
std::string language_of(const std::optional<std::string>& locale);

// The two menu labels in the system's language.
TrayLabels tray_labels();

}  // namespace nimbrel::menu_bar
