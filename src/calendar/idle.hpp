#pragma once
// When has a meeting's talk died down? Counts the words spoken over a sliding window of the
// transcript and finds where a span should end. Pure functions.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/local_time.hpp"
#include "store/store.hpp"

namespace nimbrel::calendar::idle {

// One transcript line as the counting sees it: its start and its number of words.
struct ActivityLine {
  LocalTime t;
  std::size_t words = 0;
};

// The maximal runs of characters that are not Unicode white space.
std::size_t word_count(std::string_view text);
// The activity lines of transcript lines, in the same order.
std::vector<ActivityLine> activity_lines(const std::vector<TranscriptLine>& lines);

// The words of the lines whose time lies in (at - window, at].
std::size_t words_before(const std::vector<ActivityLine>& lines, const LocalTime& at, std::chrono::seconds window);

// Where a span ends, or none while it goes on. Nothing ends before `not_before` or without a
// line at or before `now`. Once `cutoff` (the next meeting's start) has come, the span ends at
// its last line before the cutoff. Otherwise it goes on while at least `busy_threshold` words
// were spoken in the `window` before now, and then ends at its latest line that still had that
// many words before it (else its last line). The result is always the time of a line.
std::optional<LocalTime> should_close(const LocalTime& now, const LocalTime& not_before,
                                      const std::optional<LocalTime>& cutoff,
                                      const std::vector<ActivityLine>& lines, std::chrono::seconds window,
                                      std::size_t busy_threshold);

}  // namespace nimbrel::calendar::idle
