/*
 * Recognises texts that are not real speech and strips asides from the others. The repetition and
 * credit checks share words_of, which reduces a text to bare lower-case words so that case and
 * punctuation do not matter, while clean_non_speech keeps both in what it returns.
 */
#include "transcriber/filters.hpp"

#include <array>
#include <unordered_set>
#include <vector>

#include <unicode/uchar.h>

#include "core/text_case.hpp"
#include "core/utf8.hpp"

namespace nimbrel::transcriber {

namespace {

// Besides the Unicode Alphabetic property, the three number categories count, so "½" passes as
// well as "7".
bool is_alphanumeric(char32_t c) {
  auto u = static_cast<UChar32>(c);
  if (u_isUAlphabetic(u)) return true;
  auto type = u_charType(u);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// The words of a text: each blank-separated piece reduced to its letters and digits, lower-cased;
// pieces with none are left out.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  for (auto piece : utf8::split_white_space(text)) {
    std::string kept;
    for (std::size_t pos = 0; pos < piece.size();) {
      // next_code_point moves pos past the character, so the bytes from at to pos are that
      // character; "Don't" comes out as "dont".
      std::size_t at = pos;
      if (is_alphanumeric(utf8::next_code_point(piece, pos))) kept.append(piece.substr(at, pos - at));
    }
    if (!kept.empty()) words.push_back(to_lower(kept));
  }
  return words;
}

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

// Credit lines of subtitle corpora (Czech and English), matched in the lower-cased text.
constexpr std::array<std::string_view, 10> kCredits = {
    "titulky vytvořil", "titulky přeložil", "titulky pro", "titulky:", "přepis:",
    "korektura:",       "subtitles by",     "subtitle by", "transcription by", "captioned by",
};

}  // namespace

std::optional<std::string> clean_non_speech(std::string_view text) {
  std::string_view trimmed = utf8::trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.find("\xE2\x99\xAA") != std::string_view::npos || trimmed.find("\xE2\x99\xAB") != std::string_view::npos)
    return std::nullopt;

  // Brackets are ASCII, so they never occur inside a multi-byte character.
  std::string kept;
  // The bracket that ends the current aside, 0 outside one. Other brackets inside are skipped like
  // text: "a (b [c) d" gives "a d".
  char closing = 0;
  for (char c : trimmed) {
    if (closing) {
      if (c == closing) closing = 0;
      continue;
    }
    if (c == '(') closing = ')';
    else if (c == '[') closing = ']';
    else if (c == '*') closing = '*';
    else kept += c;
  }

  std::string out;
  for (auto piece : utf8::split_white_space(kept)) {
    if (!out.empty()) out += ' ';
    out += piece;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

bool is_repetitive(std::string_view text) {
  const auto words = words_of(text);
  // Also keeps a text without words from reaching the division by zero below.
  if (words.size() < 6) return false;
  const std::unordered_set<std::string> distinct(words.begin(), words.end());
  // Twelve words with five distinct ones give 2.4 and count; six with three distinct give 2.0 and
  // do not.
  return static_cast<float>(words.size()) / static_cast<float>(distinct.size()) >= 2.4f;
}

bool is_subtitle_artifact(std::string_view text) {
  const std::string lower = to_lower(text);
  for (auto credit : kCredits)
    if (lower.find(credit) != std::string::npos) return true;
  // The whole text has to match, so "Konec videa!" is caught but "konec dne" is not.
  const std::string words = join_words(words_of(lower));
  return words == "konec videa" || words == "konec";
}

}  // namespace nimbrel::transcriber
