#pragma once
// Case-insensitive matching of user text.
#include <string>
#include <string_view>

namespace nimbrel {

// The Unicode default lower-case mapping of the whole text (the same for every user language;
// context-sensitive mappings such as a word-final sigma included). Invalid UTF-8 becomes U+FFFD.
std::string to_lower(std::string_view text);

}  // namespace nimbrel
