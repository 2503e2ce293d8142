#pragma once
// Small pieces the running session shares: the last lines an agent wrote to its standard error,
// the texts a session reports when its agent fails or goes away, and the line window of a file
// read the agent asks for.
//
// Threads and locks: `StderrTail` has one mutex, held only to append or copy; the stream reader
// pushes while the session driver takes snapshots.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/agent_event.hpp"

namespace nimbrel::agents {

class StderrTail {
 public:
  // Lines kept, the newest ones.
  static constexpr std::size_t kLines = 10;
  // Keeps a line, dropping the oldest beyond kLines.
  void push(std::string line);
  // The kept lines, oldest first.
  std::vector<std::string> snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> lines_;
};

// The text shown for a protocol error: its data when that is a string, else the string member
// "data" of its data, else its message.
std::string readable_error(std::string_view message, const std::optional<Json>& data);

// The failure text of a session whose agent went away: an explicit text unchanged; else, in the
// middle of a turn, "the agent exited before finishing the turn" followed by the tail's lines
// (each on a line of its own); else none.
std::optional<std::string> classify_exit(const std::optional<std::string>& explicit_text, bool mid_turn,
                                         const std::vector<std::string>& tail);

// The lines of a window, collected from text fed in pieces of any size: lines end at a line
// feed, a carriage return before it belongs to the line end, text after the last line feed is a
// last line when it is not empty. The lines from the 1-based `line` (0 counts as 1, none: the
// first) are kept, at most `limit` of them (none: all), joined by line feeds, with no line end
// after the last.
class LineWindow {
 public:
  LineWindow(std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit);
  // Takes the next piece of the text.
  void feed(std::string_view piece);
  // True once the window holds every line it can take: the rest of the text is not needed.
  bool full() const { return kept_ == keep_; }
  // Ends the text and gives the window.
  std::string finish();

 private:
  void take_line(std::string_view line);
  std::uint64_t skip_, keep_;
  std::uint64_t seen_ = 0, kept_ = 0;
  std::string partial_;  // the line read so far
  std::string out_;
};

// The window of a text that "fs/read_text_file" answers: without `line` and `limit` the text
// unchanged, byte for byte; otherwise the LineWindow of the text.
std::string slice_lines(std::string_view text, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit);

}  // namespace nimbrel::agents
