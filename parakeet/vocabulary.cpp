/*
 * Turns the text of a token table into a vector indexed by id. The whole text is checked as UTF-8
 * first, then read line by line, and one malformed id rejects the table.
 */
#include "parakeet/vocabulary.hpp"

#include <format>

#include "core/file_read.hpp"
#include "core/utf8.hpp"
#include "parakeet/parakeet_error.hpp"

namespace nimbrel::parakeet {

namespace {

// An unsigned decimal integer with an optional leading "+", as the token table writes ids; the
// failure texts name what is wrong with the number.
Result<std::size_t> parse_id(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return fail("cannot parse integer from empty string");
  std::size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    // Tested before multiplying, so value never passes 999999: 99999 followed by 9 is accepted,
    // while 100000 followed by 0 is refused.
    if (value > (Vocabulary::kMaxTokens - 1 - std::size_t(c - '0')) / 10)
      return fail(std::format("number too large (the most is {})", Vocabulary::kMaxTokens - 1));
    value = value * 10 + std::size_t(c - '0');
  }
  return value;
}

}  // namespace

Result<Vocabulary> Vocabulary::from_file(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return fail(error(ErrorKind::Config, std::format("Failed to open vocab file: {}", bytes.error().describe())));
  if (!*bytes)
    return fail(error(ErrorKind::Config, std::format("Failed to open vocab file: {}", Error::io(ENOENT).describe())));
  return parse(**bytes);
}

Result<Vocabulary> Vocabulary::parse(std::string_view text) {
  if (!utf8::valid(text)) return fail(error(ErrorKind::Config, "Failed to read vocab file: stream did not contain valid UTF-8"));
  std::vector<std::string> tokens;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline; npos + 1 would wrap to 0 and read the same text again
    // forever.
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Otherwise the carriage return of a CRLF file would reach parse_id as an invalid digit.
    if (line.ends_with('\r')) line.remove_suffix(1);

    auto space = line.find(' ');
    if (space == std::string_view::npos) continue;
    auto id = parse_id(line.substr(space + 1));
    if (!id) return fail(error(ErrorKind::Config, std::format("Invalid token ID in vocab: {}", id.error().message())));
    // Ids may come in any order: 3 and then 0 gives four entries, with 1 and 2 empty.
    if (*id >= tokens.size()) tokens.resize(*id + 1);
    tokens[*id] = std::string(line.substr(0, space));
  }
  return Vocabulary(std::move(tokens));
}

}  // namespace nimbrel::parakeet
