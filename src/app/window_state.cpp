/*
 * Keeps window geometry in a JSON file between runs and adapts it to the monitors at hand. The
 * save path reads the whole file, swaps one label's entry and writes everything back, while load
 * turns one entry into a State. The fitting code does no file work; its overlap helpers
 * dereference the position, so x and y must be set before they are called.
 */
#include "app/window_state.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "core/file_read.hpp"
#include "core/file_write.hpp"
#include "core/json_depth.hpp"

namespace nimbrel::window_state {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json read_all(const fs::path& file) {
  // Anything but a regular file (a folder, a FIFO, a device) holds no saved state.
  auto text = read_whole_file(file);
  if (!text || !*text) return json::object();
  // Bounded: the entries of other windows are written back by the next save.
  auto j = json_depth::parse(**text);
  // Callers look up and insert by key, which needs a JSON object, so a file holding an array or a
  // number counts as empty.
  if (!j || !j->is_object()) return json::object();
  return std::move(*j);
}

std::optional<int> int_field(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int>();
}

// How far a positioned window and a work area overlap across and down (negative: the gap).
long long overlap_x(const State& s, const Rect& a) {
  // Adding 0LL widens the sum before it can overflow an int. A window at x 2000, 800 wide, against
  // an area from 0 to 1920 gives 1920 - 2000 = -80.
  return std::min<long long>(*s.x + 0LL + s.width, a.x + 0LL + a.width) - std::max(*s.x, a.x);
}
long long overlap_y(const State& s, const Rect& a) {
  return std::min<long long>(*s.y + 0LL + s.height, a.y + 0LL + a.height) - std::max(*s.y, a.y);
}

}  // namespace

bool position_visible(const State& state, const std::vector<Rect>& work_areas, int margin) {
  if (!state.x || !state.y) return false;
  for (const auto& a : work_areas)
    if (std::min(overlap_x(state, a), overlap_y(state, a)) >= margin) return true;
  return false;
}

State fit(State state, const std::vector<Rect>& work_areas, int margin) {
  if (work_areas.empty()) return state;
  bool usable = position_visible(state, work_areas, margin);
  const Rect* area = &work_areas.front();
  if (usable) {
    long long best = -1;
    for (const auto& a : work_areas) {
      // Negative overlaps are raised to zero first, since two of them would multiply to a positive
      // area.
      long long overlap = std::max(overlap_x(state, a), 0LL) * std::max(overlap_y(state, a), 0LL);
      if (overlap > best) best = overlap, area = &a;
    }
  }
  state.width = std::clamp(state.width, 1, std::max(area->width, 1));
  state.height = std::clamp(state.height, 1, std::max(area->height, 1));
  if (usable) {
    // The size is clamped first, so that the upper bound here does not fall below the area's edge.
    // In an area from 0 to 1920, an 800 wide window at 1500 moves to 1120.
    state.x = std::clamp(*state.x, area->x, area->x + area->width - state.width);
    state.y = std::clamp(*state.y, area->y, area->y + area->height - state.height);
  } else {
    state.x = state.y = std::nullopt;
  }
  return state;
}

std::optional<State> load(const fs::path& file, std::string_view label) {
  json all = read_all(file);
  auto it = all.find(std::string(label));
  if (it == all.end() || !it->is_object()) return std::nullopt;
  State s;
  auto w = int_field(*it, "width"), h = int_field(*it, "height");
  if (!w || !h || *w <= 0 || *h <= 0) return std::nullopt;
  s.width = *w;
  s.height = *h;
  s.x = int_field(*it, "x");
  s.y = int_field(*it, "y");
  if (!s.x || !s.y) s.x = s.y = std::nullopt;
  auto m = it->find("maximized");
  s.maximized = m != it->end() && m->is_boolean() && m->get<bool>();
  return s;
}

Result<void> save(const fs::path& file, std::string_view label, const State& state) {
  json all = read_all(file);
  json entry = {{"width", state.width}, {"height", state.height}};
  if (state.x && state.y) {
    entry["x"] = *state.x;
    entry["y"] = *state.y;
  }
  entry["maximized"] = state.maximized;
  // The entry is replaced, not merged, so a state without a position leaves no old x or y behind.
  all[std::string(label)] = entry;
  return replace_file(file, all.dump(2) + "\n", {.mode = 0600});
}

}  // namespace nimbrel::window_state
