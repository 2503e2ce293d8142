#include "core/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace nimbrel {

std::string to_lower(std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text)
    if (c >= 0x80) {
      ascii = false;
      break;
    }
  std::string out;
  if (ascii) {
    // Plain ASCII maps byte by byte; no need for the full machinery.
    out.assign(text);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  u.toUTF8String(out);
  return out;
}

}  // namespace nimbrel
