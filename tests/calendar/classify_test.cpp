// Meeting classification: conferencing markers, attendees, then the title's words.
#include <gtest/gtest.h>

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

}  // namespace
