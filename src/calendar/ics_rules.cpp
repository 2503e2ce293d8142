// A recurrence rule's occurrences within a window (ics_internal.hpp): a plain rule by arithmetic
// on wall time, any other by libical's iterator, bounded so that no call of it runs long (the
// rule made to end with the window, an uncounted one started by whole cycles just before it, a
// monthly or yearly rule that never gives a day not handed to it at all: ics_cycle.hpp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <format>
#include <iterator>
#include <map>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

#include "calendar/ics_cycle.hpp"
#include "calendar/ics_grid.hpp"
#include "calendar/ics_internal.hpp"
#include "core/local_time.hpp"

namespace nimbrel::calendar::ics {

namespace {

using namespace internal;

struct RecurFree {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};

// The wall time a zone shows at a UTC time of libical's, held inside the represented range.
Wall wall_at_utc(const icaltimetype& utc, const IcsZone& zone) {
  SysNanos at = utc.year < int(kFirstDay.year()) ? kFirstInstant : kLastInstant;
  if (auto wall = ranged_wall(utc)) at = SysNanos{wall->time_since_epoch()};
  return wall_in(zone, at);
}

// Which parts a rule's text has, as far as choosing how to expand it goes.
struct RuleParts {
  bool plain = true;  // no part but FREQ, INTERVAL, COUNT and UNTIL
  bool count = false;
  bool until = false;
};

RuleParts parts_of(std::string_view rrule) {
  RuleParts parts;
  while (!rrule.empty()) {
    const auto semicolon = rrule.find(';');
    const auto part = rrule.substr(0, semicolon);
    rrule = semicolon == std::string_view::npos ? std::string_view{} : rrule.substr(semicolon + 1);
    const auto key = part.substr(0, part.find('='));
    if (iequals(key, "COUNT"))
      parts.count = true;
    else if (iequals(key, "UNTIL"))
      parts.until = true;
    else if (!part.empty() && !iequals(key, "FREQ") && !iequals(key, "INTERVAL"))
      parts.plain = false;
  }
  return parts;
}

// Seconds of wall time in one unit of a frequency, SECONDLY to WEEKLY.
constexpr std::int64_t kUnit[] = {1, 60, 3600, 86'400, 604'800};

// A counted rule of FREQ (SECONDLY to WEEKLY), INTERVAL and COUNT alone ends (COUNT-1)×INTERVAL
// units of wall time after DTSTART: it is given that UNTIL in place of its COUNT, so that it may
// start at the window instead of stepping from DTSTART.
void count_as_until(icalrecurrencetype& rule, const RuleParts& parts, const IcsTime& dtstart) {
  if (rule.count <= 0 || rule.interval < 1 || rule.freq > ICAL_WEEKLY_RECURRENCE || !parts.plain || !parts.count ||
      parts.until)
    return;
  const Wall last{std::chrono::local_days{kLastDay}};
  const std::int64_t step = std::int64_t{rule.interval} * kUnit[rule.freq];
  const std::int64_t room = (last - dtstart.wall).count();
  Wall until = std::int64_t{rule.count - 1} >= room / step ? last : dtstart.wall + seconds{(rule.count - 1) * step};
  if (dtstart.is_date) until = std::chrono::floor<std::chrono::days>(until);
  rule.until = ical_wall(until, dtstart.is_date);
  rule.count = 0;
}

// A rule finer than daily whose INTERVAL is above 1 and which has BY parts is a grid's
// (ics_grid.hpp): libical misplaces its steps. It is walked by grid_walk, or, when the walk does
// not model its parts, by libical at INTERVAL 1 with only the times on DTSTART's steps kept; its
// COUNT is counted here, over those times in order, DTSTART first (RFC 5545 3.8.5.3), and the walk
// ends once it is known. A date series is left as libical walks it (RFC 5545 gives it no meaning
// finer than daily). The rule handed on has INTERVAL 1 and no COUNT.
Grid grid_of(icalrecurrencetype& rule, const RuleParts& parts, const IcsTime& dtstart) {
  if (dtstart.is_date || parts.plain || rule.freq > ICAL_HOURLY_RECURRENCE || rule.interval <= 1) return {};
  Grid grid{kUnit[rule.freq], std::int64_t{rule.interval} * kUnit[rule.freq], rule.count};
  rule.interval = 1;
  rule.count = 0;
  return grid;
}

// The parts of a grid rule as grid_walk reads them; none when it does not model them.
std::optional<GridParts> grid_parts(const icalrecurrencetype& rule) {
  const auto has = [](const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; };
  if (rule.rscale || has(rule.by_set_pos) || has(rule.by_week_no)) return std::nullopt;
  const auto list = [](const short* values, std::size_t size) {
    std::vector<int> out;
    for (std::size_t i = 0; i < size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(values[i]);
    std::ranges::sort(out);
    out.erase(std::ranges::unique(out).begin(), out.end());
    return out;
  };
  GridParts parts{list(rule.by_month, ICAL_BY_MONTH_SIZE),   list(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE),
                  list(rule.by_year_day, ICAL_BY_YEARDAY_SIZE), list(rule.by_hour, ICAL_BY_HOUR_SIZE),
                  list(rule.by_minute, ICAL_BY_MINUTE_SIZE),  list(rule.by_second, ICAL_BY_SECOND_SIZE),
                  {}};
  if (!parts.seconds.empty() && parts.seconds.back() > 59) return std::nullopt;  // a leap second
  for (std::size_t i = 0; i < ICAL_BY_DAY_SIZE && rule.by_day[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) {
    const int dow = icalrecurrencetype_day_day_of_week(rule.by_day[i]);  // 1 (Sunday) to 7
    if (dow < 1 || dow > 7 || icalrecurrencetype_day_position(rule.by_day[i]) != 0) return std::nullopt;
    parts.weekdays.push_back(unsigned(dow - 1));
  }
  std::ranges::sort(parts.weekdays);
  return parts;
}

// Of a grid's times from DTSTART, the first `count` in order of time, DTSTART the first (RFC 5545
// 3.8.5.3), those from `from` to `to`: at most kOccurrenceCap (`capped` names the cap past it).
std::vector<SysNanos> first_counted(const std::map<SysNanos, Wall>& counted, int count, SysNanos from, SysNanos to,
                                    std::string& capped) {
  std::vector<SysNanos> found;
  int n = 0;
  for (const auto& [at, wall] : counted) {
    if (++n > count) break;
    if (at < from || at > to) continue;
    if (found.size() >= kOccurrenceCap) {
      capped = std::format("{}", kOccurrenceCap);
      break;
    }
    found.push_back(at);
  }
  return found;
}

// Whether a rule's instances can be had by arithmetic on wall time (plain_instances): FREQ
// SECONDLY to WEEKLY and INTERVAL, ending at an UNTIL of DTSTART's kind (a date or a date-time)
// or not at all (COUNT already made an UNTIL by count_as_until).
bool by_arithmetic(const icalrecurrencetype& rule, const RuleParts& parts, const IcsTime& dtstart) {
  if (!parts.plain || rule.count != 0 || rule.interval < 1 || rule.freq > ICAL_WEEKLY_RECURRENCE) return false;
  if (dtstart.is_date && rule.freq < ICAL_DAILY_RECURRENCE) return false;  // a date series finer than daily
  if (icaltime_is_null_time(rule.until)) return true;
  return bool(rule.until.is_date) == dtstart.is_date && ranged_wall(rule.until).has_value();
}

// The wall times of such a rule's instances, as libical's iterator gives them from DTSTART:
// DTSTART plus whole multiples of INTERVAL units of wall time (a day is a day of the wall clock,
// whatever the clock changes), up to UNTIL; the first is the first at or after `start` (DTSTART when
// none). `take` is handed each one (none for the first past the represented range) and says
// whether to go on.
template <typename Take>
void plain_instances(const icalrecurrencetype& rule, const IcsTime& dtstart, std::optional<Wall> start, Take take) {
  const std::int64_t step = std::int64_t{rule.interval} * kUnit[rule.freq];
  // The last wall time of the range (ranged_wall's limit).
  const Wall range_end = Wall{std::chrono::local_days{kLastDay} + std::chrono::days{1}} - seconds{1};
  const Wall end = icaltime_is_null_time(rule.until) ? Wall::max() : wall_of(rule.until);
  std::int64_t k = 0;
  if (start && *start > dtstart.wall) k = ((*start - dtstart.wall).count() + step - 1) / step;
  for (;; ++k) {
    const Wall wall = dtstart.wall + seconds{k * step};
    if (wall > end) return;
    if (!take(wall <= range_end ? std::optional<Wall>(wall) : std::nullopt)) return;
  }
}

// The most a wall-clock time of a zone and the instant it names can differ from the offset the
// zone shows at `at`: how far apart its offsets lie within two days of it (changes are more than
// a day apart, as local_zone assumes), or for a feed's own zone, among all the observances libical
// uses (worked out once, as the zone was looked up).
seconds offset_spread(const IcsZone& zone, SysNanos at) {
  switch (zone.kind) {
    case IcsZone::Kind::Utc:
      return seconds{0};
    case IcsZone::Kind::Feed:
      return zone.spread;
    case IcsZone::Kind::Local:
    case IcsZone::Kind::Named:
      break;
  }
  seconds least{0}, most{0};
  for (int day = -2; day <= 2; ++day) {
    const seconds offset = in_zone(zone, std::clamp(at + std::chrono::days{day}, kFirstInstant, kLastInstant)).offset;
    least = day == -2 ? offset : std::min(least, offset);
    most = day == -2 ? offset : std::max(most, offset);
  }
  return most - least;
}

// A counted rule finer than daily is counted from DTSTART, so its walk must start there: at most
// this many steps before the window (units of its FREQ for libical's iterator, which takes one to
// two microseconds a unit when the rule seldom matches, the more on a loaded machine; INTERVALs
// for grid_walk: bench/ics_bench). A counted walk that kIterationCap ends before the window is
// refused alike: the times it would give in the window cannot be known.
constexpr std::int64_t kMostUnitsBefore = 300'000;
constexpr const char* kCountedTooLong = "counted from too long before the day";

// How much later than a time libical's iterator may give an earlier one. It gives the times of
// one period (a day, a week, a month, a year) in the order of the rule's lists, not in the order
// of time (BYHOUR=19,12 gives 19:00 before 12:00 of the same day), so a rule of FREQ DAILY or
// coarser may give an earlier time up to a period later; a rule finer than daily only by a list
// of the parts of a day that is not in ascending order, within the day, hour or minute that
// list's unit divides.
seconds out_of_order(const icalrecurrencetype& rule) {
  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE: return std::chrono::days{1};
    case ICAL_WEEKLY_RECURRENCE: return std::chrono::days{7};
    case ICAL_MONTHLY_RECURRENCE: return std::chrono::days{31};
    case ICAL_YEARLY_RECURRENCE: return std::chrono::days{366};
    default: break;
  }
  const auto ascending = [](const short* values, std::size_t size) {
    for (std::size_t i = 1; i < size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i)
      if (values[i] <= values[i - 1]) return false;
    return true;
  };
  if (!ascending(rule.by_hour, ICAL_BY_HOUR_SIZE)) return std::chrono::days{1};
  if (!ascending(rule.by_minute, ICAL_BY_MINUTE_SIZE)) return std::chrono::hours{1};
  if (!ascending(rule.by_second, ICAL_BY_SECOND_SIZE)) return std::chrono::minutes{1};
  return seconds{0};
}

// Days of the Gregorian calendar's cycle: its days, months and weekdays repeat every 400 years.
constexpr std::int64_t kGregorianDays = 146'097;
constexpr std::int64_t kGregorianMonths = 4'800;

// Where libical's iterator may start a rule of FREQ DAILY or coarser without a COUNT instead of
// DTSTART: DTSTART moved by whole cycles of the rule, at most to `latest`. libical walks such a
// rule period by period (a day, a week, a month, a year), every INTERVAL periods, and what it
// gives in each depends only on the period's own days and on DTSTART's place in them (its time
// of day, its weekday, its day of the month, its month), so a start moved by whole cycles gives
// from there what DTSTART gives. A cycle is whole INTERVALs that keep all of that: for a daily
// rule with none but BYDAY and the parts of a day (BYHOUR, BYMINUTE, BYSECOND), INTERVAL days,
// made whole weeks when BYDAY is given; for a weekly one, INTERVAL weeks; for every other rule,
// whole INTERVALs that are whole 400-year cycles too. A rule of another calendar (RSCALE) keeps
// DTSTART. The start's own period may hold fewer occurrences than DTSTART's walk gives there:
// `latest` lies two periods before the window.
Wall cycle_start(const icalrecurrencetype& rule, const IcsTime& dtstart, Wall latest) {
  if (latest <= dtstart.wall || rule.rscale) return dtstart.wall;
  const auto has = [](const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; };
  const std::int64_t interval = std::max<short>(rule.interval, 1);
  const bool calendar_parts = has(rule.by_month) || has(rule.by_month_day) || has(rule.by_year_day) ||
                              has(rule.by_week_no) || has(rule.by_set_pos);
  if (rule.freq == ICAL_DAILY_RECURRENCE || rule.freq == ICAL_WEEKLY_RECURRENCE) {
    const std::int64_t period = rule.freq == ICAL_DAILY_RECURRENCE ? interval : 7 * interval;
    std::int64_t cycle = period;
    if (calendar_parts)
      cycle = std::lcm(period, kGregorianDays);
    else if (rule.freq == ICAL_DAILY_RECURRENCE && has(rule.by_day))
      cycle = std::lcm(period, std::int64_t{7});
    const std::int64_t days = (std::chrono::floor<std::chrono::days>(latest) -
                               std::chrono::floor<std::chrono::days>(dtstart.wall)).count();
    return dtstart.wall + std::chrono::days{days / cycle * cycle};
  }
  if (rule.freq != ICAL_MONTHLY_RECURRENCE && rule.freq != ICAL_YEARLY_RECURRENCE) return dtstart.wall;
  const std::int64_t cycle = std::lcm(rule.freq == ICAL_MONTHLY_RECURRENCE ? interval : 12 * interval, kGregorianMonths);
  const auto day = std::chrono::floor<std::chrono::days>(dtstart.wall);
  const std::chrono::year_month_day start{day};
  const std::chrono::year_month_day last{std::chrono::floor<std::chrono::days>(latest)};
  const std::int64_t months = (int(last.year()) - int(start.year())) * 12 +
                              (int(unsigned(last.month())) - int(unsigned(start.month()))) - 1;
  const std::int64_t years = months / cycle * cycle / 12;  // whole 400-year cycles
  if (years <= 0) return dtstart.wall;
  const std::chrono::local_days moved{start + std::chrono::years{years}};
  return Wall{moved} + (dtstart.wall - day);
}

// Whether a rule finer than daily has a BY list of its own unit (BYMINUTE of a minutely rule).
bool own_unit_list(const icalrecurrencetype& rule) {
  const short* own_unit = rule.freq == ICAL_SECONDLY_RECURRENCE ? rule.by_second
                          : rule.freq == ICAL_MINUTELY_RECURRENCE ? rule.by_minute
                                                                  : rule.by_hour;
  return own_unit[0] != ICAL_RECURRENCE_ARRAY_MAX;
}

// How long after DTSTART libical's walk of a rule finer than daily may give other times than
// RFC 5545's. libical starts such a rule on DTSTART's date at a time of day of its own (a
// BYHOUR, BYMINUTE or BYSECOND value stands for the hour, minute or second of DTSTART finer than
// the rule's unit): up to a day after DTSTART with a BYHOUR, an hour with a BYMINUTE, a minute
// with a BYSECOND. A list of values of the rule's own unit (BYMINUTE of a minutely rule; a date
// series has one, 0) is walked from its first value wherever the walk starts (BYMINUTE=50,40 from
// 05:30 gives 05:50 first) and as from DTSTART only from its next round on: a round (a minute, an
// hour or a day) more.
seconds first_round(const icalrecurrencetype& rule, bool is_date) {
  const auto has = [](const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; };
  seconds settle{0};
  if (rule.freq != ICAL_HOURLY_RECURRENCE && has(rule.by_hour))
    settle = seconds{kUnit[ICAL_DAILY_RECURRENCE]};
  else if (rule.freq != ICAL_MINUTELY_RECURRENCE && has(rule.by_minute))
    settle = seconds{kUnit[ICAL_HOURLY_RECURRENCE]};
  else if (rule.freq != ICAL_SECONDLY_RECURRENCE && has(rule.by_second))
    settle = seconds{kUnit[ICAL_MINUTELY_RECURRENCE]};
  if (is_date || own_unit_list(rule)) settle += seconds{kUnit[rule.freq + 1]};
  return settle;
}

// Bounds the work of every call of libical's iterator to the window: a rule that seldom or
// never matches makes one call search on to the rule's end, a unit of its FREQ at a time (to
// the 26th century when it has none), and a walk from a DTSTART long ago takes a step for every
// occurrence before the window. The rule is made to end with the window (UNTIL, which a call
// honours, also beside a COUNT: the count still runs from DTSTART); an uncounted rule starts
// just before the window, at a time of the walk from DTSTART (below, and cycle_start), so that
// what it gives from there is what DTSTART's walk gives; a counted rule finer than daily
// starting more than kMostUnitsBefore units before the window cannot be read. Both bounds are
// widened by the zone's offset spread, so that every wall time whose instant lies in the window
// stays inside them. Returns the wall time to step from.
//
// libical's own new start (icalrecur_iterator_set_start) is not used: at a new start it steps
// from the start's hour, minute or second rather than DTSTART's (a minutely rule at minute 5
// from 21:42:43 gave 22:05:43, 23:05:43 and nothing before), and for a rule finer than daily it
// counts the INTERVAL from there.
Result<Wall> bound_to_window(icalrecurrencetype& rule, const IcsTime& dtstart, SysNanos from, SysNanos to,
                             bool counted) {
  Wall end = wall_in(dtstart.zone, to) + offset_spread(dtstart.zone, to) + out_of_order(rule);
  if (dtstart.is_date) end = std::chrono::floor<std::chrono::days>(end);
  if (icaltime_is_null_time(rule.until) || end < wall_of(rule.until)) rule.until = ical_wall(end, dtstart.is_date);

  if (counted) {
    const Wall window = wall_in(dtstart.zone, from);
    if (rule.freq < ICAL_DAILY_RECURRENCE && window > dtstart.wall &&
        (window - dtstart.wall).count() / kUnit[rule.freq] > kMostUnitsBefore)
      return fail(kCountedTooLong);
    return dtstart.wall;
  }
  const Wall window = wall_in(dtstart.zone, from) - offset_spread(dtstart.zone, from);
  if (rule.freq >= ICAL_DAILY_RECURRENCE) {
    // Two periods: days or weeks, else two years (whole months and years).
    const seconds before = rule.freq <= ICAL_WEEKLY_RECURRENCE ? seconds{2 * kUnit[rule.freq]} : std::chrono::days{2 * 366};
    return cycle_start(rule, dtstart, window - before);
  }
  // A rule finer than daily steps INTERVALs from DTSTART on a day's wall clock, and each day's
  // parts (BYDAY, BYMONTHDAY, BYMONTH, …) only choose among its steps: DTSTART moves by whole
  // days that are whole INTERVALs too, and the walk starts first_round before the window. A list
  // of values of the rule's own unit is walked with the INTERVAL playing no part.
  const seconds settle = first_round(rule, dtstart.is_date);
  const bool walks_a_list = dtstart.is_date || own_unit_list(rule);
  const Wall first = window - settle;
  if (first <= dtstart.wall) return dtstart.wall;
  constexpr std::int64_t day = kUnit[ICAL_DAILY_RECURRENCE];
  const std::int64_t move =
      walks_a_list ? day : std::lcm(std::int64_t{std::max<short>(rule.interval, 1)} * kUnit[rule.freq], day);
  return dtstart.wall + seconds{(first - dtstart.wall).count() / move * move};
}

// One rule's walk over one window: the times its expander gives, each a step from the event's cap
// and the feed's budget, kept as the window's occurrences (or, for a grid's COUNT, counted first).
class RuleWalk {
 public:
  RuleWalk(const IcsTime& dtstart, SysNanos from, SysNanos to, const icalrecurrencetype& rule, const Grid& grid,
           bool walked, bool counted, Budget& budget, std::string& capped)
      : dtstart_(dtstart), from_(from), to_(to), grid_(grid), walked_(walked), counted_(counted), budget_(budget),
        capped_(capped), late_(out_of_order(rule)) {
    // After a time past the window, a time of the window may still come (out_of_order).
    if (late_ > seconds{0}) settled_ = wall_in(dtstart.zone, to) + offset_spread(dtstart.zone, to) + late_;
    if (grid.count) counted_times_.emplace(dtstart.at.utc, dtstart.wall);
  }

  seconds late() const { return late_; }

  // One step of the walk; false once the event's cap or the feed's budget is spent.
  bool step() {
    if (++steps_ > kIterationCap) {
      capped_ = std::format("{} step", kIterationCap);
      return false;
    }
    return budget_.step();
  }

  // One instance the rule gives (none: past the represented range); false ends the walk. The
  // occurrence cap cuts the list only when one more occurrence falls in the window.
  bool take(std::optional<Wall> wall) {
    if (!step() || !wall) return false;
    if (grid_.unit && !walked_ && !on_grid(grid_, *wall, dtstart_.wall)) return true;
    const SysNanos at = dtstart_.is_date ? date_start(*wall) : instant_of(dtstart_.zone, *wall);
    if (at >= from_) reached_ = true;
    if (at > to_) return *wall <= settled_;
    if (grid_.count) return count(at, *wall);
    if (at < from_) return true;
    // libical gives a time again for each repeated value of a BY part (BYSECOND=34,34): one
    // occurrence. (A date series finer than daily, which RFC 5545 leaves without meaning, gives
    // its date once a unit: each counts, so that the cap ends it.)
    if (!dtstart_.is_date && std::ranges::find(found_, at) != found_.end()) return true;
    if (found_.size() >= kOccurrenceCap) {
      capped_ = std::format("{}", kOccurrenceCap);
      return false;
    }
    found_.push_back(at);
    return true;
  }

  // What the walk gave: a counted walk that the step cap ended before the window is refused (what
  // it would give in the window is not known); a cap keeps the occurrences found before it.
  Result<std::vector<SysNanos>> result() {
    if (counted_ && !reached_ && capped_ == std::format("{} step", kIterationCap)) {
      capped_.clear();
      return fail(kCountedTooLong);
    }
    if (grid_.count) found_ = first_counted(counted_times_, grid_.count, from_, to_, capped_);
    std::ranges::sort(found_);
    return std::move(found_);
  }

 private:
  // A grid's time while its COUNT is counted: the first COUNT are kept. Once they are known and
  // the walk is past the last of them by more than an earlier time may come late, no later time
  // counts; past kOccurrenceCap of them in the window the cap cuts the list (first_counted).
  bool count(SysNanos at, Wall wall) {
    const auto count = static_cast<std::size_t>(grid_.count);
    if (counted_times_.size() == count && wall - late_ > counted_times_.rbegin()->second) return false;
    if (counted_times_.emplace(at, wall).second && at >= from_) ++counted_in_window_;
    if (counted_times_.size() > count) {
      if (counted_times_.rbegin()->first >= from_) --counted_in_window_;
      counted_times_.erase(std::prev(counted_times_.end()));
    }
    return counted_in_window_ <= kOccurrenceCap;
  }

  const IcsTime& dtstart_;
  const SysNanos from_, to_;
  const Grid grid_;
  const bool walked_;   // a grid rule walked by grid_walk (its times are on the grid)
  const bool counted_;  // the rule has a COUNT
  Budget& budget_;
  std::string& capped_;
  const seconds late_;
  Wall settled_ = Wall::min();
  std::vector<SysNanos> found_;
  std::map<SysNanos, Wall> counted_times_;  // a grid's first COUNT times so far, with their wall times
  std::size_t counted_in_window_ = 0;       // how many of them lie from `from_` on
  bool reached_ = false;                    // a time at or past the window's start was seen
  std::size_t steps_ = 0;
};

// A grid rule walked by grid_walk (ics_grid.hpp): a counted one from DTSTART's step, any other from
// the last step before the window. Its first round from DTSTART is libical's at INTERVAL 1, kept to
// the grid (libical may give other times there than RFC 5545, first_round, as for a rule it walks
// itself); libical's checks of the rule against its start are made as its iterator is made.
Result<std::vector<SysNanos>> walk_grid(const icalrecurrencetype& rule, const Grid& grid, const GridParts& parts,
                                        const IcsTime& dtstart, SysNanos from, SysNanos to, RuleWalk& walk) {
  Wall end = wall_in(dtstart.zone, to) + offset_spread(dtstart.zone, to);
  if (!icaltime_is_null_time(rule.until)) end = std::min(end, wall_of(rule.until));
  std::int64_t k0 = 0;
  const Wall window = wall_in(dtstart.zone, from) - offset_spread(dtstart.zone, from);
  if (window > dtstart.wall) {
    const std::int64_t before = (window - dtstart.wall).count() / grid.step;
    if (grid.count && before > kMostUnitsBefore) return fail(kCountedTooLong);
    if (!grid.count) k0 = before;
  }
  const Wall round_end = dtstart.wall + first_round(rule, false);
  Wall after = dtstart.wall - seconds{1};
  if (grid.count || window < round_end) {
    icalrecurrencetype round = rule;
    round.until = ical_wall(std::min(end, round_end + walk.late()), false);
    std::unique_ptr<icalrecur_iterator, RecurFree> it(icalrecur_iterator_new(round, ical_wall(dtstart.wall, false)));
    if (!it) return fail("validate RRULE against DTSTART");
    for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it.get())) {
      const auto wall = ranged_wall(t);
      if (wall && (*wall > round_end || !on_grid(grid, *wall, dtstart.wall))) {
        if (!walk.step()) return walk.result();
        continue;
      }
      if (!walk.take(wall)) return walk.result();
    }
    after = round_end;
  } else {
    std::unique_ptr<icalrecur_iterator, RecurFree> check(icalrecur_iterator_new(rule, ical_wall(dtstart.wall, false)));
    if (!check) return fail("validate RRULE against DTSTART");
  }
  if (after < end)
    grid_walk(grid, parts, dtstart.wall, std::max(k0, (after - dtstart.wall).count() / grid.step), after, end,
              [&] { return walk.step(); }, [&](std::optional<Wall> wall) { return walk.take(wall); });
  return walk.result();
}

}  // namespace

namespace internal {

// The parts of a monthly or yearly rule that choose its days, as ics_cycle reads them, for an
// iterator started at `start`; none for a rule of another FREQ, of a calendar other than the
// Gregorian (RSCALE), or with a BYDAY weekday libical would not know.
std::optional<PeriodRule> period_rule(const icalrecurrencetype& rule, Wall start) {
  if ((rule.freq != ICAL_MONTHLY_RECURRENCE && rule.freq != ICAL_YEARLY_RECURRENCE) || rule.rscale) return std::nullopt;
  const auto list = [](const short* values, std::size_t size) {
    std::vector<int> out;
    for (std::size_t i = 0; i < size && values[i] != ICAL_RECURRENCE_ARRAY_MAX; ++i) out.push_back(values[i]);
    return out;
  };
  PeriodRule out;
  out.yearly = rule.freq == ICAL_YEARLY_RECURRENCE;
  out.interval = rule.interval;
  out.start = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(start)};
  out.months = list(rule.by_month, ICAL_BY_MONTH_SIZE);
  out.month_days = list(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE);
  out.year_days = list(rule.by_year_day, ICAL_BY_YEARDAY_SIZE);
  out.week_numbers = list(rule.by_week_no, ICAL_BY_WEEKNO_SIZE);
  out.set_positions = list(rule.by_set_pos, ICAL_BY_SETPOS_SIZE);
  for (short value : list(rule.by_day, ICAL_BY_DAY_SIZE)) {
    const int dow = icalrecurrencetype_day_day_of_week(value);  // 1 (Sunday) to 7
    if (dow < 1 || dow > 7) return std::nullopt;
    out.weekdays.push_back({std::chrono::weekday{unsigned(dow - 1)}, icalrecurrencetype_day_position(value)});
  }
  return out;
}

Result<std::vector<SysNanos>> occurrences(const IcsTime& dtstart, const std::string& rrule, SysNanos from,
                                          SysNanos to, Budget& budget, std::string& capped, const MapLimits& limits) {
  icalerror_clear_errno();
  Rule rule(rrule);
  if (rule.value.freq == ICAL_NO_RECURRENCE) return fail("parse RRULE");
  // The iterator works on wall-clock times without a zone. An UNTIL in UTC (RFC 5545 3.3.10:
  // inclusive, and in UTC when DTSTART has a zone) becomes the wall time DTSTART's zone shows
  // at that instant (its date for a date series).
  if (!icaltime_is_null_time(rule.value.until) && !rule.value.until.is_date && icaltime_is_utc(rule.value.until)) {
    Wall until = wall_at_utc(rule.value.until, dtstart.zone);
    if (dtstart.is_date) until = std::chrono::floor<std::chrono::days>(until);
    rule.value.until = ical_wall(until, dtstart.is_date);
  }
  const RuleParts parts = parts_of(rrule);
  count_as_until(rule.value, parts, dtstart);
  const Grid grid = grid_of(rule.value, parts, dtstart);
  // A grid rule walked by grid_walk (none: libical walks it at INTERVAL 1); an UNTIL that is a
  // date beside a DTSTART that is not is left to libical.
  std::optional<GridParts> walked;
  if (grid.unit && limits.bounded_iterator && (icaltime_is_null_time(rule.value.until) || !rule.value.until.is_date))
    walked = grid_parts(rule.value);
  const bool counted = rule.value.count > 0 || grid.count > 0;
  RuleWalk walk(dtstart, from, to, rule.value, grid, walked.has_value(), counted, budget, capped);
  const auto take = [&](std::optional<Wall> wall) { return walk.take(wall); };

  if (limits.wall_arithmetic && by_arithmetic(rule.value, parts, dtstart)) {
    // Without a count the arithmetic may start at the window (a count is an UNTIL by now).
    std::optional<Wall> start;
    if (from > dtstart.at.utc) {
      start = wall_in(dtstart.zone, from);
      if (dtstart.is_date) start = std::chrono::floor<std::chrono::days>(*start);
    }
    plain_instances(rule.value, dtstart, start, take);
    return walk.result();
  }
  if (walked) return walk_grid(rule.value, grid, *walked, dtstart, from, to, walk);

  // libical's checks of a rule against its start do not read UNTIL, and a start moved by
  // bound_to_window keeps all they read: bounded, a rule is valid where it was.
  Wall first = dtstart.wall;
  if (limits.bounded_iterator) first = NIMBREL_TRY(bound_to_window(rule.value, dtstart, from, to, counted));
  // A monthly or yearly rule that never gives a day would have libical search to the year 20000
  // for one, ignoring UNTIL, then refuse the rule or give nothing (ics_cycle.hpp): that outcome
  // at once.
  if (const auto periods = limits.cycle_check ? period_rule(rule.value, first) : std::nullopt) {
    const Reach reached = reach(*periods);
    if (reached == Reach::None) return fail("validate RRULE against DTSTART");
    if (reached == Reach::StartMonthOnly) return std::vector<SysNanos>{};
  }
  std::unique_ptr<icalrecur_iterator, RecurFree> it(icalrecur_iterator_new(rule.value, ical_wall(first, dtstart.is_date)));
  if (!it) return fail("validate RRULE against DTSTART");
  for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it.get()))
    if (!take(ranged_wall(t))) break;
  return walk.result();
}

}  // namespace internal

}  // namespace nimbrel::calendar::ics
