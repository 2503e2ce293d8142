#pragma once
// Text filters for recognised speech. Recognisers fed with music, silence or noise write text
// nobody said: sound descriptions in brackets, music notes, one word over and over, and the
// credit lines of the subtitle corpora they learned from. The segment processor applies the
// three in this order to every recognised text. Pure functions; white space, letters, digits and
// lower-casing follow Unicode.
#include <optional>
#include <string>
#include <string_view>

namespace nimbrel::transcriber {

// The text without bracketed asides ("(…)", "[…]", "*…*", unclosed ones to the end; no nesting)
// and with its words joined by single spaces; none when nothing is left, or when the text holds
// a music note (U+266A, U+266B).
std::optional<std::string> clean_non_speech(std::string_view text);

// At least 6 words (letters and digits of each blank-separated piece, lower-cased) and at least
// 2.4 words per distinct word.
bool is_repetitive(std::string_view text);

// A subtitle credit ("subtitles by", "titulky vytvořil", …) anywhere in the text, or a text whose
// words are exactly "konec" or "konec videa".
bool is_subtitle_artifact(std::string_view text);

}  // namespace nimbrel::transcriber
