#include "calendar/classify.hpp"

#include <string.h>

#include <algorithm>
#include <array>
#include <set>
#include <unordered_set>

#include <unicode/uchar.h>

#include "core/text_case.hpp"
#include "core/utf8.hpp"

namespace nimbrel::calendar {

namespace {

// Conferencing services' hosts, domains and URL schemes, in the order tested.
constexpr std::string_view kMarkers[] = {
    "teams.microsoft.com", "teams.live.com", "msteams:",      "zoom.us",          "zoommtg:",
    "meet.google.com",     "hangouts.google.com", "webex.com", "whereby.com",     "gotomeeting.com",
    "gotomeet.me",         "bluejeans.com",  "chime.aws",     "meet.jit.si",      "join.skype.com",
    "ringcentral.com",     "8x8.vc",         "dialpad.com",   "bigbluebutton",    "kmeet.infomaniak.com",
};

// Titles that are a block as a whole.
constexpr std::string_view kHoldTitles[] = {
    "foco",   "busy",    "hold",     "prep",     "focus",     "fokus",      "break",    "admin",
    "privat", "travel",  "private",  "reserved", "personal",  "rezervace",  "reserviert",
};

// Phrases that make any title a block.
constexpr std::string_view kHoldPhrases[] = {
    "deep work",     "focus time",     "focus block",    "time block",    "blocked time",
    "block time",    "lunch break",    "personal time",  "heads down",    "out of office",
    "home office",   "do not book",    "do not schedule", "do not disturb", "no meetings",
    "no meeting",    "keine termine",  "nicht storen",   "free day",      "day off",
    "jour de conge", "dia libre",      "ne rusit",       "temps de concentration",
    "tiempo de concentracion",         "travail concentre",
};

// Words of blocks, breaks, leave and errands in many languages.
constexpr std::string_view kHoldWords[] = {
    "lunch",      "obed",       "obiad",     "mittagessen", "mittag",      "dejeuner",  "almuerzo",
    "pranzo",     "almoco",     "lounas",    "frokost",     "ebed",        "pranz",     "pusdienas",
    "pietus",     "обед",       "обід",      "blok",        "block",       "blocker",   "bloc",
    "blocco",     "bloque",     "bloqueio",  "blokada",     "blockad",     "blokk",     "sperrzeit",
    "overflow",   "placeholder", "przerwa",  "pauza",       "prestavka",   "szunet",    "tauko",
    "paus",       "pausa",      "vacation",  "dovolena",    "urlaub",      "vacances",  "vacaciones",
    "vakantie",   "wakacje",    "ferien",    "ferie",       "szabadsag",   "concediu",  "pto",
    "ooo",        "wfh",        "volno",     "wolne",       "szabadnap",   "frei",      "отпуск",
    "ho",         "homeoffice", "commute",   "pendeln",     "cesta",       "reise",     "podroz",
    "doktor",     "doctor",     "lekar",     "lekarz",      "arzt",        "zahnarzt",  "dentist",
    "dentista",   "dentiste",   "dentysta",  "medico",      "medecin",     "tandarts",  "orvos",
    "hygiena",    "banka",      "bank",      "banque",      "banca",       "banco",     "kadernictvi",
    "friseur",    "coiffeur",   "peluqueria", "fryzjer",    "frisor",      "gym",       "workout",
    "fitko",      "fitness",    "posilovna", "autoservis",
};
static_assert(std::size(kMarkers) == 20 && std::size(kHoldTitles) == 15 && std::size(kHoldPhrases) == 26 &&
              std::size(kHoldWords) == 95);

// The base letters of the lower-case Latin letters with diacritics from U+00DF to U+021B.
struct Fold {
  char32_t from;
  const char* to;
};
constexpr Fold kFolds[] = {
    {U'ß', "ss"}, {U'à', "a"}, {U'á', "a"}, {U'â', "a"}, {U'ã', "a"}, {U'ä', "a"}, {U'å', "a"},
    {U'æ', "ae"}, {U'ç', "c"}, {U'è', "e"}, {U'é', "e"}, {U'ê', "e"}, {U'ë', "e"}, {U'ì', "i"},
    {U'í', "i"},  {U'î', "i"}, {U'ï', "i"}, {U'ð', "d"}, {U'ñ', "n"}, {U'ò', "o"}, {U'ó', "o"},
    {U'ô', "o"},  {U'õ', "o"}, {U'ö', "o"}, {U'ø', "o"}, {U'ù', "u"}, {U'ú', "u"}, {U'û', "u"},
    {U'ü', "u"},  {U'ý', "y"}, {U'þ', "th"}, {U'ÿ', "y"}, {U'ā', "a"}, {U'ă', "a"}, {U'ą', "a"},
    {U'ć', "c"},  {U'č', "c"}, {U'ď', "d"}, {U'đ', "d"}, {U'ē', "e"}, {U'ĕ', "e"}, {U'ė', "e"},
    {U'ę', "e"},  {U'ě', "e"}, {U'ğ', "g"}, {U'ģ', "g"}, {U'ī', "i"}, {U'į', "i"}, {U'ı', "i"},
    {U'ķ', "k"},  {U'ļ', "l"}, {U'ł', "l"}, {U'ń', "n"}, {U'ņ', "n"}, {U'ň', "n"}, {U'ō', "o"},
    {U'ő', "o"},  {U'ŕ', "r"}, {U'ř', "r"}, {U'ś', "s"}, {U'ş', "s"}, {U'š', "s"}, {U'ţ', "t"},
    {U'ť', "t"},  {U'ū', "u"}, {U'ů', "u"}, {U'ű', "u"}, {U'ų', "u"}, {U'ź', "z"}, {U'ż', "z"},
    {U'ž', "z"},  {U'ș', "s"}, {U'ț', "t"},
};

// kFolds by code point, from U+00DF.
constexpr auto kFoldOf = [] {
  std::array<const char*, U'\u021B' - U'\u00DF' + 1> of{};
  for (const auto& f : kFolds)
    if (!of[f.from - U'\u00DF']) of[f.from - U'\u00DF'] = f.to;
  return of;
}();

const char* folded(char32_t c) {
  if (c < U'\u00DF' || c > U'\u021B') return nullptr;
  return kFoldOf[c - U'\u00DF'];
}

// (memmem: a search that stays linear however often the part's first byte recurs in the text.)
bool contains(std::string_view text, std::string_view part) {
  return ::memmem(text.data(), text.size(), part.data(), part.size()) != nullptr;
}

// Unicode alphabetic, or a number of any kind (decimal digit, letter number, other number).
bool is_alphanumeric(char32_t c) {
  // (ASCII's are its letters and digits alone: no call into ICU for each of them.)
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
  auto type = u_charType(static_cast<UChar32>(c));
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Whether any maximal run of alphanumeric characters is one of `words`.
bool any_token_of(std::string_view text, const std::unordered_set<std::string_view>& words) {
  std::size_t pos = 0, start = std::string_view::npos;
  while (pos < text.size()) {
    std::size_t at = pos;
    bool word = is_alphanumeric(utf8::next_code_point(text, pos));
    if (word && start == std::string_view::npos) start = at;
    if (!word && start != std::string_view::npos) {
      if (words.contains(text.substr(start, at - start))) return true;
      start = std::string_view::npos;
    }
  }
  return start != std::string_view::npos && words.contains(text.substr(start));
}

MeetingEvidence by_attendees(const std::vector<std::string>& attendees) {
  std::set<std::string> people;
  for (const auto& a : attendees) {
    auto trimmed = utf8::trim_white_space(a);
    if (trimmed.empty()) continue;
    people.insert(to_lower(trimmed));
    if (people.size() >= 2) return MeetingEvidence::Meeting;
  }
  return MeetingEvidence::Hold;
}

MeetingEvidence by_title(std::string_view raw) {
  const std::string title = prepare_title(raw);
  if (title.empty()) return MeetingEvidence::Unknown;
  if (std::ranges::find(kHoldTitles, std::string_view(title)) != std::end(kHoldTitles)) return MeetingEvidence::Hold;
  for (auto phrase : kHoldPhrases)
    if (contains(title, phrase)) return MeetingEvidence::Hold;
  // (A set: a title of megabytes may hold hundreds of thousands of tokens.)
  static const std::unordered_set<std::string_view> kWords(std::begin(kHoldWords), std::end(kHoldWords));
  return any_token_of(title, kWords) ? MeetingEvidence::Hold : MeetingEvidence::Unknown;
}

}  // namespace

std::string prepare_title(std::string_view title) {
  const std::string lower = to_lower(title);
  std::string out;
  out.reserve(lower.size());
  // Only the characters from U+00C0 to U+023F can fold, and their lead bytes (0xC3 to 0xC8)
  // never continue another character: the runs between those bytes are copied whole, and a
  // character is read only where one begins.
  const auto may_fold = [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte >= 0xC3 && byte <= 0xC8;
  };
  std::size_t pos = 0;
  while (pos < lower.size()) {
    std::size_t at = pos;
    while (pos < lower.size() && !may_fold(lower[pos])) ++pos;
    out.append(lower, at, pos - at);
    if (pos == lower.size()) break;
    at = pos;
    char32_t c = utf8::next_code_point(lower, pos);
    if (const char* base = folded(c))
      out += base;
    else
      out.append(lower, at, pos - at);
  }
  return std::string(utf8::trim_white_space(out));
}

MeetingEvidence classify(const std::optional<std::vector<std::string>>& attendees, std::string_view text,
                         std::string_view title) {
  if (!text.empty()) {
    const std::string lower = to_lower(text);
    for (auto marker : kMarkers)
      if (contains(lower, marker)) return MeetingEvidence::Meeting;
  }
  if (attendees) return by_attendees(*attendees);
  return by_title(title);
}

}  // namespace nimbrel::calendar
