/*
 * Checks the text rules of an agent session without starting a process: which error message a user
 * gets, which lines of a file an agent gets, and which permission option is picked. Most checks
 * are tables of input and expected output. The tail and the line window hold state instead: they
 * are fed in steps and then read.
 */
#include <gtest/gtest.h>

#include "agents/session_handlers.hpp"
#include "agents/session_text.hpp"

namespace {

using namespace nimbrel::agents;

TEST(StderrTail, KeepsTheLastTenLines) {
  StderrTail tail;
  EXPECT_TRUE(tail.snapshot().empty());
  std::vector<std::string> want;
  for (int i = 1; i <= 25; ++i) tail.push("line " + std::to_string(i));
  for (int i = 16; i <= 25; ++i) want.push_back("line " + std::to_string(i));
  EXPECT_EQ(tail.snapshot(), want);
  // With no exit text known, the fixed sentence comes first and the kept lines follow, one per
  // line.
  EXPECT_EQ(*classify_exit(std::nullopt, true, tail.snapshot()),
            "the agent exited before finishing the turn\nline 16\nline 17\nline 18\nline 19\nline 20\n"
            "line 21\nline 22\nline 23\nline 24\nline 25");
}

// A known exit text is used as it stands, without the tail. With no such text and no unfinished
// turn there is nothing to report.
TEST(ExitTexts, ByWhatIsKnown) {
  EXPECT_EQ(classify_exit(std::nullopt, true, {}), "the agent exited before finishing the turn");
  EXPECT_EQ(classify_exit("Process exited with 1", true, {"a", "b"}), "Process exited with 1");
  EXPECT_EQ(classify_exit(std::nullopt, false, {"a"}), std::nullopt);
  // Data replaces the message when it is a string or an object whose "data" is a string; anything
  // else falls back to the message.
  struct Case {
    std::optional<Json> data;
    const char* text;
  } cases[] = {
      {std::nullopt, "Internal error"},
      {Json("Process exited with 1"), "Process exited with 1"},
      {Json{{"data", "inner"}}, "inner"},
      {Json{{"data", 5}}, "Internal error"},
      {Json::array({"x"}), "Internal error"},
      {Json(3), "Internal error"},
  };
  for (const auto& c : cases) EXPECT_EQ(readable_error("Internal error", c.data), c.text);
  // An empty message would show nothing, so the code takes its place.
  EXPECT_EQ(display_text(RpcError{-32000, "", std::nullopt}), "-32000");
  EXPECT_EQ(display_text(RpcError{-32603, "Internal error", Json{{"why", "x"}}}), "Internal error: {\n  \"why\": \"x\"\n}");
}

TEST(SliceLines, AWindowOfLines) {
  const std::string text = "a\r\nb\nc\n";
  // Lines count from 1, and 0 means the same as 1. Once either bound is given, CR LF becomes LF
  // and the final line end goes; with neither, the text stays untouched.
  struct Case {
    std::optional<std::uint32_t> line, limit;
    const char* out;
  } cases[] = {
      {std::nullopt, std::nullopt, "a\r\nb\nc\n"},
      {2, std::nullopt, "b\nc"},
      {std::nullopt, 1, "a"},
      {0, 2, "a\nb"},
      {1, std::nullopt, "a\nb\nc"},
      {9, 1, ""},
      {1, 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slice_lines(text, c.line, c.limit), c.out);
  // A CR not followed by LF is ordinary text, within a line or at the very end.
  EXPECT_EQ(slice_lines("x\ry\nlast\r", 1, 5), "x\ry\nlast\r");
  // Fed in pieces of any size, the window is the same.
  std::string long_text;
  for (int i = 1; i <= 50; ++i) long_text += "line " + std::to_string(i) + "\r\n";
  // Pieces of one byte split every CR LF pair, while 1000 takes the whole text of 441 bytes at
  // once.
  for (std::size_t piece : {1u, 2u, 7u, 1000u}) {
    LineWindow window(20, 3);
    for (std::size_t at = 0; at < long_text.size() && !window.full(); at += piece)
      window.feed(std::string_view(long_text).substr(at, piece));
    EXPECT_EQ(window.finish(), "line 20\nline 21\nline 22") << piece;
  }
}

TEST(Permission, TheOptionChosen) {
  auto option = [](const char* id, const char* kind) { return Json{{"optionId", id}, {"name", id}, {"kind", kind}}; };
  struct Case {
    Json options;
    Json outcome;
  } cases[] = {
      {Json::array({option("r", "reject_once"), option("o", "allow_once"), option("a", "allow_always")}),
       Json{{"outcome", "selected"}, {"optionId", "a"}}},
      {Json::array({option("r", "reject_once"), option("o", "allow_once")}), Json{{"outcome", "selected"}, {"optionId", "o"}}},
      {Json::array({option("r", "reject_once"), option("rr", "reject_always")}), Json{{"outcome", "selected"}, {"optionId", "r"}}},
      {Json::array({option("a1", "allow_always"), option("a2", "allow_always")}), Json{{"outcome", "selected"}, {"optionId", "a1"}}},
      {Json::array(), Json{{"outcome", "cancelled"}}},
  };
  // allow_always wins wherever it stands, then allow_once; of two alike the first is taken. With
  // just rejections on offer one of them is still selected, and an empty list counts as cancelled.
  for (const auto& c : cases) {
    Json request = {{"sessionId", "s"}, {"options", c.options}};
    Json want = {{"outcome", c.outcome}};
    EXPECT_EQ(permission_outcome(request), want);
  }
}

}  // namespace
