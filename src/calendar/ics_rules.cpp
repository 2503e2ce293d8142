// A recurrence rule's occurrences within a window (ics_internal.hpp): a plain rule by arithmetic
// on wall time, any other by libical's iterator, bounded so that no call of it runs long (the
// rule made to end with the window, an uncounted one started by whole cycles just before it, a
// monthly or yearly rule that never gives a day not handed to it at all: ics_cycle.hpp).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <format>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

#include "calendar/ics_cycle.hpp"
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

// The steps of a rule finer than daily whose INTERVAL is above 1 and which has BY parts: RFC 5545
// 3.3.10 steps INTERVAL units of its FREQ from DTSTART, and its BY parts only choose among those
// steps (a BYMINUTE or BYSECOND finer than the FREQ expands each step into its minutes or
// seconds). libical's iterator restarts its steps at each larger unit a BY part names (BYHOUR=4,14
// every 7 minutes from 08:15 gave 04:04, 04:11 … where the steps fall at 04:06, 04:13 …), and
// walks a BY list of the FREQ's own unit ignoring INTERVAL (every 10 minutes from :45 at minute 41
// gave :41 each hour, where no step ever falls): such a rule is walked at INTERVAL 1, which
// libical walks as RFC 5545 does, and only the times on DTSTART's steps are kept. Its COUNT is
// counted here, over those times in order, DTSTART first (RFC 5545 3.8.5.3). A date series is
// left as libical walks it (RFC 5545 gives it no meaning finer than daily).
struct Grid {
  std::int64_t unit = 0;  // seconds of the FREQ's unit; 0: the rule keeps libical's own walk
  std::int64_t step = 0;  // seconds between the steps: INTERVAL units
  int count = 0;          // the rule's COUNT, 0 when none
};

Grid grid_of(icalrecurrencetype& rule, const RuleParts& parts, const IcsTime& dtstart) {
  if (dtstart.is_date || parts.plain || rule.freq > ICAL_HOURLY_RECURRENCE || rule.interval <= 1) return {};
  Grid grid{kUnit[rule.freq], std::int64_t{rule.interval} * kUnit[rule.freq], rule.count};
  rule.interval = 1;
  return grid;
}

// Whether a wall time lies on one of the grid's steps from DTSTART (within a step's expanded
// minutes or seconds).
bool on_grid(const Grid& grid, Wall wall, Wall dtstart) {
  const auto unit_of = [&](Wall w) {
    const std::int64_t s = w.time_since_epoch().count();
    return (s >= 0 ? s : s - grid.unit + 1) / grid.unit;
  };
  const std::int64_t units = unit_of(wall) - unit_of(dtstart);
  return units % (grid.step / grid.unit) == 0;
}

// Of a grid's times from DTSTART, the first `count` in order of time, DTSTART the first (RFC 5545
// 3.8.5.3), those from `from` to `to`: at most kOccurrenceCap (`capped` names the cap past it).
std::vector<SysNanos> first_counted(std::vector<SysNanos> counted, SysNanos dtstart, int count, SysNanos from,
                                    SysNanos to, std::string& capped) {
  counted.push_back(dtstart);
  std::ranges::sort(counted);
  counted.erase(std::ranges::unique(counted).begin(), counted.end());
  if (counted.size() > static_cast<std::size_t>(count)) counted.resize(static_cast<std::size_t>(count));
  std::vector<SysNanos> found;
  for (const SysNanos at : counted) {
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
// a day apart, as local_zone assumes), or for a feed's own zone, among all its observances.
seconds offset_spread(const IcsZone& zone, SysNanos at) {
  seconds least{0}, most{0};
  bool any = false;
  const auto add = [&](seconds offset) {
    least = any ? std::min(least, offset) : offset;
    most = any ? std::max(most, offset) : offset;
    any = true;
  };
  switch (zone.kind) {
    case IcsZone::Kind::Utc:
      break;
    case IcsZone::Kind::Local:
    case IcsZone::Kind::Named:
      for (int day = -2; day <= 2; ++day)
        add(in_zone(zone, std::clamp(at + std::chrono::days{day}, kFirstInstant, kLastInstant)).offset);
      break;
    case IcsZone::Kind::Feed: {
      icalcomponent* own = icaltimezone_get_component(zone.feed);
      for (icalcomponent* o = own ? icalcomponent_get_first_component(own, ICAL_ANY_COMPONENT) : nullptr; o;
           o = icalcomponent_get_next_component(own, ICAL_ANY_COMPONENT)) {
        for (icalproperty* p = icalcomponent_get_first_property(o, ICAL_TZOFFSETFROM_PROPERTY); p;
             p = icalcomponent_get_next_property(o, ICAL_TZOFFSETFROM_PROPERTY))
          if (icalproperty_get_value(p)) add(seconds{icalproperty_get_tzoffsetfrom(p)});
        for (icalproperty* p = icalcomponent_get_first_property(o, ICAL_TZOFFSETTO_PROPERTY); p;
             p = icalcomponent_get_next_property(o, ICAL_TZOFFSETTO_PROPERTY))
          if (icalproperty_get_value(p)) add(seconds{icalproperty_get_tzoffsetto(p)});
      }
      break;
    }
  }
  return most - least;
}

// A counted rule finer than daily is counted from DTSTART, so libical's iterator must walk from
// there: at most this many units of its FREQ before the window (libical takes one to two
// microseconds a unit when the rule seldom matches, the more on a loaded machine:
// bench/ics_bench).
constexpr std::int64_t kMostUnitsBefore = 300'000;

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
Result<Wall> bound_to_window(icalrecurrencetype& rule, const IcsTime& dtstart, SysNanos from, SysNanos to) {
  Wall end = wall_in(dtstart.zone, to) + offset_spread(dtstart.zone, to) + out_of_order(rule);
  if (dtstart.is_date) end = std::chrono::floor<std::chrono::days>(end);
  if (icaltime_is_null_time(rule.until) || end < wall_of(rule.until)) rule.until = ical_wall(end, dtstart.is_date);

  if (rule.count > 0) {
    const Wall window = wall_in(dtstart.zone, from);
    if (rule.freq < ICAL_DAILY_RECURRENCE && window > dtstart.wall &&
        (window - dtstart.wall).count() / kUnit[rule.freq] > kMostUnitsBefore)
      return fail("counted from too long before the day");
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
  // days that are whole INTERVALs too. libical starts such a rule on DTSTART's date at a time of
  // day of its own (a BYHOUR, BYMINUTE or BYSECOND value stands for the hour, minute or second
  // of DTSTART finer than the rule's unit): up to a day after DTSTART with a BYHOUR, an hour with
  // a BYMINUTE, a minute with a BYSECOND, and that far before the window. A list of values of the
  // rule's own unit (BYMINUTE of a minutely rule; a date series has one, 0) is walked instead,
  // from its first value wherever the walk starts (BYMINUTE=50,40 from 05:30 gives 05:50 first)
  // and as from DTSTART only from its next round on: the walk starts a round (a minute, an hour
  // or a day) earlier still, and the INTERVAL plays no part.
  const auto has = [](const short* values) { return values[0] != ICAL_RECURRENCE_ARRAY_MAX; };
  const short* own_unit = rule.freq == ICAL_SECONDLY_RECURRENCE ? rule.by_second
                          : rule.freq == ICAL_MINUTELY_RECURRENCE ? rule.by_minute
                                                                  : rule.by_hour;
  const bool walks_a_list = dtstart.is_date || has(own_unit);
  seconds settle{0};
  if (rule.freq != ICAL_HOURLY_RECURRENCE && has(rule.by_hour))
    settle = seconds{kUnit[ICAL_DAILY_RECURRENCE]};
  else if (rule.freq != ICAL_MINUTELY_RECURRENCE && has(rule.by_minute))
    settle = seconds{kUnit[ICAL_HOURLY_RECURRENCE]};
  else if (rule.freq != ICAL_SECONDLY_RECURRENCE && has(rule.by_second))
    settle = seconds{kUnit[ICAL_MINUTELY_RECURRENCE]};
  if (walks_a_list) settle += seconds{kUnit[rule.freq + 1]};
  const Wall first = window - settle;
  if (first <= dtstart.wall) return dtstart.wall;
  constexpr std::int64_t day = kUnit[ICAL_DAILY_RECURRENCE];
  const std::int64_t move =
      walks_a_list ? day : std::lcm(std::int64_t{std::max<short>(rule.interval, 1)} * kUnit[rule.freq], day);
  return dtstart.wall + seconds{(first - dtstart.wall).count() / move * move};
}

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

}  // namespace

namespace internal {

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
  std::vector<SysNanos> counted;  // a grid's times from DTSTART, while its COUNT is counted here

  // Without a count the arithmetic may start at the window; a counted rule is counted from its
  // start.
  std::optional<Wall> start;  // the wall time the window starts at, when after DTSTART
  if (rule.value.count == 0 && from > dtstart.at.utc) {
    start = wall_in(dtstart.zone, from);
    if (dtstart.is_date) start = std::chrono::floor<std::chrono::days>(*start);
  }
  // After a time past the window, a time of the window may still come (out_of_order).
  Wall settled = Wall::min();
  if (const seconds late = out_of_order(rule.value); late > seconds{0})
    settled = wall_in(dtstart.zone, to) + offset_spread(dtstart.zone, to) + late;
  std::vector<SysNanos> found;
  std::size_t steps = 0;
  // One instance the rule gives (none: past the represented range); false ends the walk. The
  // occurrence cap cuts the list only when one more occurrence falls in the window.
  const auto take = [&](std::optional<Wall> wall) {
    if (++steps > kIterationCap) {
      capped = std::format("{} step", kIterationCap);
      return false;
    }
    if (!budget.step() || !wall) return false;
    if (grid.unit && !on_grid(grid, *wall, dtstart.wall)) return true;
    const SysNanos at = dtstart.is_date ? date_start(*wall) : instant_of(dtstart.zone, *wall);
    if (at > to) return *wall <= settled;
    if (grid.count) {
      counted.push_back(at);
      return true;
    }
    if (at < from) return true;
    // libical gives a time again for each repeated value of a BY part (BYSECOND=34,34): one
    // occurrence. (A date series finer than daily, which RFC 5545 leaves without meaning, gives
    // its date once a unit: each counts, so that the cap ends it.)
    if (!dtstart.is_date && std::ranges::find(found, at) != found.end()) return true;
    if (found.size() >= kOccurrenceCap) {
      capped = std::format("{}", kOccurrenceCap);
      return false;
    }
    found.push_back(at);
    return true;
  };
  if (limits.wall_arithmetic && by_arithmetic(rule.value, parts, dtstart)) {
    plain_instances(rule.value, dtstart, start, take);
    return found;
  }

  // libical's checks of a rule against its start do not read UNTIL, and a start moved by
  // bound_to_window keeps all they read: bounded, a rule is valid where it was.
  Wall first = dtstart.wall;
  if (limits.bounded_iterator) first = NIMBREL_TRY(bound_to_window(rule.value, dtstart, from, to));
  // A monthly or yearly rule that never gives a day would have libical search to the year 20000
  // for one, ignoring UNTIL, then refuse the rule or give nothing (ics_cycle.hpp): that outcome
  // at once.
  if (const auto periods = limits.cycle_check ? period_rule(rule.value, first) : std::nullopt) {
    const Reach reached = reach(*periods);
    if (reached == Reach::None) return fail("validate RRULE against DTSTART");
    if (reached == Reach::StartMonthOnly) return found;  // none
  }
  if (grid.count) rule.value.count = 0;  // counted below, on the grid's times alone
  std::unique_ptr<icalrecur_iterator, RecurFree> it(icalrecur_iterator_new(rule.value, ical_wall(first, dtstart.is_date)));
  if (!it) return fail("validate RRULE against DTSTART");
  for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it.get()))
    if (!take(ranged_wall(t))) break;
  if (grid.count && capped.empty())
    found = first_counted(std::move(counted), dtstart.at.utc, grid.count, from, to, capped);
  std::ranges::sort(found);
  return found;
}

}  // namespace internal

}  // namespace nimbrel::calendar::ics
