// The times of a feed (ics_internal.hpp): the zones its TZIDs name (the database's, UTC, Windows
// names, its own VTIMEZONEs (ics_own_zones.cpp), each looked up once a feed), the instants of its
// DATE and DATE-TIME values, and the lengths of its events.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <format>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <libical/ical.h>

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
  OwnZones::Own* own = own_.find(tzid);
  if (!own || watch_.zones_left_out.contains(own->place)) return std::nullopt;
  const FeedEvent zone{FeedEvent::Kind::Zone, own->place, tzid};
  if (watch_.aside) watch_.aside(&zone);
  auto found = own_zone(*own);
  if (watch_.aside) watch_.aside(nullptr);
  return found;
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
