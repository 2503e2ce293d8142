// The steps of a grid rule (ics_grid.hpp): which wall times lie on them, which dates pass.
#include "calendar/ics_grid.hpp"

#include <algorithm>

namespace nimbrel::calendar::ics {

bool on_grid(const Grid& grid, GridWall wall, GridWall dtstart) {
  const auto unit_of = [&](GridWall w) {
    const std::int64_t s = w.time_since_epoch().count();
    return (s >= 0 ? s : s - grid.unit + 1) / grid.unit;
  };
  return (unit_of(wall) - unit_of(dtstart)) % (grid.step / grid.unit) == 0;
}

bool date_passes(const GridParts& parts, std::chrono::local_days day) {
  using namespace std::chrono;
  const year_month_day ymd{day};
  if (!parts.months.empty() && !std::ranges::binary_search(parts.months, int(unsigned(ymd.month())))) return false;
  // A value from either end: n, or -n counted back from the last.
  const auto from_either_end = [](const std::vector<int>& values, int n, int last) {
    return std::ranges::any_of(values, [&](int v) { return v == n || (v < 0 && last + v + 1 == n); });
  };
  if (!parts.month_days.empty()) {
    const int month_end = int(unsigned(year_month_day_last{ymd.year(), month_day_last{ymd.month()}}.day()));
    if (!from_either_end(parts.month_days, int(unsigned(ymd.day())), month_end)) return false;
  }
  if (!parts.year_days.empty()) {
    const int n = int((day - local_days{ymd.year() / January / 1}).count()) + 1;
    if (!from_either_end(parts.year_days, n, ymd.year().is_leap() ? 366 : 365)) return false;
  }
  return parts.weekdays.empty() || std::ranges::find(parts.weekdays, weekday{day}.c_encoding()) != parts.weekdays.end();
}

}  // namespace nimbrel::calendar::ics
