/*
 * Turns transcript lines into word counts and picks the time at which a span ends: should_close
 * works on lines already counted by activity_lines and sums them over windows with words_before,
 * keeping nothing between calls.
 */
#include "calendar/idle.hpp"

#include "core/utf8.hpp"

namespace nimbrel::calendar::idle {

std::size_t word_count(std::string_view text) {
  std::size_t words = 0, pos = 0;
  bool in_word = false;
  while (pos < text.size()) {
    bool space = utf8::is_white_space(utf8::next_code_point(text, pos));
    // A word counts at its first character, so repeated white space adds nothing.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::vector<ActivityLine> activity_lines(const std::vector<TranscriptLine>& lines) {
  std::vector<ActivityLine> out;
  out.reserve(lines.size());
  for (const auto& line : lines) out.push_back({line.t, word_count(line.text)});
  return out;
}

std::size_t words_before(const std::vector<ActivityLine>& lines, const LocalTime& at, std::chrono::seconds window) {
  const auto from = at.utc - window;
  std::size_t words = 0;
  for (const auto& line : lines)
    if (line.t.utc > from && line.t.utc <= at.utc) words += line.words;
  return words;
}

std::optional<LocalTime> should_close(const LocalTime& now, const LocalTime& not_before,
                                      const std::optional<LocalTime>& cutoff,
                                      const std::vector<ActivityLine>& lines, std::chrono::seconds window,
                                      std::size_t busy_threshold) {
  // Callers pass the lines in time order: front() and back() below stand for the earliest and
  // latest.
  std::vector<const ActivityLine*> recent;
  for (const auto& line : lines)
    if (line.t.utc <= now.utc) recent.push_back(&line);
  if (now.utc < not_before.utc || recent.empty()) return std::nullopt;

  if (cutoff && now.utc >= cutoff->utc) {
    const ActivityLine* last_before = nullptr;
    for (const auto* line : recent)
      if (line->t.utc < cutoff->utc) last_before = line;
    return last_before ? last_before->t : recent.front()->t;
  }

  if (words_before(lines, now, window) >= busy_threshold) return std::nullopt;  // still talking
  // Walks back from the latest line. With a 60 s window and a threshold of 10, lines at 0 s (8
  // words), 30 s (5) and 200 s (1) end the span at 30 s: 200 s sees 1 word, 30 s sees 13.
  for (auto it = recent.rbegin(); it != recent.rend(); ++it)
    if (words_before(lines, (*it)->t, window) >= busy_threshold) return (*it)->t;
  return recent.back()->t;
}

}  // namespace nimbrel::calendar::idle
