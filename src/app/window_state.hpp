#pragma once
// The saved size, position and maximised state of the program's windows: one small JSON file
// in the application data folder, an object keyed by window label, written mode 0600.
//
// Window "main": 1100 × 720, minimum 800 × 500, the web view filling it. The close request
// (`delete-event`) saves `window-state.json` (`replace_file`, mode 0600; size, position, maximised;
// the un-maximised geometry is tracked from configure events) in the app data folder and hides; the
// state is restored when the window is created, fitted to the monitors (`window_state::fit`: the
// size at most the work area of the monitor it is on, the position moved inside it, or dropped when
// no monitor shows it). The page's storage lives in `APP_DIR/webview/`.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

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

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

// Whether a saved position is still usable on the current monitors: the window's rectangle
// must overlap one of their work areas by at least `margin` pixels both ways, so a window
// saved on a monitor that is gone is not placed out of sight.
bool position_visible(const State& state, const std::vector<Rect>& work_areas, int margin = 48);

// The saved state made to fit the current monitors, whose work areas are given primary first:
// the window goes on the monitor whose work area it overlaps most (the primary one when it
// overlaps none), its size at most that work area, and a usable position (position_visible)
// moved so the whole window lies inside it; an unusable one is dropped, and the system places
// the window. Without work areas the state is returned as it is.
State fit(State state, const std::vector<Rect>& work_areas, int margin = 48);

// The state saved for a window; nothing when the file or the entry is missing or unreadable,
// or the size is not positive.
std::optional<State> load(const std::filesystem::path& file, std::string_view label);

// Saves a window's state, keeping the entries of other windows. Written to a temporary
// sibling and moved over the file.
Result<void> save(const std::filesystem::path& file, std::string_view label, const State& state);

}  // namespace nimbrel::window_state
