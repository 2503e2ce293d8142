// A feed's own zones (ics_internal.hpp: OwnZones, FeedZones::own_zone): the VTIMEZONE libical finds
// for a TZID, what working it out costs, counted from its text, and the zone worked out.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <libical/ical.h>

#include "calendar/ics_cycle.hpp"
#include "calendar/ics_internal.hpp"

namespace nimbrel::calendar::ics {

namespace {

using namespace internal;

// The last year a feed's own zone is worked out to: the represented range's last, and the five
// years libical expands past the year a conversion asks for.
constexpr int kLastYearWorkedOut = int(kLastDay.year()) + 5;

// The widest UTC offset RFC 5545 writes (±23:59:59), in seconds.
constexpr int kWidestOffset = 23 * 3600 + 59 * 60 + 59;

// Sums and products of counts, held at the largest count.
std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}
std::uint64_t times(std::uint64_t a, std::uint64_t b) {
  return b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max()
                                                                      : a * b;
}

// The values of a rule's BY part.
std::uint64_t values_of(const short* values, std::size_t most) {
  std::uint64_t n = 0;
  while (n < most && values[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
  return n;
}

// The distinct values of a rule's BY part: a period's days are a set, so a value given twice
// names no more of them.
std::uint64_t distinct_of(const short* values, std::size_t most) {
  std::vector<short> seen(values, values + values_of(values, most));
  std::ranges::sort(seen);
  return std::uint64_t(std::ranges::distance(seen.begin(), std::ranges::unique(seen).begin()));
}

// The days BYDAY can name in a period: `ordinal` for each distinct weekday with an ordinal (one,
// in each of the period's months that counts it), `every` for each without one (every such weekday
// of the period).
std::uint64_t weekday_days(const icalrecurrencetype& rule, std::uint64_t every, std::uint64_t ordinal = 1) {
  std::vector<short> seen(rule.by_day, rule.by_day + values_of(rule.by_day, ICAL_BY_DAY_SIZE));
  std::ranges::sort(seen);
  std::uint64_t days = 0;
  for (auto v = seen.begin(); v != seen.end(); v = std::upper_bound(v, seen.end(), *v))
    days += icalrecurrencetype_day_position(*v) == 0 ? every : ordinal;
  return days;
}

// The most days one period of a monthly or yearly rule (a month, a year) can hold as libical
// expands it (icalrecur.c: expand_month_days, expand_year_days): BYYEARDAY's values; BYWEEKNO's
// weeks, or with BYDAY its weekdays in them (an ordinal one day; in each BYMONTH month, where a
// weekday falls once in each week but the first week of two years may both meet the year); else
// BYMONTHDAY's values (or DTSTART's day) in each BYMONTH month (or DTSTART's), which BYDAY
// narrows, or replaces (every such weekday of each BYMONTH month, or of the year); then at most
// one for each BYSETPOS value.
std::uint64_t most_days_a_period(const icalrecurrencetype& rule) {
  const std::uint64_t months = distinct_of(rule.by_month, ICAL_BY_MONTH_SIZE);
  const std::uint64_t month_days = distinct_of(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE);
  const std::uint64_t weeks = distinct_of(rule.by_week_no, ICAL_BY_WEEKNO_SIZE);
  const std::uint64_t year_days = distinct_of(rule.by_year_day, ICAL_BY_YEARDAY_SIZE);
  const bool by_day = values_of(rule.by_day, ICAL_BY_DAY_SIZE) > 0;
  const auto at_least_one = [](std::uint64_t n) { return std::max<std::uint64_t>(n, 1); };
  std::uint64_t days = 0;
  if (rule.freq == ICAL_MONTHLY_RECURRENCE) {
    days = by_day && month_days == 0 ? weekday_days(rule, 5) : at_least_one(month_days);
  } else if (year_days > 0) {
    days = year_days;
  } else if (weeks > 0) {
    days = !by_day ? weeks
           : months ? weekday_days(rule, std::min(months * std::min<std::uint64_t>(weeks, 5), weeks + 2), months)
                    : weekday_days(rule, std::min<std::uint64_t>(weeks, 53));
  } else if (by_day && month_days == 0) {
    days = months ? months * weekday_days(rule, 5) : weekday_days(rule, 53);
  } else {
    days = at_least_one(months) * at_least_one(month_days);
  }
  if (const std::uint64_t positions = distinct_of(rule.by_set_pos, ICAL_BY_SETPOS_SIZE))
    days = std::min(days, positions);
  return days;
}

// The rule as libical's expansion hands it to its iterator: a UTC UNTIL moved into the
// observance's wall time by its TZOFFSETFROM (`before`).
icalrecurrencetype as_expanded(icalrecurrencetype rule, int before) {
  if (!icaltime_is_null_time(rule.until) && icaltime_is_utc(rule.until)) {
    icaltime_adjust(&rule.until, 0, 0, 0, before);
    rule.until.zone = nullptr;
  }
  return rule;
}

// A walk of rules whose times libical's iterator gives as it walks them (as_expanded), from DTSTART
// to the end of the last year worked out, DTSTART itself apart, within the times left of its room:
// a time past them ends it. A walk whose times stop rising (a time at or before the one before it)
// has gone astray, and libical's next walk of the same rule goes another way
// (BYWEEKNO=-36,45 from April 2017: 20,000 times on one walk, three million on another, in one
// process): it ends there, as one that no count bounds. So each step of a rule gives a time but
// the one that gives DTSTART (skipped once), the one that finds the end and the one that finds it
// astray: the room bounds the steps too.
void walk_rule(ZoneCost::Walk& walk, const icalrecurrencetype& rule, const icaltimetype& dtstart) {
  icalrecur_iterator* it = icalrecur_iterator_new(rule, dtstart);
  if (!it) return;
  icaltimetype last = icaltime_null_time();
  bool started = false;  // DTSTART given
  for (std::uint64_t times = 0;;) {
    ++walk.steps;
    const icaltimetype at = icalrecur_iterator_next(it);
    if (!started && icaltime_compare(dtstart, at) == 0) {
      started = true;
      continue;
    }
    if (at.year > kLastYearWorkedOut || icaltime_is_null_time(at)) break;
    if (times > 0 && icaltime_compare(at, last) <= 0) {
      walk.end = ZoneCost::Walk::End::Astray;
      break;
    }
    if (walk.times == walk.room) {
      walk.end = ZoneCost::Walk::End::Cut;
      break;
    }
    last = at;
    ++times;
    ++walk.times;
  }
  icalrecur_iterator_free(it);
}

// The most times libical's iterator gives for an observance's rule (as_expanded) from its
// DTSTART (the observance's last) to its UNTIL or the end of the last year worked out, DTSTART
// itself apart, at most its COUNT: the periods it visits (a year's more for a yearly rule, which
// may give a day of one year as it expands the next) times the most days a period can hold times
// its times of a day. libical reckons dates as ICU's Gregorian calendar does, Julian before 15
// October 1582: a date of the first centuries names a day up to two days earlier than the
// proleptic Gregorian date of the same name, two more days for a daily rule.
std::uint64_t most_times(const icalrecurrencetype& rule, const icaltimetype& dtstart) {
  using namespace std::chrono;
  if (rule.freq == ICAL_NO_RECURRENCE) return 0;
  // A DTSTART that is no date gives libical no iterator.
  const year_month_day first{year{dtstart.year}, month{unsigned(dtstart.month)}, day{unsigned(dtstart.day)}};
  if (!first.ok()) return 0;
  year_month_day last{year{kLastYearWorkedOut}, December, day{31}};
  if (!icaltime_is_null_time(rule.until)) {
    const year_month_day until{year{rule.until.year}, month{unsigned(rule.until.month)}, day{unsigned(rule.until.day)}};
    if (until.ok()) last = std::min(last, until);
  }
  if (last < first) return 0;
  if (rule.freq == ICAL_MONTHLY_RECURRENCE || rule.freq == ICAL_YEARLY_RECURRENCE) {
    if (const auto periods = period_rule(rule, wall_of(dtstart)); periods && reach(*periods) != Reach::Some) return 0;
  }
  const std::uint64_t interval = std::max<std::uint64_t>(rule.interval, 1);
  const auto span = std::uint64_t((sys_days{last} - sys_days{first}).count());
  const auto years = std::uint64_t(int(last.year()) - int(first.year()));
  std::uint64_t periods = 0, days = 1;
  switch (rule.freq) {
    case ICAL_DAILY_RECURRENCE:
      periods = span / interval + 3;
      break;
    case ICAL_WEEKLY_RECURRENCE:
      periods = span / (7 * interval) + 2;
      days = std::max<std::uint64_t>(values_of(rule.by_day, ICAL_BY_DAY_SIZE), 1);  // (BYSETPOS passed over)
      break;
    case ICAL_MONTHLY_RECURRENCE:
      periods = (years * 12 + unsigned(last.month()) - unsigned(first.month())) / interval + 1;
      // Months outside BYMONTH give nothing (but DTSTART's own, where the walk begins).
      if (const std::uint64_t by_month = values_of(rule.by_month, ICAL_BY_MONTH_SIZE))
        periods = std::min(periods, by_month * (years + 1) + 1);
      days = most_days_a_period(rule);
      break;
    case ICAL_YEARLY_RECURRENCE:
      periods = (years + 1) / interval + 1;
      days = most_days_a_period(rule);
      break;
    default:
      return std::numeric_limits<std::uint64_t>::max();  // finer than daily: refused before
  }
  const std::uint64_t a_day = std::max<std::uint64_t>(values_of(rule.by_hour, ICAL_BY_HOUR_SIZE), 1) *
                              std::max<std::uint64_t>(values_of(rule.by_minute, ICAL_BY_MINUTE_SIZE), 1) *
                              std::max<std::uint64_t>(values_of(rule.by_second, ICAL_BY_SECOND_SIZE), 1);
  std::uint64_t all = times(times(periods, days), a_day);
  if (rule.count > 0) all = std::min<std::uint64_t>(all, std::uint64_t(rule.count));
  return all;
}

// The cost of a VTIMEZONE (ZoneCost), in one pass over each observance's properties (an
// observance may hold hundreds of thousands of RDATEs), then the walk of its walked rules, when it
// is readable and its other changes leave room in `left` (walk_room; none begun without room).
ZoneCost cost_of(icalcomponent* zone, std::uint64_t left, std::uint64_t steps_left) {
  ZoneCost cost;
  std::optional<int> least, most;
  std::vector<std::pair<icalrecurrencetype, icaltimetype>> walked;  // each rule, its DTSTART
  for (icalcomponent* o = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); o;
       o = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    const icalcomponent_kind kind = icalcomponent_isa(o);
    if (kind != ICAL_XSTANDARD_COMPONENT && kind != ICAL_XDAYLIGHT_COMPONENT) continue;  // libical's way
    // What libical reads of it: the last of each (it reads them all in turn).
    icalproperty* dtstart = nullptr;
    std::optional<int> to, from;
    std::uint64_t rdates = 0;
    std::vector<icalproperty*> rules;
    for (icalproperty* p = icalcomponent_get_first_property(o, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(o, ICAL_ANY_PROPERTY)) {
      switch (icalproperty_isa(p)) {
        case ICAL_DTSTART_PROPERTY:
          dtstart = p;
          break;
        case ICAL_TZOFFSETTO_PROPERTY:
          to = icalproperty_get_tzoffsetto(p);
          break;
        case ICAL_TZOFFSETFROM_PROPERTY:
          from = icalproperty_get_tzoffsetfrom(p);
          break;
        case ICAL_RDATE_PROPERTY:
          ++rdates;
          break;
        case ICAL_RRULE_PROPERTY:
          rules.push_back(p);
          break;
        default:
          break;
      }
    }
    if (!dtstart || !to) continue;  // libical passes over it
    const int before = from.value_or(*to);  // without TZOFFSETFROM, libical takes TZOFFSETTO
    for (const int offset : {*to, before}) {
      if (offset < -kWidestOffset || offset > kWidestOffset) cost.readable = false;
      least = std::min(least.value_or(offset), offset);
      most = std::max(most.value_or(offset), offset);
    }
    const icaltimetype start = icalproperty_get_dtstart(dtstart);
    cost.changes = plus(cost.changes, plus(rdates, std::max<std::uint64_t>(rules.size(), 1)));
    for (icalproperty* p : rules) {
      const icalrecurrencetype rule = as_expanded(icalproperty_get_rrule(p), before);
      if (rule.freq < ICAL_DAILY_RECURRENCE) cost.readable = false;
      if (!cost.readable) continue;
      // libical walks BYWEEKNO's weeks without BYDAY astray (back across years, past UNTIL), and a
      // calendar other than the Gregorian (RSCALE) by ICU's reckoning: those rules are walked as
      // libical walks them.
      if ((values_of(rule.by_week_no, ICAL_BY_WEEKNO_SIZE) > 0 && values_of(rule.by_day, ICAL_BY_DAY_SIZE) == 0) ||
          (rule.rscale && *rule.rscale))
        walked.emplace_back(rule, start);
      else
        cost.changes = plus(cost.changes, most_times(rule, start));
    }
  }
  cost.spread = seconds{most.value_or(0) - least.value_or(0)};
  cost.walks = !walked.empty();
  if (cost.walks && cost.readable && cost.changes <= left) {
    ZoneCost::Walk& walk = cost.walk.emplace();
    walk.room = walk_room(cost, left, steps_left);
    if (walk.room == 0) walk.end = ZoneCost::Walk::End::Cut;
    for (const auto& [rule, start] : walked) {
      if (walk.end != ZoneCost::Walk::End::Done) break;
      walk_rule(walk, rule, start);
    }
  }
  return cost;
}

// Spares libical a search as it works out a zone's observances. A monthly or yearly rule that
// never gives a day (ics_cycle.hpp) changes the zone at its observance's DTSTART alone, which
// libical adds before each rule's times; but to make the rule's iterator libical first searches,
// to the year 20000, for a period that holds a day: most of a second for each such rule. Such a
// rule is written as one that gives DTSTART alone (COUNT=1), whose times libical skips the same
// way: the changes it lists stay the same, made at once.
void spare_searches(icalcomponent* zone) {
  for (icalcomponent* o = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); o;
       o = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    icalproperty* dtstart = nullptr;  // the last, which libical reads
    for (icalproperty* p = icalcomponent_get_first_property(o, ICAL_DTSTART_PROPERTY); p;
         p = icalcomponent_get_next_property(o, ICAL_DTSTART_PROPERTY))
      dtstart = p;
    if (!dtstart || !icalproperty_get_value(dtstart)) continue;
    const icaltimetype t = icalproperty_get_dtstart(dtstart);
    using namespace std::chrono;
    if (!year_month_day{year{t.year}, month{unsigned(t.month)}, day{unsigned(t.day)}}.ok()) continue;
    const Wall start = wall_of(t);  // of any year: zones are written from 1601
    for (icalproperty* p = icalcomponent_get_first_property(o, ICAL_RRULE_PROPERTY); p;
         p = icalcomponent_get_next_property(o, ICAL_RRULE_PROPERTY)) {
      if (!icalproperty_get_value(p)) continue;
      const auto periods = period_rule(icalproperty_get_rrule(p), start);
      if (!periods || reach(*periods) == Reach::Some) continue;
      icalrecurrencetype once;
      icalrecurrencetype_clear(&once);
      once.freq = ICAL_YEARLY_RECURRENCE;
      once.count = 1;
      icalproperty_set_rrule(p, once);
    }
  }
}

}  // namespace

namespace internal {

OwnZones::Own* OwnZones::find(const std::string& tzid) {
  auto found = found_.find(tzid);
  if (found == found_.end()) {
    std::optional<Own> own;
    if (icaltimezone* zone = icalcomponent_get_timezone(calendar_, tzid.c_str())) {
      if (!places_) {
        places_.emplace();
        std::size_t place = 0;
        for (icalcomponent* z = icalcomponent_get_first_component(calendar_, ICAL_VTIMEZONE_COMPONENT); z;
             z = icalcomponent_get_next_component(calendar_, ICAL_VTIMEZONE_COMPONENT), ++place)
          places_->emplace(z, place);
      }
      icalcomponent* component = icaltimezone_get_component(zone);
      if (const auto place = places_->find(component); place != places_->end())
        own = Own{zone, component, place->second, std::nullopt};
    }
    found = found_.emplace(tzid, std::move(own)).first;
  }
  return found->second ? &*found->second : nullptr;
}

std::uint64_t walk_room(const ZoneCost& cost, std::uint64_t left, std::uint64_t steps_left) {
  return cost.changes > left ? 0 : std::min(left - cost.changes, steps_left);
}

ZoneCharge charge(const ZoneCost& cost, std::uint64_t left, std::uint64_t steps_left) {
  if (!cost.readable || cost.changes > left) return {};  // refused, or past the budget
  if (!cost.walks) return {true, cost.changes, 0};
  const ZoneCost::Walk& walk = *cost.walk;  // made with at least this room when the room ended it
  const std::uint64_t room = walk_room(cost, left, steps_left);
  if (walk.end == ZoneCost::Walk::End::Cut || walk.times > room || room == 0) return {false, 0, room};
  // (A walk's steps pass its times by the steps that find a rule's start and end.)
  const std::uint64_t steps = std::min(walk.steps, steps_left);
  if (walk.end == ZoneCost::Walk::End::Astray) return {false, 0, steps};
  return {true, cost.changes + walk.times, steps};
}

const ZoneCost& OwnZones::cost(Own& own, std::uint64_t left, std::uint64_t steps_left) {
  const auto walk_again = [&](const ZoneCost& cost) {
    if (!cost.walks || !cost.readable || cost.changes > left) return false;
    return !cost.walk ||
           (cost.walk->end == ZoneCost::Walk::End::Cut && walk_room(cost, left, steps_left) > cost.walk->room);
  };
  if (!own.cost || walk_again(*own.cost)) own.cost = cost_of(own.component, left, steps_left);
  return *own.cost;
}

std::optional<IcsZone> FeedZones::own_zone(OwnZones::Own& own) {
  const ZoneCost& cost = own_.cost(own, changes_left_, steps_left_);
  const ZoneCharge charged = charge(cost, changes_left_, steps_left_);
  changes_left_ -= charged.spent;
  steps_left_ -= charged.steps;
  if (!charged.fits) return std::nullopt;  // refused, or past the budget
  spare_searches(own.component);
  // Its changes to the end of the range, now: a conversion works them out up to its year.
  icaltimetype last = ical_wall(Wall{std::chrono::local_days{kLastDay}}, false);
  icaltime_as_timet_with_zone(last, own.zone);
  return IcsZone{IcsZone::Kind::Feed, std::nullopt, own.zone, cost.spread};
}

}  // namespace internal

}  // namespace nimbrel::calendar::ics
