// The times of a feed (ics_internal.hpp): the zones its TZIDs name (the database's, UTC, Windows
// names, its own VTIMEZONEs, each looked up once a feed), the instants of its DATE and DATE-TIME
// values, and the lengths of its events.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <format>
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

// The most changes a feed's own zone may make in a year. libical expands a zone's observances
// from their DTSTART to the year of every conversion and keeps each change: a zone of many
// changes a year costs seconds and megabytes for an event centuries ahead.
constexpr std::uint64_t kMostZoneChanges = 52;

// The last year a feed's own zone is worked out to: the represented range's last, and the five
// years libical expands past the year a conversion asks for.
constexpr int kLastYearWorkedOut = int(kLastDay.year()) + 5;

// The most changes an observance rule can make in a year, as libical expands it (ics_cycle.hpp
// says which days the parts of a monthly or yearly rule give): a daily rule 366 days, a weekly one
// 53 for each of its weekdays; a monthly or yearly one, in each month it visits (each of BYMONTH,
// or all 12 for a monthly rule; a yearly rule without BYMONTH counts its year as one period), a day
// for each BYMONTHDAY value (BYDAY then keeps some of them), else one for each BYDAY weekday with an
// ordinal and every such weekday (5 a month, 53 a year) for one without, else DTSTART's day; each
// BYYEARDAY value and each BYWEEKNO week (its BYDAY weekdays, or 7) on top. Each day counts once for
// every BYHOUR, BYMINUTE and BYSECOND value. A rule finer than daily, and a count above
// kMostZoneChanges, give kMostZoneChanges + 1.
std::uint64_t changes_a_year(const icalrecurrencetype& rule) {
  const auto size = [](const short* values, std::size_t most) {
    std::uint64_t n = 0;
    while (n < most && values[n] != ICAL_RECURRENCE_ARRAY_MAX) ++n;
    return n;
  };
  const auto at_least_one = [](std::uint64_t n) { return std::max<std::uint64_t>(n, 1); };
  const auto freq = rule.freq;
  if (freq == ICAL_NO_RECURRENCE) return 0;  // libical expands nothing of it
  if (freq < ICAL_DAILY_RECURRENCE) return kMostZoneChanges + 1;
  const std::uint64_t weekdays = size(rule.by_day, ICAL_BY_DAY_SIZE);
  std::uint64_t days = 0;
  if (freq == ICAL_DAILY_RECURRENCE) {
    days = 366;
  } else if (freq == ICAL_WEEKLY_RECURRENCE) {
    days = 53 * at_least_one(weekdays);
  } else {
    const bool yearly = freq == ICAL_YEARLY_RECURRENCE;
    const std::uint64_t months = std::min<std::uint64_t>(size(rule.by_month, ICAL_BY_MONTH_SIZE), 12);
    const std::uint64_t periods = yearly ? at_least_one(months) : months ? months : 12;
    const std::uint64_t every = yearly && months == 0 ? 53 : 5;  // of one weekday in a period
    std::uint64_t in_period = size(rule.by_month_day, ICAL_BY_MONTHDAY_SIZE);
    if (in_period == 0)
      for (std::uint64_t i = 0; i < weekdays; ++i)
        in_period += icalrecurrencetype_day_position(rule.by_day[i]) == 0 ? every : 1;
    days = periods * at_least_one(in_period) + size(rule.by_year_day, ICAL_BY_YEARDAY_SIZE) +
           size(rule.by_week_no, ICAL_BY_WEEKNO_SIZE) * (weekdays ? weekdays : 7);
  }
  const std::uint64_t times = at_least_one(size(rule.by_hour, ICAL_BY_HOUR_SIZE)) *
                              at_least_one(size(rule.by_minute, ICAL_BY_MINUTE_SIZE)) *
                              at_least_one(size(rule.by_second, ICAL_BY_SECOND_SIZE));
  return std::min(std::min<std::uint64_t>(days, 366) * times, kMostZoneChanges + 1);
}

// What working out one VTIMEZONE costs libical (icaltimezone_expand_vtimezone), counted before it
// is done, and the offsets its observances name.
struct ZoneWork {
  // The changes worked out: an observance's DTSTART, once for each of its RRULEs (libical adds it
  // before each rule's times) or once without one; each RDATE value (libical gives each value a
  // property of its own); and each time of each RRULE from the year of its earliest DTSTART
  // (libical reads the last one) to its UNTIL's or to kLastYearWorkedOut, at most its COUNT. An
  // upper bound: a year's times are counted as the most its rule can make.
  std::uint64_t changes = 0;
  // The most changes its observances' rules together can make in a year.
  std::uint64_t a_year = 0;
  std::optional<seconds> least, most;
};

ZoneWork work_of(icalcomponent* zone) {
  ZoneWork work;
  const auto offset = [&](seconds s) {
    work.least = std::min(work.least.value_or(s), s);
    work.most = std::max(work.most.value_or(s), s);
  };
  for (icalcomponent* o = icalcomponent_get_first_component(zone, ICAL_ANY_COMPONENT); o;
       o = icalcomponent_get_next_component(zone, ICAL_ANY_COMPONENT)) {
    std::uint64_t rule_properties = 0;
    // One pass over its properties, by libical's kind (which matches names ignoring case): an
    // observance may hold hundreds of thousands of RDATEs.
    std::optional<int> first_year;  // of its DTSTARTs, the earliest
    std::vector<std::string> rules;
    for (icalproperty* p = icalcomponent_get_first_property(o, ICAL_ANY_PROPERTY); p;
         p = icalcomponent_get_next_property(o, ICAL_ANY_PROPERTY)) {
      switch (icalproperty_isa(p)) {
        case ICAL_RDATE_PROPERTY:
          ++work.changes;
          break;
        case ICAL_DTSTART_PROPERTY: {
          const int year = icalproperty_get_value(p) ? icalproperty_get_dtstart(p).year : 0;
          first_year = std::min(first_year.value_or(year), year);
          break;
        }
        case ICAL_RRULE_PROPERTY:
          ++rule_properties;
          if (auto v = value_of(p)) rules.push_back(std::move(*v));
          break;
        case ICAL_TZOFFSETFROM_PROPERTY:
          if (icalproperty_get_value(p)) offset(seconds{icalproperty_get_tzoffsetfrom(p)});
          break;
        case ICAL_TZOFFSETTO_PROPERTY:
          if (icalproperty_get_value(p)) offset(seconds{icalproperty_get_tzoffsetto(p)});
          break;
        default:
          break;
      }
    }
    work.changes += std::max<std::uint64_t>(rule_properties, 1);  // its DTSTART, once for each rule
    // (Without a DTSTART libical works nothing out; counted from the range's first year anyway.)
    const int from = std::min(first_year.value_or(int(kFirstDay.year())), kLastYearWorkedOut);
    for (const std::string& text : rules) {
      const Rule rule(text);
      const std::uint64_t a_year = changes_a_year(rule.value);
      work.a_year += a_year;
      int to = kLastYearWorkedOut;
      if (!icaltime_is_null_time(rule.value.until)) to = std::clamp(rule.value.until.year, from - 1, to);
      std::uint64_t times = a_year * static_cast<std::uint64_t>(std::max(to - from + 1, 0));
      if (rule.value.count > 0) times = std::min<std::uint64_t>(times, static_cast<std::uint64_t>(rule.value.count));
      work.changes += times;
    }
  }
  return work;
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

std::optional<IcsZone> FeedZones::look_up(const std::string& tzid) {
  if (auto zone = database_zone(tzid)) return IcsZone{IcsZone::Kind::Named, zone, nullptr};
  if (tzid == "UTC" || tzid == "GMT") return IcsZone{IcsZone::Kind::Utc, std::nullopt, nullptr};
  for (const auto& w : kWindowsZones)
    if (w.windows == tzid)
      if (auto zone = database_zone(w.iana)) return IcsZone{IcsZone::Kind::Named, zone, nullptr};
  if (!own_) {
    own_.emplace();
    std::size_t place = 0;
    for (icalcomponent* z = icalcomponent_get_first_component(calendar_, ICAL_VTIMEZONE_COMPONENT); z;
         z = icalcomponent_get_next_component(calendar_, ICAL_VTIMEZONE_COMPONENT), ++place)
      if (auto id = first_value(z, "TZID")) own_->emplace(std::move(*id), Own{z, place});
  }
  const auto first = own_->lower_bound(tzid);  // the first of that TZID (a multimap keeps their order)
  if (first == own_->end() || first->first != tzid || watch_.zones_left_out.contains(first->second.place))
    return std::nullopt;
  const FeedEvent zone{FeedEvent::Kind::Zone, first->second.place, tzid};
  if (watch_.aside) watch_.aside(&zone);
  auto found = own_zone(tzid);
  if (watch_.aside) watch_.aside(nullptr);
  return found;
}

std::optional<IcsZone> FeedZones::own_zone(const std::string& tzid) {
  // What working it out takes (every VTIMEZONE of that TZID counted), and how far apart its
  // offsets lie; one whose rules can change it too often a year is refused whatever its bounds.
  std::uint64_t changes = 0;
  std::optional<seconds> least, most;
  const auto [from, to] = own_->equal_range(tzid);
  for (auto z = from; z != to; ++z) {
    const ZoneWork work = work_of(z->second.component);
    if (work.a_year > kMostZoneChanges) return std::nullopt;
    changes += work.changes;
    if (work.least) least = std::min(least.value_or(*work.least), *work.least);
    if (work.most) most = std::max(most.value_or(*work.most), *work.most);
  }
  if (changes > changes_left_) return std::nullopt;  // past the feed's budget: left out
  changes_left_ -= changes;
  for (auto z = from; z != to; ++z) spare_searches(z->second.component);
  icaltimezone* own = icalcomponent_get_timezone(calendar_, tzid.c_str());
  if (!own) return std::nullopt;
  // Its changes to the end of the range, now: a conversion works them out up to its year.
  icaltimetype last = ical_wall(Wall{std::chrono::local_days{kLastDay}}, false);
  icaltime_as_timet_with_zone(last, own);
  return IcsZone{IcsZone::Kind::Feed, std::nullopt, own, most.value_or(seconds{0}) - least.value_or(seconds{0})};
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
