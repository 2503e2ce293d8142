/*
 * Finds the files a command's here-documents write by rewriting the text before searching it. A
 * working copy is made first, with the bodies cut out, because a body may hold ">" or ";" that
 * would otherwise read as shell syntax. The copy is then walked segment by segment from left to
 * right, carrying the current folder along, since a `cd` affects the segments after it. Raw
 * targets found in a segment are unquoted, made absolute and normalised before they join the
 * result. Segments and targets are views into the copy, which must outlive them.
 */
#include "agents/shell_writes.hpp"

#include <algorithm>

#include "agents/agent_event.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"

namespace nimbrel::agents {

namespace {

// What stands in the working copy for a here-document operator with its delimiter.
constexpr std::string_view kMarker = "<<HEREDOC";

bool is_quote(char c) { return c == '\'' || c == '"'; }
bool is_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The end of a here-document header that starts at `pos` (just after "<<"), and its delimiter
// word; none when the header is incomplete.
std::optional<std::pair<std::size_t, std::string>> read_header(std::string_view cmd, std::size_t pos) {
  // The dash of "<<-" is skipped without being recorded: skip_body trims each line before
  // comparing, so both forms end their body in the same way.
  if (pos < cmd.size() && cmd[pos] == '-') ++pos;
  while (pos < cmd.size() && is_blank(cmd[pos])) ++pos;
  char quote = 0;
  if (pos < cmd.size() && is_quote(cmd[pos])) quote = cmd[pos++];
  std::size_t start = pos;
  while (pos < cmd.size() && is_word_char(cmd[pos])) ++pos;
  // With no delimiter word, as in "<< $X", the caller copies the characters through as ordinary
  // text.
  if (pos == start) return std::nullopt;
  std::string word(cmd.substr(start, pos - start));
  // The opening quote must close directly after the word characters. For "'END DOC'" the word
  // stops at "END", the next character is a blank instead of the quote, and the header is refused.
  if (quote) {
    if (pos >= cmd.size() || cmd[pos] != quote) return std::nullopt;
    ++pos;
  }
  return std::pair{pos, std::move(word)};
}

// The position after the body of a here-document that starts at `pos`: past the first line
// that, trimmed, is the delimiter; the end of the text when none is.
std::size_t skip_body(std::string_view cmd, std::size_t pos, std::string_view delimiter) {
  while (pos < cmd.size()) {
    std::size_t nl = cmd.find('\n', pos);
    std::size_t next = nl == std::string_view::npos ? cmd.size() : nl + 1;
    std::string_view line = cmd.substr(pos, (nl == std::string_view::npos ? cmd.size() : nl) - pos);
    // Moved on before the comparison, so that the returned position lies past the delimiter line
    // and not at its start.
    pos = next;
    if (utf8::trim_white_space(line) == delimiter) return pos;
  }
  return cmd.size();
}

// The command with every here-document operator replaced by the marker and every body (with
// its delimiter line) removed.
std::string working_copy(std::string_view cmd) {
  // For example, "cat > a.md <<EOF", "hi", "EOF", "ls" on four lines becomes "cat > a.md
  // <<HEREDOC" and "ls" on two.
  std::string out;
  out.reserve(cmd.size());
  // Delimiters whose bodies have yet to come. Bodies start after the next newline, in the order of
  // their operators, so "cat <<A <<B" queues both.
  std::vector<std::string> pending;
  std::size_t i = 0;
  while (i < cmd.size()) {
    // A here-string "<<<" must not count. At its first "<" the character two further on is another
    // "<"; at its second the character before is one, so both positions are refused.
    bool op = cmd.compare(i, 2, "<<") == 0 && (i + 2 >= cmd.size() || cmd[i + 2] != '<') &&
              (i == 0 || cmd[i - 1] != '<');
    if (op) {
      if (auto header = read_header(cmd, i + 2)) {
        out += kMarker;
        pending.push_back(std::move(header->second));
        // Only the header is jumped over; the rest of the line, such as a "> notes.md" after the
        // operator, is still copied and searched.
        i = header->first;
        continue;
      }
    }
    char c = cmd[i++];
    out += c;
    // The newline has already been copied, which keeps the header line and the text after the
    // bodies in separate segments.
    if (c == '\n' && !pending.empty()) {
      for (const auto& delimiter : pending) i = skip_body(cmd, i, delimiter);
      pending.clear();
    }
  }
  return out;
}

// The pieces between newlines, ";", "&&" and "||"; the last one even when empty.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    char c = text[i];
    std::size_t len = 0;
    // A single "|" or "&" does not split, so "cat <<EOF | tee out.md" stays whole and the `tee` is
    // searched together with the marker.
    if (c == '\n' || c == ';') len = 1;
    else if ((c == '&' || c == '|') && i + 1 < text.size() && text[i + 1] == c) len = 2;
    if (len == 0) {
      ++i;
      continue;
    }
    out.push_back(text.substr(start, i - start));
    i += len;
    start = i;
  }
  out.push_back(text.substr(start));
  return out;
}

bool stops_token(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ' || c == '&' || c == ';' || c == '<' ||
         c == '>' || c == '|';
}

// The tokens after the segment's file redirections (">" and ">>", not "2>", "&>" or ">&").
void redirection_targets(std::string_view seg, std::vector<std::string_view>& out) {
  std::size_t i = 0;
  while ((i = seg.find('>', i)) != std::string_view::npos) {
    char before = i == 0 ? ' ' : seg[i - 1];
    std::size_t after = i + ((i + 1 < seg.size() && seg[i + 1] == '>') ? 2 : 1);
    if ((before >= '0' && before <= '9') || before == '&' || (after < seg.size() && seg[after] == '&')) {
      // Resuming past the whole operator matters for "2>>log": from the second ">" the character
      // before would be ">", and the error log would be taken for a target.
      i = after;
      continue;
    }
    std::size_t start = after;
    while (start < seg.size() && is_blank(seg[start])) ++start;
    std::size_t end = start;
    std::size_t closing = std::string_view::npos;
    // A quoted target runs to its closing quote, blanks included. If the quote never closes, the
    // token is read like a plain one, and unquote_target refuses it for the quote it still holds.
    if (start < seg.size() && is_quote(seg[start])) closing = seg.find(seg[start], start + 1);
    if (closing != std::string_view::npos) {
      end = closing + 1;
    } else {
      while (end < seg.size() && !stops_token(seg[end])) ++end;
    }
    if (end > start) out.push_back(seg.substr(start, end - start));
    // Searching goes on behind the target, so a ">" inside a quoted name does not start another
    // redirection.
    i = std::max(end, after);
  }
}

// The first file argument of each `tee` stage of the segment's pipeline.
void tee_targets(std::string_view seg, std::vector<std::string_view>& out) {
  std::size_t start = 0;
  while (start <= seg.size()) {
    std::size_t bar = seg.find('|', start);
    std::string_view stage = seg.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start);
    auto words = utf8::split_white_space(stage);
    if (!words.empty() && words[0] == "tee") {
      for (std::size_t w = 1; w < words.size(); ++w) {
        // Options such as "-a" are stepped over; the first other word settles the stage. If that
        // word begins a redirection nothing is added here, as a ">" target is redirection_targets'
        // work.
        if (words[w].starts_with('-')) continue;
        if (!words[w].starts_with('<') && !words[w].starts_with('>')) out.push_back(words[w]);
        break;
      }
    }
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
}

// A lone "~" and "~name/..." do not count, as only "~/" can be resolved against the known home
// folder.
bool absolute_or_home(std::string_view text) { return text.starts_with('/') || text.starts_with("~/"); }

// The current folder after a `cd` segment (unchanged for any other segment).
void follow_cd(std::string_view seg, std::optional<std::string>& folder, const std::optional<std::string>& home) {
  auto words = utf8::split_white_space(seg);
  if (words.empty() || words[0] != "cd") return;
  if (words.size() == 1) {
    folder = home;
    return;
  }
  auto text = unquote_target(words[1]);
  // No base folder is needed for an absolute text. The folder still becomes unknown when "~/" is
  // used and no home folder is known.
  if (text && absolute_or_home(*text)) folder = resolve_target(*text, std::nullopt, home);
  else folder.reset();
}

std::string normalise(std::string_view joined) {
  bool absolute = joined.starts_with('/');
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  // The bound includes the size so that the piece after the last slash is handled too.
  // "/a/./b//../c" keeps "a" and "b", drops "b" at "..", then adds "c", giving "/a/c".
  while (i <= joined.size()) {
    std::size_t slash = joined.find('/', i);
    if (slash == std::string_view::npos) slash = joined.size();
    std::string_view part = joined.substr(i, slash - i);
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else if (!part.empty() && part != ".") {
      kept.push_back(part);
    }
    i = slash + 1;
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k > 0) out += '/';
    out += kept[k];
  }
  return out;
}

// Stateless adapter that offers the free function through the detector interface; the home folder
// is looked up by the two-argument overload.
class HeredocShellWrites final : public ShellWriteDetector {
 public:
  std::vector<std::string> detect(std::string_view command, std::string_view cwd) const override {
    return detect_shell_writes(command, cwd);
  }
};

}  // namespace

std::optional<std::string> unquote_target(std::string_view token) {
  if (token.empty()) return std::nullopt;
  std::string_view text = token;
  // A lone quote character is both front and back; the size test stops it passing as a pair, and
  // the character test below refuses it.
  if (is_quote(token.front()) && token.size() > 1 && token.back() == token.front()) {
    text = token.substr(1, token.size() - 2);
    if (text.empty()) return std::nullopt;
  }
  if (text == "-" || text.ends_with('/')) return std::nullopt;
  // Checked even when the token was quoted: what a shell would expand has no name that can be read
  // from the text alone.
  if (text.find_first_of("\"'`$&*;<>?|") != std::string_view::npos) return std::nullopt;
  if (text.starts_with("/dev/")) return std::nullopt;
  return std::string(text);
}

std::optional<std::string> resolve_target(std::string_view path, const std::optional<std::string>& folder,
                                          const std::optional<std::string>& home) {
  std::string joined;
  if (path.size() >= 2 && path.starts_with("~/")) {
    if (!home) return std::nullopt;
    joined = *home + "/" + std::string(path.substr(2));
  } else if (path.starts_with('/')) {
    joined = path;
  } else {
    // An empty folder must count as unknown: joining "" and "notes.md" with a slash would wrongly
    // give "/notes.md".
    if (!folder || folder->empty()) return std::nullopt;
    joined = *folder + "/" + std::string(path);
  }
  // Folder "/work/app" with path "../notes.md" joins to "/work/app/../notes.md" and becomes
  // "/work/notes.md".
  std::string normal = normalise(joined);
  if (normal.empty()) return std::nullopt;
  return utf8::sanitize(normal);
}

std::vector<std::string> detect_shell_writes(std::string_view command, std::string_view cwd,
                                             const std::optional<std::string>& home) {
  if (command.find("<<") == std::string_view::npos) return {};
  std::string copy = working_copy(command);
  // The "<<" may have been a here-string or a header that could not be read, which leaves no
  // marker to search for.
  if (copy.find(kMarker) == std::string::npos) return {};
  std::optional<std::string> folder;
  if (!cwd.empty()) folder = std::string(cwd);
  std::vector<std::string> result;
  for (std::string_view seg : segments(copy)) {
    if (seg.find(kMarker) != std::string_view::npos) {
      std::vector<std::string_view> targets;
      redirection_targets(seg, targets);
      tee_targets(seg, targets);
      for (std::string_view target : targets) {
        auto text = unquote_target(target);
        if (!text) continue;
        if (!absolute_or_home(*text) && !folder) continue;
        auto path = resolve_target(*text, folder, home);
        // Compared after normalising, so "a.md" and "./a.md" are reported once, at the place of
        // the first.
        if (path && std::ranges::find(result, *path) == result.end()) result.push_back(std::move(*path));
      }
    }
    // Runs for segments without a here-document too, and after the search. In "cd /srv/x && cat >
    // a.md <<EOF" the first segment sets the folder, so the second gives "/srv/x/a.md".
    follow_cd(seg, folder, home);
  }
  return result;
}

std::vector<std::string> detect_shell_writes(std::string_view command, std::string_view cwd) {
  std::optional<std::string> home;
  // The home folder is looked up only when the command can hold a here-document at all.
  if (command.find("<<") != std::string_view::npos)
    if (auto dir = paths::home_dir()) home = dir->string();
  return detect_shell_writes(command, cwd, home);
}

const ShellWriteDetector& heredoc_shell_writes() {
  // Built on the first call, which the language makes thread-safe, and shared by later callers.
  static const HeredocShellWrites detector;
  return detector;
}

}  // namespace nimbrel::agents
