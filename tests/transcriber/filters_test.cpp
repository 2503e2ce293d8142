// The text filters as the segment processor applies them: clean_non_speech, then is_repetitive,
// then is_subtitle_artifact; one table of texts and what is kept of each.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "transcriber/filters.hpp"

using namespace nimbrel::transcriber;

namespace {

// What survives the three filters in order: none when one of them drops the text.
std::optional<std::string> kept(const std::string& text) {
  auto cleaned = clean_non_speech(text);
  if (!cleaned || is_repetitive(*cleaned) || is_subtitle_artifact(*cleaned)) return std::nullopt;
  return cleaned;
}

struct Case {
  const char* text;
  std::optional<const char*> kept;
};

const Case kCases[] = {
    // Blank text and music.
    {"", std::nullopt},
    {" \t\n\u00A0\u3000", std::nullopt},
    {"  \u266A la la \u266A ", std::nullopt},
    {"We sing \u266B now", std::nullopt},
    // Bracketed asides; brackets do not nest, an unclosed one runs to the end.
    {"[Music]", std::nullopt},
    {"(laughs) Hello *sighs* world", "Hello world"},
    {"Hello (world", "Hello"},
    {"a ) b", "a ) b"},
    {"((nested) still) out", "still) out"},
    {"[a (b] c) d", "c) d"},
    {"*", std::nullopt},
    {"  Spaced\t\tout \u2003 words  ", "Spaced out words"},
    {"Grüße (Lachen) aus Köln", "Grüße aus Köln"},
    // Repetition: at least 6 words and 2.4 words per distinct word.
    {"Yes. Yes! yes, YES yes yes", std::nullopt},
    {"one two three one two three", "one two three one two three"},
    {"no no no no no", "no no no no no"},
    {"... !!! ??? --- ,,, ;;;", "... !!! ??? --- ,,, ;;;"},
    {"a b a b a c", "a b a b a c"},        // 6 words, 3 distinct: 2.0
    {"a a a b a a b", std::nullopt},       // 7 words, 2 distinct: 3.5
    {"Ünïcode ÜNÏCODE ünïcode ü-n-ï-code ünicode ünïcode", std::nullopt},  // letters lower-cased: 2 distinct
    // Subtitle credits, in any letter case, anywhere.
    {"Konec.", std::nullopt},
    {"KONEC VIDEA!", std::nullopt},
    {"konec schůzky", "konec schůzky"},
    {"Thanks. Subtitles by the community", std::nullopt},
    {"SUBTITLE BY someone", std::nullopt},
    {"Transcription by X", std::nullopt},
    {"captioned by", std::nullopt},
    {"Titulky vytvořil JohnyX", std::nullopt},
    {"TITULKY PŘELOŽIL někdo", std::nullopt},
    {"titulky pro vás", std::nullopt},
    {"Titulky: Jana", std::nullopt},
    {"Přepis: Petr", std::nullopt},
    {"Korektura: Eva", std::nullopt},
    {"the subtitle is wrong", "the subtitle is wrong"},
    {"Konec a začátek", "Konec a začátek"},
};

TEST(Filters, KeepOrDrop) {
  for (const auto& c : kCases) {
    auto got = kept(c.text);
    if (c.kept)
      EXPECT_EQ(got, std::optional<std::string>(*c.kept)) << "text: " << c.text;
    else
      EXPECT_EQ(got, std::nullopt) << "text: " << c.text;
  }
}

}  // namespace
