#pragma once
// The level filter's text (NIMBREL_LOG): "LEVEL" or "PATH=LEVEL" items separated by commas
// ("warn,nimbrel::store=debug"); a bare path enables every level of that path; items that make
// no sense are skipped. A path matches the module itself and its sub-modules ("a::b" matches
// "a::b::c"); the longest matching path wins; with none, only errors pass.
//
// Header-only and built from nothing the C++ library compiles, so that the program's first
// stage (`src/handoff/`, GLib alone) reads the filter as the logging of `core/log` does.
//
// Threads and locks: pure functions.
#include <cctype>
#include <cstddef>
#include <string_view>

namespace nimbrel::log_filter {

// The levels, numbered as spdlog numbers them.
enum class Level { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 6 };

namespace detail {

constexpr bool space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr std::string_view trim(std::string_view s) {
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Whether `s` spells `word` (lower case) in any case.
inline bool spells(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != word[i]) return false;
  return true;
}

}  // namespace detail

// The level a word names ("info", "WARN", ...); false when it names none.
inline bool parse_level(std::string_view word, Level& level) {
  constexpr struct {
    std::string_view name;
    Level level;
  } kLevels[] = {{"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
                 {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off}};
  for (const auto& l : kLevels)
    if (detail::spells(word, l.name)) {
      level = l.level;
      return true;
    }
  return false;
}

// Takes the next item that makes sense off the front of `text`: its path (empty for every
// module) and level. False when none is left.
inline bool next_item(std::string_view& text, std::string_view& path, Level& level) {
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = detail::trim(std::string_view(text.data(), comma == std::string_view::npos ? text.size() : comma));
    if (comma == std::string_view::npos) text = std::string_view();
    else text.remove_prefix(comma + 1);
    if (item.empty()) continue;
    const auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (parse_level(item, level)) {
        path = std::string_view();
      } else {
        path = item;
        level = Level::trace;
      }
      return true;
    }
    std::string_view word = item;
    word.remove_prefix(eq + 1);
    if (parse_level(detail::trim(word), level)) {
      path = detail::trim(std::string_view(item.data(), eq));
      return true;
    }
  }
  return false;
}

// Whether a filter path applies to a module.
inline bool matches(std::string_view path, std::string_view module) {
  if (path.empty()) return true;
  if (module.size() < path.size() || std::string_view(module.data(), path.size()) != path) return false;
  if (module.size() == path.size()) return true;
  return module.size() >= path.size() + 2 && module[path.size()] == ':' && module[path.size() + 1] == ':';
}

// The level that applies to `module` under the filter text.
inline Level level_of(std::string_view filter, std::string_view module) {
  Level best = Level::error, level = Level::error;
  std::size_t best_length = 0;
  bool found = false;
  std::string_view path;
  while (next_item(filter, path, level))
    if (matches(path, module) && (!found || path.size() >= best_length)) {
      best = level;
      best_length = path.size();
      found = true;
    }
  return best;
}

}  // namespace nimbrel::log_filter
