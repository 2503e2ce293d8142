/*
 * Finds out which built-in agents are installed by running their version commands through the
 * login shell. `detect_all` starts one `detect_entry` per table row on its own thread, and each of
 * them calls `probe`, which runs the command and hands its output to `parse_version_line`. The
 * shell is chosen once and passed down in a copy of the settings that the threads share and only
 * read. A failed command shows up as an empty version or a false flag, not as an error.
 */
#include "agents/probe.hpp"

#include <algorithm>
#include <filesystem>
#include <future>

#include "agents/login_shell.hpp"
#include "core/child_process.hpp"
#include "core/utf8.hpp"

namespace nimbrel::agents {

namespace {

// Accepts "v1.2.3" and "1.2"; refuses "1" (no dot), "1..2" and "1.2." (an empty piece) and
// "1.2.3-beta" (a piece with other characters).
bool is_version_token(std::string_view word) {
  while (!word.empty() && word.front() == 'v') word.remove_prefix(1);
  if (word.find('.') == std::string_view::npos) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = word.find('.', start);
    std::string_view piece = word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (piece.empty() || !std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

std::string shell_of(const ProbeSettings& settings) {
  return settings.shell.empty() ? login_shell() : settings.shell;
}

// bash without a terminal announces on standard error, before the command runs, that it has no
// job control ("bash: cannot set terminal process group ...", "bash: no job control in this
// shell"); those lines are the shell's, not the tool's.
std::string without_shell_notices(const std::string& err, const std::string& shell) {
  std::string name = std::filesystem::path(shell).filename().string();
  if (name != "bash") return err;
  std::string prefix = name + ": ";
  std::string kept;
  std::string_view rest = err;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    // The line keeps its line feed, so the kept text stays split as it was and each round consumes
    // at least one byte.
    std::string_view line = rest.substr(0, nl == std::string_view::npos ? rest.size() : nl + 1);
    // The test is the prefix alone, so other messages that bash itself starts with "bash: " are
    // dropped too.
    if (!line.starts_with(prefix)) kept += line;
    rest.remove_prefix(line.size());
  }
  return kept;
}

// Whether a command exits 0 within the limit.
bool succeeds(const std::vector<std::string>& words, const ProbeSettings& settings) {
  auto run = run_captured(build_detect_command(words, settings), settings.limit);
  return run && run->exit_code == 0;
}

}  // namespace

std::optional<std::string> parse_version_line(std::string_view output) {
  std::size_t pos = 0;
  // `pos` may equal the size, after a final line feed or for empty output; that round sees one
  // blank line and ends the loop.
  while (pos <= output.size()) {
    std::size_t nl = output.find('\n', pos);
    std::string_view line = output.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    std::string_view trimmed = utf8::trim_white_space(line);
    if (!trimmed.empty()) {
      for (std::string_view word : utf8::split_white_space(trimmed)) {
        // "tool version v1.4.2 (abc)" gives "1.4.2", whereas "tool dev" has no such word and is
        // returned whole below.
        if (!is_version_token(word)) continue;
        while (word.front() == 'v') word.remove_prefix(1);
        return std::string(word);
      }
      return std::string(trimmed);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

std::vector<std::string> build_detect_command(const std::vector<std::string>& words, const ProbeSettings& settings) {
  // `words` must not be empty, since its first element is read unchecked; callers test for that
  // first.
  return login_shell_argv(shell_of(settings), words.front(), {words.begin() + 1, words.end()});
}

std::optional<std::string> probe(const std::vector<std::string>& words, const ProbeSettings& settings) {
  if (words.empty()) return std::nullopt;
  ProbeSettings fixed = settings;
  // The shell is settled once, so that the notices are filtered for the same shell that ran the
  // command.
  fixed.shell = shell_of(settings);
  auto run = run_captured(build_detect_command(words, fixed), fixed.limit);
  if (!run || run->exit_code != 0) return std::nullopt;
  // Standard error is read only when standard output is blank throughout, because any other text
  // there already yields a version.
  if (auto version = parse_version_line(utf8::sanitize(run->out))) return version;
  return parse_version_line(utf8::sanitize(without_shell_notices(run->err, fixed.shell)));
}

CatalogEntryStatus detect_entry(const CatalogEntry& entry, const ProbeSettings& settings) {
  CatalogEntryStatus status{entry, false, probe(entry.detect_command, settings), std::nullopt};
  status.installed = status.version.has_value();
  // An agent that is not installed, or has no sign-in command, keeps none; false means that the
  // command was run and did not succeed.
  if (status.installed && entry.auth_command && !entry.auth_command->empty())
    status.authenticated = succeeds(*entry.auth_command, settings);
  return status;
}

AgentsCatalog detect_all(const ProbeSettings& settings) {
  ProbeSettings fixed = settings;
  fixed.shell = shell_of(settings);
  std::vector<std::future<CatalogEntryStatus>> detections;
  // `entry` refers to a row of the table itself, not to a copy local to the loop, so the thread
  // may use it after the round ends. `fixed` is declared before the futures, whose destructors
  // wait for their threads.
  for (const auto& entry : builtin_agents())
    detections.push_back(std::async(std::launch::async, [&entry, &fixed] { return detect_entry(entry, fixed); }));
  auto npx = std::async(std::launch::async, [&fixed] { return probe({"npx", "--version"}, fixed); });
  AgentsCatalog catalog;
  // Collecting in the order of starting gives table order, whichever detection finishes first.
  for (auto& d : detections) catalog.entries.push_back(d.get());
  catalog.npx_ok = npx.get().has_value();
  return catalog;
}

}  // namespace nimbrel::agents
