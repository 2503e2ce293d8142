// The times of a feed (ics_internal.hpp): the zones its TZIDs name (the database's, UTC, Windows
// names, its own VTIMEZONEs, each looked up once a feed), the instants of its DATE and DATE-TIME
// values, and the lengths of its events.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <format>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

#include "calendar/ics_cycle.hpp"
#include "calendar/ics_internal.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"

namespace nimbrel::calendar::ics {

namespace {

using namespace internal;

// ---- Zones and times ------------------------------------------------------------------------

struct WindowsZone {
  std::string_view windows;
  const char* iana;
};
constexpr WindowsZone kWindowsZones[] = {
    {"GMT Standard Time", "Europe/London"},
    {"FLE Standard Time", "Europe/Kyiv"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"India Standard Time", "Asia/Kolkata"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"Eastern Standard Time", "America/New_York"},
    {"Central Standard Time", "America/Chicago"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Mountain Standard Time", "America/Denver"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
};

std::optional<Zone> database_zone(const std::string& name) {
  try {
    return Zone(std::chrono::locate_zone(name));
  } catch (const std::runtime_error&) {
    return std::nullopt;
  }
}

// The instant a zone's clocks show a wall-clock time: the earlier of two in a repeated hour; in a
// skipped hour the time is read with the offset before the change, so it moves forward by the
// gap's length (02:30 becomes 03:30, RFC 5545 3.3.5).
SysNanos shifted_instant(const Zone& zone, Wall wall) {
  const std::chrono::local_time<Nanos> local{wall.time_since_epoch()};
  const SysNanos utc = zone.to_utc(local);
  if (utc + zone.offset_at(utc) == SysNanos{local.time_since_epoch()}) return utc;
  return SysNanos{local.time_since_epoch()} - zone.offset_at(utc - Nanos{1});
}

// Whether a wall time's date is inside the range the program represents.
bool wall_in_range(Wall wall) {
  return in_range(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(wall)});
}

bool all_digits(std::string_view s) { return std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }); }
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

std::optional<Wall> parse_wall(std::string_view v, bool with_time) {
  if (v.size() != (with_time ? 15u : 8u) || !all_digits(v.substr(0, 8))) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{number(v.substr(0, 4))},
                                        std::chrono::month{unsigned(number(v.substr(4, 2)))},
                                        std::chrono::day{unsigned(number(v.substr(6, 2)))}};
  if (!in_range(ymd)) return std::nullopt;
  Wall wall{std::chrono::local_days{ymd}};
  if (!with_time) return wall;
  if (v[8] != 'T' || !all_digits(v.substr(9))) return std::nullopt;
  int h = number(v.substr(9, 2)), m = number(v.substr(11, 2)), s = number(v.substr(13, 2));
  if (h > 23 || m > 59 || s > 59) return std::nullopt;
  return wall + std::chrono::hours{h} + std::chrono::minutes{m} + seconds{s};
}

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

// The times libical's iterator gives for a rule (as_expanded) from DTSTART to the end of the
// last year worked out, DTSTART itself apart, walked as libical walks it: more than `most` once
// they are more. A walk whose times stop rising (a time at or before the one before it) has gone
// astray, and libical's next walk of the same rule goes another way (BYWEEKNO=-36,45 from April
// 2017: 20,000 times on one walk, three million on another, in one process): counted as more
// than `most`, whatever it gave so far.
std::uint64_t walked_times(const icalrecurrencetype& rule, const icaltimetype& dtstart, std::uint64_t most) {
  icalrecur_iterator* walk = icalrecur_iterator_new(rule, dtstart);
  if (!walk) return 0;
  std::uint64_t times = 0, steps = 0;
  bool astray = false;
  icaltimetype last = icaltime_null_time();
  while (times <= most && ++steps <= most + 2) {
    const icaltimetype at = icalrecur_iterator_next(walk);
    if (icaltime_compare(dtstart, at) == 0) continue;
    if (at.year > kLastYearWorkedOut || icaltime_is_null_time(at)) break;
    if (times > 0 && icaltime_compare(at, last) <= 0) {
      astray = true;
      break;
    }
    last = at;
    ++times;
  }
  icalrecur_iterator_free(walk);
  return astray || steps > most + 2 ? most + 1 : times;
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

// The cost of a VTIMEZONE (ZoneCost), in one pass over each observance's properties: an
// observance may hold hundreds of thousands of RDATEs.
ZoneCost cost_of(icalcomponent* zone) {
  ZoneCost cost;
  std::optional<int> least, most;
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
      // calendar other than the Gregorian (RSCALE) by ICU's reckoning: those rules are walked here
      // as libical walks them.
      if ((values_of(rule.by_week_no, ICAL_BY_WEEKNO_SIZE) > 0 && values_of(rule.by_day, ICAL_BY_DAY_SIZE) == 0) ||
          (rule.rscale && *rule.rscale)) {
        const std::uint64_t walked = walked_times(rule, start, kMostOwnZoneChanges);
        cost.changes = plus(cost.changes, walked > kMostOwnZoneChanges ? std::numeric_limits<std::uint64_t>::max()
                                                                        : walked);
      } else {
        cost.changes = plus(cost.changes, most_times(rule, start));
      }
    }
  }
  cost.spread = seconds{most.value_or(0) - least.value_or(0)};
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

icaltimetype ical_wall(Wall wall, bool is_date) {
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{wall - day};
  icaltimetype t = icaltime_null_time();
  t.year = int(ymd.year());
  t.month = int(unsigned(ymd.month()));
  t.day = int(unsigned(ymd.day()));
  t.hour = int(hms.hours().count());
  t.minute = int(hms.minutes().count());
  t.second = int(hms.seconds().count());
  t.is_date = is_date ? 1 : 0;
  return t;
}

Wall wall_of(const icaltimetype& t) {
  using namespace std::chrono;
  const auto day = local_days{year{t.year} / month{unsigned(t.month)} / std::chrono::day{unsigned(t.day)}};
  return Wall{day} + hours{t.hour} + minutes{t.minute} + seconds{t.second};
}

SysNanos instant_of(const IcsZone& zone, Wall wall) {
  switch (zone.kind) {
    case IcsZone::Kind::Utc:
      return SysNanos{wall.time_since_epoch()};
    case IcsZone::Kind::Local:
      return shifted_instant(local_zone(), wall);
    case IcsZone::Kind::Named:
      return shifted_instant(*zone.named, wall);
    case IcsZone::Kind::Feed: {
      icaltimetype t = ical_wall(wall, false);
      return SysNanos{seconds{icaltime_as_timet_with_zone(t, zone.feed)}};
    }
  }
  return SysNanos{wall.time_since_epoch()};
}

LocalTime in_zone(const IcsZone& zone, SysNanos utc) {
  switch (zone.kind) {
    case IcsZone::Kind::Utc:
      return LocalTime{utc, seconds{0}};
    case IcsZone::Kind::Local:
      return LocalTime::from_utc(utc);
    case IcsZone::Kind::Named:
      return LocalTime::from_utc(utc, *zone.named);
    case IcsZone::Kind::Feed: {
      const auto secs = std::chrono::floor<seconds>(utc);
      icaltimetype t = icaltime_from_timet_with_zone(secs.time_since_epoch().count(), 0, zone.feed);
      const auto offset = wall_of(t).time_since_epoch() - secs.time_since_epoch();
      return LocalTime{utc, std::chrono::duration_cast<seconds>(offset)};
    }
  }
  return LocalTime::from_utc(utc);
}

std::optional<Wall> ranged_wall(const icaltimetype& t) {
  if (t.year < int(kFirstDay.year()) || t.year > int(kLastDay.year())) return std::nullopt;
  const Wall wall = wall_of(t);
  if (!in_range(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(wall)})) return std::nullopt;
  return wall;
}

Wall wall_in(const IcsZone& zone, SysNanos utc) { return std::chrono::floor<seconds>(in_zone(zone, utc).local()); }

SysNanos date_start(Wall wall) {
  auto bounds = day_bounds(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(wall)});
  return bounds ? bounds->first.utc : kLastInstant;
}

// The sum is made in seconds: the length alone may not fit in nanoseconds.
SysNanos later(SysNanos t, std::int64_t secs) {
  const auto whole = std::chrono::floor<seconds>(t);
  const std::int64_t room = (std::chrono::floor<seconds>(kLastInstant) - whole).count();
  return secs >= room ? kLastInstant : SysNanos{whole + seconds{secs}} + (t - whole);
}
SysNanos earlier(SysNanos t, std::int64_t secs) {
  const auto whole = std::chrono::floor<seconds>(t);
  const std::int64_t room = (whole - std::chrono::ceil<seconds>(kFirstInstant)).count();
  return secs >= room ? kFirstInstant : SysNanos{whole - seconds{secs}} + (t - whole);
}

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

const ZoneCost& OwnZones::cost(Own& own) {
  if (!own.cost) own.cost = cost_of(own.component);
  return *own.cost;
}

std::optional<IcsZone> FeedZones::look_up(const std::string& tzid) {
  if (auto zone = database_zone(tzid)) return IcsZone{IcsZone::Kind::Named, zone, nullptr};
  if (tzid == "UTC" || tzid == "GMT") return IcsZone{IcsZone::Kind::Utc, std::nullopt, nullptr};
  for (const auto& w : kWindowsZones)
    if (w.windows == tzid)
      if (auto zone = database_zone(w.iana)) return IcsZone{IcsZone::Kind::Named, zone, nullptr};
  OwnZones::Own* own = own_.find(tzid);
  if (!own || watch_.zones_left_out.contains(own->place)) return std::nullopt;
  const FeedEvent zone{FeedEvent::Kind::Zone, own->place, tzid};
  if (watch_.aside) watch_.aside(&zone);
  auto found = own_zone(*own);
  if (watch_.aside) watch_.aside(nullptr);
  return found;
}

std::optional<IcsZone> FeedZones::own_zone(OwnZones::Own& own) {
  const ZoneCost& cost = own_.cost(own);
  if (!cost.readable || cost.changes > changes_left_) return std::nullopt;  // refused, or past the budget
  changes_left_ -= cost.changes;
  spare_searches(own.component);
  // Its changes to the end of the range, now: a conversion works them out up to its year.
  icaltimetype last = ical_wall(Wall{std::chrono::local_days{kLastDay}}, false);
  icaltime_as_timet_with_zone(last, own.zone);
  return IcsZone{IcsZone::Kind::Feed, std::nullopt, own.zone, cost.spread};
}

Result<IcsTime> parse_dt_value(FeedZones& zones, icalproperty* p, std::string_view value) {
  bool is_date = value.size() == 8 && all_digits(value);
  if (icalparameter* v = icalproperty_get_first_parameter(p, ICAL_VALUE_PARAMETER))
    is_date = is_date || icalparameter_get_value(v) == ICAL_VALUE_DATE;
  if (is_date) {
    auto wall = parse_wall(value, false);
    if (!wall) return fail(std::format("parse ICS date {}", value));
    // The date's first instant, as every calendar day is counted.
    auto bounds = NIMBREL_TRY(day_bounds(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*wall)}));
    return IcsTime{bounds.first, IcsZone{}, true, *wall};
  }
  if (!value.empty() && value.back() == 'Z') {
    auto wall = parse_wall(value.substr(0, value.size() - 1), true);
    if (!wall) return fail(std::format("parse ICS UTC time {}", value));
    return IcsTime{LocalTime::from_utc(SysNanos{wall->time_since_epoch()}), IcsZone{IcsZone::Kind::Utc, {}, nullptr},
                   false, *wall};
  }
  auto wall = parse_wall(value, true);
  if (!wall) return fail(std::format("parse ICS time {}", value));
  std::string tzid;
  if (icalparameter* t = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
    if (const char* id = icalparameter_get_tzid(t)) tzid = id;
  IcsZone zone;
  if (!tzid.empty()) {
    if (const auto& named = zones.of(tzid))
      zone = *named;
    else
      ics_logger()->warn("unknown ICS TZID {}; treating {} as local time", tzid, value);
  }
  return IcsTime{LocalTime::from_utc(instant_of(zone, *wall)), zone, false, *wall};
}

Result<IcsTime> parse_first_dt(FeedZones& zones, icalcomponent* c, std::string_view name) {
  icalproperty* p = first(c, name);
  auto value = value_of(p);
  if (!value) return fail(std::format("no {} value", name));
  return parse_dt_value(zones, p, *value);
}

}  // namespace internal

// ---- Lengths --------------------------------------------------------------------------------

namespace {

// More days than the represented range holds.
constexpr std::int64_t kDaysBeyondRange = 300'000;

}  // namespace

namespace internal {

Length length_of(const icaldurationtype& d) {
  if (d.is_neg) return {};  // an end before the start: no length
  return Length{std::min<std::int64_t>(std::int64_t{d.weeks} * 7 + d.days, kDaysBeyondRange),
                std::int64_t{d.hours} * 3600 + std::int64_t{d.minutes} * 60 + d.seconds};
}

std::int64_t longest(const Length& length) { return length.days * 90'000 + length.seconds; }

SysNanos end_of(const IcsZone& zone, bool is_date, SysNanos start, const Length& length) {
  SysNanos at = start;
  if (length.days > 0) {
    const Wall wall = wall_in(zone, start);
    const Wall moved = wall + std::chrono::days{std::min(length.days, kDaysBeyondRange)};
    if (!wall_in_range(moved)) return kLastInstant;
    at = is_date ? date_start(moved) : instant_of(zone, moved);
  }
  return later(at, length.seconds);
}

Length length_of(FeedZones& zones, icalcomponent* c, const IcsTime& start) {
  if (auto end = parse_first_dt(zones, c, "DTEND")) {
    if (start.is_date && end->is_date) {
      const auto days = (std::chrono::floor<std::chrono::days>(end->wall) -
                         std::chrono::floor<std::chrono::days>(start.wall)).count();
      return Length{std::max<std::int64_t>(days, 0), 0};
    }
    const auto secs = (std::chrono::floor<seconds>(end->at.utc) - std::chrono::floor<seconds>(start.at.utc)).count();
    return Length{0, std::max<std::int64_t>(secs, 0)};
  }
  if (icalproperty* d = first(c, "DURATION"); d && icalproperty_get_value(d)) {
    icaldurationtype duration = icalproperty_get_duration(d);
    if (!icaldurationtype_is_bad_duration(duration)) return length_of(duration);
  }
  return start.is_date ? Length{1, 0} : Length{};
}

}  // namespace internal

}  // namespace nimbrel::calendar::ics
