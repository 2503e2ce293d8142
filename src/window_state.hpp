#pragma once
// The saved size, position and maximised state of the program's windows: one small JSON file
// in the application data folder, an object keyed by window label.
#include <filesystem>
#include <optional>
#include <string_view>

#include "error.hpp"

namespace nimbrel::window_state {

inline constexpr std::string_view kFileName = "window-state.json";

struct State {
  int width = 0;
  int height = 0;
  std::optional<int> x;  // no position: the system places the window
  std::optional<int> y;
  bool maximized = false;

  bool operator==(const State&) const = default;
};

// The state saved for a window; nothing when the file or the entry is missing or unreadable,
// or the size is not positive.
std::optional<State> load(const std::filesystem::path& file, std::string_view label);

// Saves a window's state, keeping the entries of other windows. Written to a temporary
// sibling and moved over the file.
Result<void> save(const std::filesystem::path& file, std::string_view label, const State& state);

}  // namespace nimbrel::window_state
