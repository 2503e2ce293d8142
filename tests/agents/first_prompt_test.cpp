#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "agents/first_prompt.hpp"

namespace {

using namespace nimbrel;
using namespace std::chrono;

// A line at a wall-clock time of 2025-03-01 shown in the given offset.
TranscriptLine at(int hour, int minute, std::string text, hours offset = hours(2)) {
  auto local = sys_days(year(2025) / March / 1) + hours(hour) + minutes(minute) + seconds(59);
  return TranscriptLine{LocalTime{SysNanos(local - offset), offset}, 1000, std::move(text), std::nullopt};
}

SpanDetail span_of(std::vector<TranscriptLine> lines) {
  SpanDetail d;
  d.span.id = "2025-03-01T090500.000";
  d.lines = std::move(lines);
  return d;
}

const std::string kNote =
    "\n[transcript truncated — read the rest via Nimbrel's MCP `read_span` tool, span id `2025-03-01T090500.000`]";

TEST(TranscriptText, EntriesInTheirOwnOffset) {
  EXPECT_EQ(agents::transcript_text(span_of({})), "");
  EXPECT_EQ(agents::transcript_text(span_of({at(9, 5, "Hello"), at(14, 30, "Bye", hours(-5))})),
            "09:05  Hello\n14:30  Bye");
}

TEST(TranscriptText, CutAtItsLimit) {
  // Entries are 7 bytes of time and blanks plus the text; a line feed between them is not counted.
  const std::size_t limit = agents::kTranscriptLimit;
  std::string fill(limit - 7, 'a');
  // One entry of exactly the limit fits.
  EXPECT_EQ(agents::transcript_text(span_of({at(9, 5, fill)})), "09:05  " + fill);
  // One byte more gives only the note.
  EXPECT_EQ(agents::transcript_text(span_of({at(9, 5, fill + "a"), at(9, 6, "b")})), kNote);
  // Two entries whose lengths add up to the limit fit (the line feed between them is free); a
  // third gives the note after them.
  std::string half(limit / 2 - 7, 'h');
  std::string rest(limit - (half.size() + 7) - 7, 'r');
  EXPECT_EQ(agents::transcript_text(span_of({at(9, 5, half), at(9, 6, rest), at(9, 7, "")})),
            "09:05  " + half + "\n09:06  " + rest + kNote);
}

TEST(FirstPrompt, RestartPromptAndComposerChoices) {
  Config config;
  AgentTemplate first, second;
  first.id = second.id = "t";
  first.instructions = "first";
  first.enabled = false;
  second.instructions = "second";
  config.agent_templates = {first, second};
  EXPECT_EQ(agents::restart_prompt(config, "t", "logged"), "first");
  EXPECT_EQ(agents::restart_prompt(config, "T", "logged"), "logged");
  EXPECT_EQ(agents::restart_prompt(config, std::nullopt, ""), "Continue working on this meeting.");

  config.recent_cwds = {"/a", "/b", "/c"};
  agents::remember_composer_choice(config, "claude-code", "/b");
  EXPECT_EQ(config.recent_cwds, (std::vector<std::string>{"/b", "/a", "/c"}));
  EXPECT_EQ(config.last_agent_id, "claude-code");
  agents::remember_composer_choice(config, "x", "/b/");
  EXPECT_EQ(config.recent_cwds, (std::vector<std::string>{"/b/", "/b", "/a", "/c"}));
  agents::remember_composer_choice(config, "x", "");
  EXPECT_EQ(config.last_cwd, "");
  EXPECT_EQ(config.recent_cwds.size(), 4u);
  for (int i = 0; i < 6; ++i) agents::remember_composer_choice(config, "x", "/n" + std::to_string(i));
  EXPECT_EQ(config.recent_cwds.size(), 8u);
  EXPECT_EQ(config.recent_cwds.front(), "/n5");
  EXPECT_EQ(config.recent_cwds.back(), "/b");
}

}  // namespace
