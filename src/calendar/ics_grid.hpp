#pragma once
// The steps of a rule finer than daily whose INTERVAL is above 1 and which has BY parts, walked by
// arithmetic on wall time rather than by libical. RFC 5545 3.3.10 steps INTERVAL units of its
// FREQ (seconds, minutes or hours) from DTSTART, and its BY parts only choose among those steps:
// every part limits, but BYSECOND of a minutely or hourly rule and BYMINUTE of an hourly one, which
// expand each step into its seconds or minutes (DTSTART's second or minute without them). libical's
// iterator restarts its steps at each larger unit a BY part names (BYHOUR=4,14 every 7 minutes from
// 08:15 gave 04:04, 04:11 … where the steps fall at 04:06, 04:13 …) and walks a BY list of the
// FREQ's own unit ignoring INTERVAL; walked at INTERVAL 1 it is right but looks at every unit, an
// INTERVAL times the work. `grid_walk` looks at DTSTART's steps alone and passes a day, an hour or a
// minute that a part leaves out in one step, so its work follows the times it gives. `ics_rules.cpp`
// reads the parts from libical's rule (BYSETPOS, BYWEEKNO, a BYDAY with a position, a BYSECOND of
// 60 and RSCALE are not modelled here: such a rule is left to libical at INTERVAL 1).
//
// No threads, no locks.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/local_time.hpp"

namespace nimbrel::calendar::ics {

using GridWall = std::chrono::local_time<std::chrono::seconds>;

// A rule's steps: `unit` seconds of its FREQ (1, 60 or 3,600), `step` seconds between steps
// (INTERVAL units), `count` its COUNT (0 when none); `unit` 0 for a rule that is not a grid's.
struct Grid {
  std::int64_t unit = 0;
  std::int64_t step = 0;
  int count = 0;
};

// The BY parts of a grid rule, each sorted without repeats; empty: not given.
struct GridParts {
  std::vector<int> months, month_days, year_days, hours, minutes, seconds;
  std::vector<unsigned> weekdays;  // 0 (Sunday) to 6
};

// Whether a wall time lies on one of the grid's steps from DTSTART (within a step's expanded
// minutes or seconds).
bool on_grid(const Grid& grid, GridWall wall, GridWall dtstart);

// Whether a date passes the parts of the date: BYMONTH, BYMONTHDAY and BYYEARDAY (a negative
// value counting from the month's or year's end), BYDAY.
bool date_passes(const GridParts& parts, std::chrono::local_days day);

// The times of a grid rule from its step `k0` on (0: DTSTART's), in order of time, none up to
// `after` and none after `end`. `visit` is called for each step looked at and says whether to go
// on; `take` is handed each time (none for the first past the represented range) and says whether
// to go on.
template <typename Visit, typename Take>
void grid_walk(const Grid& grid, const GridParts& parts, GridWall dtstart, std::int64_t k0, GridWall after,
               GridWall end, Visit visit, Take take) {
  using namespace std::chrono;
  using minutes_t = std::chrono::minutes;
  using seconds_t = std::chrono::seconds;
  const auto listed = [](const std::vector<int>& values, int value) {
    return values.empty() || std::binary_search(values.begin(), values.end(), value);
  };
  const std::int64_t since_epoch = dtstart.time_since_epoch().count();
  const std::int64_t first_unit = (since_epoch >= 0 ? since_epoch : since_epoch - grid.unit + 1) / grid.unit;
  const GridWall origin{seconds_t{first_unit * grid.unit}};
  const GridWall range_end = GridWall{local_days{kLastDay} + days{1}} - seconds_t{1};
  const hh_mm_ss own{dtstart - floor<days>(dtstart)};
  const bool hourly = grid.unit == 3600, secondly = grid.unit == 1;
  const std::vector<int> own_minute{int(own.minutes().count())}, own_second{int(own.seconds().count())};
  const std::vector<int>& minutes_of = hourly && !parts.minutes.empty() ? parts.minutes : own_minute;
  const std::vector<int>& seconds_of = !parts.seconds.empty() ? parts.seconds : own_second;
  // The first step at or after a wall time.
  const auto step_at = [&](GridWall at) { return ((at - origin).count() + grid.step - 1) / grid.step; };
  for (std::int64_t k = k0;;) {
    const GridWall at = origin + seconds_t{k * grid.step};
    if (at > end) return;
    if (at > range_end) {
      take(std::nullopt);
      return;
    }
    if (!visit()) return;
    const local_days day = floor<days>(at);
    const hh_mm_ss time{at - day};
    const int hour = int(time.hours().count()), minute = int(time.minutes().count());
    if (!date_passes(parts, day)) {
      k = std::max(k + 1, step_at(GridWall{day + days{1}}));
      continue;
    }
    if (!listed(parts.hours, hour)) {
      k = std::max(k + 1, step_at(day + hours{hour + 1}));
      continue;
    }
    if (!hourly && !listed(parts.minutes, minute)) {
      k = std::max(k + 1, step_at(day + hours{hour} + minutes_t{minute + 1}));
      continue;
    }
    if (secondly) {
      if (listed(parts.seconds, int(time.seconds().count())) && at > after && !take(std::optional<GridWall>(at)))
        return;
      ++k;
      continue;
    }
    const GridWall unit_start = hourly ? GridWall{day + hours{hour}} : GridWall{day + hours{hour} + minutes_t{minute}};
    for (const int m : hourly ? minutes_of : std::vector<int>{0})
      for (const int s : seconds_of) {
        const GridWall t = unit_start + minutes_t{m} + seconds_t{s};
        if (t <= after) continue;
        if (t > end) return;
        if (!take(std::optional<GridWall>(t))) return;
      }
    ++k;
  }
}

}  // namespace nimbrel::calendar::ics
