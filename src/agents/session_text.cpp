/*
 * Buffers recent stderr lines, chooses the text for a protocol error or an agent's exit, and cuts
 * a window of lines out of text. A tail snapshot has the form classify_exit takes. A LineWindow is
 * fed pieces in order and then finished once; slice_lines does both for text already in memory.
 */
#include "agents/session_text.hpp"

namespace nimbrel::agents {

void StderrTail::push(std::string line) {
  std::lock_guard lock(mutex_);
  if (lines_.size() >= kLines) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> StderrTail::snapshot() const {
  std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

std::string readable_error(std::string_view message, const std::optional<Json>& data) {
  if (data && data->is_string()) return data->get<std::string>();
  if (data && data->is_object()) {
    auto it = data->find("data");
    if (it != data->end() && it->is_string()) return it->get<std::string>();
  }
  return std::string(message);
}

std::optional<std::string> classify_exit(const std::optional<std::string>& explicit_text, bool mid_turn,
                                         const std::vector<std::string>& tail) {
  if (explicit_text) return explicit_text;
  if (!mid_turn) return std::nullopt;
  std::string text = "the agent exited before finishing the turn";
  for (const auto& line : tail) text += "\n" + line;
  return text;
}

LineWindow::LineWindow(std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit)
    : skip_(line && *line > 0 ? *line - 1 : 0), keep_(limit ? *limit : UINT64_MAX) {}

void LineWindow::take_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (seen_++ < skip_ || full()) return;
  // Counts lines rather than testing out_, so an empty first line still gets its separator.
  if (kept_++ > 0) out_ += '\n';
  out_ += line;
}

void LineWindow::feed(std::string_view piece) {
  while (!piece.empty() && !full()) {
    std::size_t nl = piece.find('\n');
    if (nl == std::string_view::npos) {
      // A line still being skipped need not be kept whole.
      if (seen_ >= skip_) partial_ += piece;
      else if (!piece.empty()) partial_ = piece.back() == '\r' ? "\r" : "x";
      return;
    }
    if (partial_.empty()) {
      take_line(piece.substr(0, nl));
    } else {
      // A carriage return ending one piece meets its line feed here, so take_line still drops it.
      partial_ += piece.substr(0, nl);
      take_line(partial_);
      partial_.clear();
    }
    piece.remove_prefix(nl + 1);
  }
}

std::string LineWindow::finish() {
  if (!partial_.empty() && !full()) {
    // The unended last line keeps a carriage return of its own.
    if (seen_ >= skip_) {
      seen_++;
      if (kept_++ > 0) out_ += '\n';
      out_ += partial_;
    }
  }
  partial_.clear();
  // Moves the result out, so a second call would not return it again.
  return std::move(out_);
}

std::string slice_lines(std::string_view text, std::optional<std::uint32_t> line, std::optional<std::uint32_t> limit) {
  // The window would turn "a\r\n" into "a".
  if (!line && !limit) return std::string(text);
  LineWindow window(line, limit);
  window.feed(text);
  return window.finish();
}

}  // namespace nimbrel::agents
