// Meeting classification: conferencing markers, attendees, then the title's words.
#include <gtest/gtest.h>

#include <random>

#include <unicode/uchar.h>

#include "calendar/classify.hpp"

namespace {

using nimbrel::calendar::classify;
using nimbrel::calendar::MeetingEvidence;
using nimbrel::calendar::prepare_title;
using People = std::optional<std::vector<std::string>>;

People list(std::initializer_list<std::string> people) { return std::vector<std::string>(people); }

constexpr auto M = MeetingEvidence::Meeting;
constexpr auto H = MeetingEvidence::Hold;
constexpr auto U = MeetingEvidence::Unknown;

TEST(Classify, Table) {
  struct Case {
    People attendees;
    std::string text;
    std::string title;
    MeetingEvidence expected;
  };
  const Case cases[] = {
      // Markers decide first, whatever the title and attendees.
      {list({}), "Join: https://us02web.zoom.us/j/123", "Lunch", M},
      {std::nullopt, "Location: MSTEAMS:/l/meetup-join/x", "Focus", M},
      {std::nullopt, "https://teams.microsoft.com/l/meetup-join", "", M},
      {std::nullopt, "https://meet.google.com/abc-defg-hij", "", M},
      {std::nullopt, "https://acme.webex.com/meet/x", "", M},
      {std::nullopt, "room bigbluebutton 4", "", M},
      {std::nullopt, "https://meet.example.com/x", "Team sync", U},  // no known host
      // Attendees: trimmed, lower-cased, distinct; the title is not looked at.
      {list({"a@x.org", " A@X.org "}), "", "Team sync", H},
      {list({"a@x.org", "b@x.org"}), "", "Lunch", M},
      {list({"a@x.org", "  ", ""}), "", "Team sync", H},
      {list({}), "", "Team sync", H},
      // Titles.
      {std::nullopt, "", "Focus", H},
      {std::nullopt, "", "  focus  ", H},
      {std::nullopt, "", "Focus time before review", H},
      {std::nullopt, "", "Oběd", H},
      {std::nullopt, "", "Nerušit", U},
      {std::nullopt, "", "Ne rušit", H},
      {std::nullopt, "", "Zahnarzt-Termin", H},
      {std::nullopt, "", "Team sync", U},
      {std::nullopt, "", "", U},
      {std::nullopt, "", " \t ", U},
      {std::nullopt, "", "Lunch & Learn", H},
      {std::nullopt, "", "ОТПУСК", H},
      {std::nullopt, "", "Nicht stören", H},
      {std::nullopt, "", "Hold the line", U},  // a hold title only as the whole title
      {std::nullopt, "", "PTO", H},
      {std::nullopt, "", "Blocking issue", U},  // tokens compare whole
      {std::nullopt, "", "Q3 planning 2025", U},
  };
  for (const auto& c : cases) EXPECT_EQ(classify(c.attendees, c.text, c.title), c.expected) << c.title << " | " << c.text;
}

TEST(Classify, TitleFolding) {
  EXPECT_EQ(prepare_title("ÖÄÜ"), "oau");
  EXPECT_EQ(prepare_title("Straße"), "strasse");
  EXPECT_EQ(prepare_title("Œuvre"), "œuvre");
  EXPECT_EQ(prepare_title("Þór Ærø"), "thor aero");
  EXPECT_EQ(prepare_title(" Ĉu ŝi "), "ĉu ŝi");
  EXPECT_EQ(prepare_title("Ştefan Țară"), "stefan tara");
}

// Titles made of pieces whose lowered, folded form is known: the title prepared is the pieces'
// forms joined, without the white space at either end; long runs of plain letters among them.
TEST(Classify, TitleFoldingOfGeneratedTitles) {
  struct Piece {
    std::string_view in, out;
    bool white;
  };
  const Piece pieces[] = {
      {"a", "a", false},         {"Q", "q", false},       {"7", "7", false},      {"-", "-", false},
      {" ", " ", true},          {"\t", "\t", true},      {"\u00A0", "\u00A0", true}, {"\u3000", "\u3000", true},
      {"É", "e", false},         {"ß", "ss", false},      {"Ł", "l", false},      {"Ț", "t", false},
      {"ž", "z", false},         {"Þ", "th", false},      {"Œ", "œ", false},      {"÷", "÷", false},
      {"Д", "д", false},         {"€", "€", false},       {"😀", "😀", false},    {"\xC3", "\uFFFD", false},
      {"\xFF", "\uFFFD", false}, {"Lunch Break ", "lunch break ", false},
      {"QQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQQ", "qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq", false},
  };
  std::mt19937 random(20251216);
  for (int round = 0; round < 5000; ++round) {
    std::vector<const Piece*> chosen(random() % 14);
    for (auto& p : chosen) p = &pieces[random() % std::size(pieces)];
    std::string title, expected;
    for (const Piece* p : chosen) title += p->in;
    std::size_t first = 0, last = chosen.size();
    while (first < last && chosen[first]->white) ++first;
    while (last > first && chosen[last - 1]->white) --last;
    for (std::size_t i = first; i < last; ++i) expected += chosen[i]->out;
    // ("Lunch Break " ends in a space that is trimmed when it ends the title.)
    if (expected.ends_with(' ')) expected.pop_back();
    ASSERT_EQ(prepare_title(title), expected) << ::testing::PrintToString(title);
  }
}

// Every ASCII character between two hold words: the words are tokens of their own exactly where
// ICU finds no letter or digit between them.
TEST(Classify, AsciiSeparatesWordsAsIcuDoes) {
  for (int c = 1; c < 0x80; ++c) {
    const bool alphanumeric = u_hasBinaryProperty(c, UCHAR_ALPHABETIC) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                              u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER;
    const std::string title = std::string("xlunch") + char(c) + "gymx" + char(c) + "gym";
    EXPECT_EQ(classify(std::nullopt, "", title), alphanumeric ? U : H) << c;
  }
}

}  // namespace
