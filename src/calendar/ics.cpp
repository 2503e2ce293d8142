#include "calendar/ics.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <format>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <unordered_map>

#include <time.h>

#include <libical/ical.h>

#include "calendar/classify.hpp"
#include "calendar/ics_cycle.hpp"
#include "calendar/ics_text.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"

namespace nimbrel::calendar::ics {

namespace {

using std::chrono::seconds;
using Wall = std::chrono::local_time<seconds>;

std::shared_ptr<spdlog::logger> ics_logger() { return log::get("nimbrel::calendar::ics"); }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// ---- The parsed feed and its properties ----------------------------------------------------

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Root = std::unique_ptr<icalcomponent, ComponentFree>;

struct Feed {
  Root root;
  icalcomponent* calendar = nullptr;
};

// The parser reads a NUL-terminated text, made fit for it first (ics_text.hpp).
Result<Feed> parse_calendar(std::string_view text) {
  std::optional<std::string> fitted = fit_for_parser(text);
  const std::string copy = fitted ? std::move(*fitted) : std::string(text);
  Feed feed{Root(icalparser_parse_string(copy.c_str())), nullptr};
  if (!feed.root) return fail("not an iCalendar document");
  if (icalcomponent_isa(feed.root.get()) == ICAL_VCALENDAR_COMPONENT)
    feed.calendar = feed.root.get();
  else
    feed.calendar = icalcomponent_get_first_component(feed.root.get(), ICAL_VCALENDAR_COMPONENT);
  if (!feed.calendar) return fail("not an iCalendar document");
  return feed;
}

// Properties are matched by name ignoring ASCII case; the first of a name counts.
std::vector<icalproperty*> properties(icalcomponent* c, std::string_view name) {
  std::vector<icalproperty*> out;
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_ANY_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_ANY_PROPERTY))
    if (const char* n = icalproperty_get_property_name(p); n && iequals(n, name)) out.push_back(p);
  return out;
}

icalproperty* first(icalcomponent* c, std::string_view name) {
  auto all = properties(c, name);
  return all.empty() ? nullptr : all.front();
}

// The value as written (text values keep their escapes); none when it has none.
std::optional<std::string> value_of(icalproperty* p) {
  if (!p || !icalproperty_get_value(p)) return std::nullopt;
  const char* v = icalproperty_get_value_as_string(p);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> first_value(icalcomponent* c, std::string_view name) { return value_of(first(c, name)); }

// Whether the parser dropped an RRULE it could not read (it leaves an X-LIC-ERROR in its place;
// an RRULE without any value is dropped too, and then the event simply occurs once).
bool unreadable_rule(icalcomponent* c) {
  for (icalproperty* p : properties(c, "X-LIC-ERROR"))
    if (auto v = value_of(p); v && v->find("RRULE property") != std::string::npos && !v->starts_with("No value"))
      return true;
  return false;
}

// ---- Zones and times ------------------------------------------------------------------------

struct IcsZone {
  enum class Kind { Local, Utc, Named, Feed } kind = Kind::Local;
  std::optional<Zone> named;
  icaltimezone* feed = nullptr;
};

struct IcsTime {
  LocalTime at;
  IcsZone zone;
  bool is_date = false;
  Wall wall{};  // the wall-clock time as written
};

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

// The instant a zone's clocks show a wall-clock time: the earlier of two in a repeated hour; in a
// skipped hour the time is read with the offset before the change, so it moves forward by the
// gap's length (02:30 becomes 03:30, RFC 5545 3.3.5).
SysNanos shifted_instant(const Zone& zone, Wall wall) {
  const std::chrono::local_time<Nanos> local{wall.time_since_epoch()};
  const SysNanos utc = zone.to_utc(local);
  if (utc + zone.offset_at(utc) == SysNanos{local.time_since_epoch()}) return utc;
  return SysNanos{local.time_since_epoch()} - zone.offset_at(utc - Nanos{1});
}

// The instant of a wall-clock time of a zone (see shifted_instant); the wall time is in range.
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

// An instant shown in a zone.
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

// A time of libical's as a wall time inside the represented range; none outside it.
std::optional<Wall> ranged_wall(const icaltimetype& t) {
  if (t.year < int(kFirstDay.year()) || t.year > int(kLastDay.year())) return std::nullopt;
  const Wall wall = wall_of(t);
  if (!in_range(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(wall)})) return std::nullopt;
  return wall;
}

Wall wall_in(const IcsZone& zone, SysNanos utc) { return std::chrono::floor<seconds>(in_zone(zone, utc).local()); }

// The first instant of a wall time's local date (the end of the range when it has none).
SysNanos date_start(Wall wall) {
  auto bounds = day_bounds(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(wall)});
  return bounds ? bounds->first.utc : kLastInstant;
}

// Whether a wall time's date is inside the range the program represents.
bool wall_in_range(Wall wall) {
  return in_range(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(wall)});
}

// `t` moved by whole seconds, held inside the represented range (lengths and look-backs may
// span centuries, more than nanoseconds hold).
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

// A rule read from its text; the RSCALE name libical copies for it is freed with it.
struct Rule {
  icalrecurrencetype value;
  explicit Rule(const std::string& text) : value(icalrecurrencetype_from_string(text.c_str())) {}
  ~Rule() {
    if (value.rscale) icalmemory_free_buffer(value.rscale);
  }
  Rule(const Rule&) = delete;
  Rule& operator=(const Rule&) = delete;
};

// The most changes a feed's own zone may make in a year. libical expands a zone's observances
// from their DTSTART to the year of every conversion and keeps each change: a zone of many
// changes a year costs seconds and megabytes for an event centuries ahead.
constexpr std::uint64_t kMostZoneChanges = 52;

// The most changes an observance rule can make in a year: 366, 53, 12 or 1 by its FREQ (a rule
// finer than daily, without bound), times the number of values of each of its BY parts. Above
// kMostZoneChanges the count stops.
std::uint64_t changes_a_year(const std::string& rrule) {
  const auto freq = Rule(rrule).value.freq;
  if (freq == ICAL_NO_RECURRENCE) return 0;  // libical expands nothing of it
  if (freq < ICAL_DAILY_RECURRENCE) return kMostZoneChanges + 1;
  std::uint64_t changes = freq == ICAL_DAILY_RECURRENCE    ? 366
                          : freq == ICAL_WEEKLY_RECURRENCE ? 53
                          : freq == ICAL_MONTHLY_RECURRENCE ? 12
                                                            : 1;
  std::string_view rest = rrule;
  while (!rest.empty() && changes <= kMostZoneChanges) {
    const auto semicolon = rest.find(';');
    const auto part = rest.substr(0, semicolon);
    rest = semicolon == std::string_view::npos ? std::string_view{} : rest.substr(semicolon + 1);
    if (part.size() > 2 && iequals(part.substr(0, 2), "BY"))
      changes *= 1 + static_cast<std::uint64_t>(std::ranges::count(part, ','));
  }
  return std::min(changes, kMostZoneChanges + 1);
}

// The zones the TZIDs of one feed name, each looked up once: a feed may name one of thousands
// of its own VTIMEZONEs in each of hundreds of thousands of values.
class FeedZones {
 public:
  explicit FeedZones(icalcomponent* calendar) : calendar_(calendar) {}

  icalcomponent* calendar() const { return calendar_; }

  // The zone a TZID names: a zone of the database, UTC or GMT, a Windows name, or one the feed
  // defines itself in a VTIMEZONE; none for a name nothing defines.
  const std::optional<IcsZone>& of(const std::string& tzid) {
    auto known = known_.find(tzid);
    if (known == known_.end()) known = known_.emplace(tzid, look_up(tzid)).first;
    return known->second;
  }

 private:
  std::optional<IcsZone> look_up(const std::string& tzid) {
    if (auto zone = database_zone(tzid)) return IcsZone{IcsZone::Kind::Named, zone, nullptr};
    if (tzid == "UTC" || tzid == "GMT") return IcsZone{IcsZone::Kind::Utc, std::nullopt, nullptr};
    for (const auto& w : kWindowsZones)
      if (w.windows == tzid)
        if (auto zone = database_zone(w.iana)) return IcsZone{IcsZone::Kind::Named, zone, nullptr};
    if (own_too_fine(tzid)) return std::nullopt;
    if (icaltimezone* own = icalcomponent_get_timezone(calendar_, tzid.c_str()))
      return IcsZone{IcsZone::Kind::Feed, std::nullopt, own};
    return std::nullopt;
  }

  // Whether a VTIMEZONE of the feed of that TZID can change more than kMostZoneChanges times a
  // year, its observances' rules together.
  bool own_too_fine(const std::string& tzid) {
    if (!own_) {
      own_.emplace();
      for (icalcomponent* z = icalcomponent_get_first_component(calendar_, ICAL_VTIMEZONE_COMPONENT); z;
           z = icalcomponent_get_next_component(calendar_, ICAL_VTIMEZONE_COMPONENT))
        if (auto id = first_value(z, "TZID")) own_->emplace(std::move(*id), z);
    }
    const auto [from, to] = own_->equal_range(tzid);
    for (auto z = from; z != to; ++z) {
      std::uint64_t changes = 0;
      for (icalcomponent* o = icalcomponent_get_first_component(z->second, ICAL_ANY_COMPONENT); o;
           o = icalcomponent_get_next_component(z->second, ICAL_ANY_COMPONENT))
        for (icalproperty* p : properties(o, "RRULE"))
          if (auto v = value_of(p); v && (changes += changes_a_year(*v)) > kMostZoneChanges) return true;
    }
    return false;
  }

  icalcomponent* calendar_;
  std::map<std::string, std::optional<IcsZone>, std::less<>> known_;
  std::optional<std::multimap<std::string, icalcomponent*>> own_;  // the VTIMEZONEs by TZID, made when first needed
};

// A DTSTART, DTEND, RECURRENCE-ID, EXDATE or RDATE value with its property's parameters. A
// wall-clock time in a skipped hour is moved forward by the gap (RFC 5545 3.3.5).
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

// ---- Lengths --------------------------------------------------------------------------------

// The length of an event or of one of its instances: nominal days, counted on the wall clock of
// the start's zone (a day across a clock change is 23 or 25 hours, RFC 5545 3.3.6), then exact
// seconds.
struct Length {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
};

// More days than the represented range holds.
constexpr std::int64_t kDaysBeyondRange = 300'000;

Length length_of(const icaldurationtype& d) {
  if (d.is_neg) return {};  // an end before the start: no length
  return Length{std::min<std::int64_t>(std::int64_t{d.weeks} * 7 + d.days, kDaysBeyondRange),
                std::int64_t{d.hours} * 3600 + std::int64_t{d.minutes} * 60 + d.seconds};
}

// The most a length can last, in seconds (a wall-clock day is at most 25 hours here).
std::int64_t longest(const Length& length) { return length.days * 90'000 + length.seconds; }

// The end of an instance that starts at `start` (written in `zone`, a date when `is_date`).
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

// DTEND minus DTSTART: whole days between two dates, else the exact time between the two
// instants (none when DTEND comes first); without a readable DTEND the DURATION; else a day for
// a date and nothing for a date-time.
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

// ---- Events ---------------------------------------------------------------------------------

CalendarEvent make_event(icalcomponent* c, std::string id, const LocalTime& start, const LocalTime& end, bool all_day) {
  std::string title = unescape(first_value(c, "SUMMARY").value_or(""));
  std::optional<std::vector<std::string>> attendees;
  if (auto list = properties(c, "ATTENDEE"); !list.empty()) {
    attendees.emplace();
    if (auto organizer = first_value(c, "ORGANIZER")) attendees->push_back(cal_address(*organizer));
    for (icalproperty* a : list) {
      auto v = value_of(a);
      if (!v) continue;
      if (icalparameter* cu = icalproperty_get_first_parameter(a, ICAL_CUTYPE_PARAMETER)) {
        auto type = icalparameter_get_cutype(cu);
        if (type == ICAL_CUTYPE_ROOM || type == ICAL_CUTYPE_RESOURCE) continue;
      }
      attendees->push_back(cal_address(*v));
    }
  }
  std::string text;
  for (const char* name : {"DESCRIPTION", "LOCATION", "URL", "CONFERENCE", "X-MICROSOFT-SKYPETEAMSMEETINGURL",
                           "X-GOOGLE-CONFERENCE"})
    if (auto v = first_value(c, name)) text += (text.empty() ? "" : " ") + *v;
  const auto evidence = classify(attendees, text, title);
  const auto status = first_value(c, "STATUS");
  return CalendarEvent{ProviderKind::Ics, std::move(id), std::move(title), start, end, all_day, false,
                       status && iequals(*status, "CANCELLED"), evidence};
}

std::int64_t unix_seconds(SysNanos t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }

// One instance of a recurring event: its start, and its own end when an RDATE period gave one.
using Instances = std::map<SysNanos, std::optional<SysNanos>>;

// The values of every EXDATE (or RDATE) property, each value of each property read with that
// property's parameters; empty pieces are skipped. A period (RDATE;VALUE=PERIOD, RFC 5545
// 3.8.5.2) gives its start, and its end or duration as that instance's end.
Result<Instances> date_list(FeedZones& zones, icalcomponent* c, std::string_view name) {
  Instances out;
  for (icalproperty* p : properties(c, name)) {
    auto value = value_of(p);
    if (!value) continue;
    std::string_view rest = *value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto piece = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (piece.empty()) continue;
      const auto slash = piece.find('/');
      auto t = parse_dt_value(zones, p, piece.substr(0, slash));
      if (!t) return fail(std::format("parse {}", name));
      std::optional<SysNanos> end;
      if (slash != std::string_view::npos) {
        const std::string second(piece.substr(slash + 1));
        if (second.find('P') != std::string::npos) {
          icaldurationtype d = icaldurationtype_from_string(second.c_str());
          if (icaldurationtype_is_bad_duration(d)) return fail(std::format("parse {}", name));
          end = end_of(t->zone, t->is_date, t->at.utc, length_of(d));
        } else {
          auto until = parse_dt_value(zones, p, second);
          if (!until) return fail(std::format("parse {}", name));
          end = std::max(until->at.utc, t->at.utc);
        }
      }
      out[t->at.utc] = end;
    }
  }
  return out;
}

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

// The work one feed may cost for one day: steps of the rule iterators over all its events, and
// the calling thread's processor time as a backstop for work inside a single libical call.
class Budget {
 public:
  explicit Budget(const MapLimits& limits) : steps_left_(limits.steps), cpu_end_(thread_cpu() + limits.cpu) {}

  // Takes one step; false once the steps or the processor time are spent. The processor time
  // is read every 64 steps, and after any step that took a millisecond (the monotonic clock is
  // far cheaper to read).
  bool step() {
    if (!spent_.empty()) return false;
    if (steps_left_ == 0) {
      spent_ = "step";
      return false;
    }
    --steps_left_;
    const auto now = std::chrono::steady_clock::now();
    if (++since_check_ < 64 && now - checked_at_ < std::chrono::milliseconds(1)) return true;
    return time_left();
  }
  bool time_left() {
    since_check_ = 0;
    checked_at_ = std::chrono::steady_clock::now();
    if (spent_.empty() && thread_cpu() > cpu_end_) spent_ = "processor time";
    return spent_.empty();
  }
  // Which budget ran out ("step" or "processor time"); empty while both last.
  const std::string& spent() const { return spent_; }

 private:
  static Nanos thread_cpu() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return seconds{ts.tv_sec} + Nanos{ts.tv_nsec};
  }

  std::size_t steps_left_;
  Nanos cpu_end_;
  std::string spent_;
  unsigned since_check_ = 0;
  std::chrono::steady_clock::time_point checked_at_ = std::chrono::steady_clock::now();
};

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

// The occurrences a master's rule gives from `from` to `to` (instants), at most
// kOccurrenceCap, ascending; `capped` names the cap that cut the list. Each step is taken from
// the feed's budget; once it is spent the list stops (the caller checks the budget). Plain
// rules are expanded by arithmetic (unless `limits.wall_arithmetic` is false), all others by
// libical, within the window (unless `limits.bounded_iterator` is false).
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
    const SysNanos at = dtstart.is_date ? date_start(*wall) : instant_of(dtstart.zone, *wall);
    if (at > to) return *wall <= settled;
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
  std::unique_ptr<icalrecur_iterator, RecurFree> it(icalrecur_iterator_new(rule.value, ical_wall(first, dtstart.is_date)));
  if (!it) return fail("validate RRULE against DTSTART");
  for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it.get()))
    if (!take(ranged_wall(t))) break;
  std::ranges::sort(found);
  return found;
}

// ---- One feed, one day ----------------------------------------------------------------------

class DayMapper {
 public:
  DayMapper(icalcomponent* calendar, SysNanos day_start, SysNanos day_end, const MapLimits& limits, Budget& budget,
            const EventWatch& watch)
      : zones_(calendar), day_start_(day_start), day_end_(day_end), limits_(limits), budget_(budget),
        watch_(watch) {}

  std::vector<CalendarEvent> run() {
    std::vector<std::pair<std::string, icalcomponent*>> masters;
    std::map<std::string, std::size_t> master_of;  // UID → its place in `masters`
    std::map<std::string, std::vector<icalcomponent*>> overrides;
    std::set<std::string> uids_left_out;  // the masters the watch leaves out
    std::size_t without_uid = 0, stale = 0, place = 0;
    icalcomponent* calendar = zones_.calendar();
    for (icalcomponent* c = icalcomponent_get_first_component(calendar, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(calendar, ICAL_VEVENT_COMPONENT), ++place) {
      auto uid = first_value(c, "UID");
      if (!uid) {
        ++without_uid;  // a UID is required (RFC 5545 3.6.1)
        continue;
      }
      if (watching()) place_.emplace(c, place);
      const bool is_override = first(c, "RECURRENCE-ID") != nullptr;
      if (!is_override && watch_.left_out.contains(place)) uids_left_out.insert(*uid);
      if (is_override) {
        overrides[*uid].push_back(c);
      } else if (auto known = master_of.find(*uid); known != master_of.end()) {
        // Copies of one event: the latest revision counts (RFC 5545 3.8.7.4, 3.8.7.2).
        ++stale;
        auto& kept = masters[known->second].second;
        if (revision(c) > revision(kept)) kept = c;
      } else {
        master_of.emplace(*uid, masters.size());
        masters.emplace_back(*uid, c);
      }
    }
    if (without_uid) ics_logger()->warn("ICS feed: events without a UID skipped: {}", without_uid);
    if (stale) ics_logger()->warn("ICS feed: stale copies of revised events left out: {}", stale);

    std::size_t left_out = 0;
    for (const auto& [uid, c] : masters) {
      if (uids_left_out.contains(uid)) continue;
      note(false, c, uid);
      if (!budget_.time_left() || !master(uid, c, overrides[uid])) ++left_out;
    }
    for (const auto& [uid, list] : overrides)
      for (icalcomponent* c : list) {
        if (watching() && watch_.left_out.contains(place_.at(c))) continue;
        note(true, c, uid);
        if (budget_.time_left())
          moved(uid, c);
        else
          ++left_out;
      }
    if (watch_.before) watch_.before(nullptr);
    if (left_out) ics_logger()->warn("ICS feed: the {} budget ran out; events left out: {}", budget_.spent(), left_out);
    sort_by_start(events_);
    return std::move(events_);
  }

 private:
  // SEQUENCE, then DTSTAMP: the larger is the later revision.
  std::pair<std::int64_t, SysNanos> revision(icalcomponent* c) {
    std::int64_t sequence = 0;
    if (auto v = first_value(c, "SEQUENCE")) std::from_chars(v->data(), v->data() + v->size(), sequence);
    auto stamp = parse_first_dt(zones_, c, "DTSTAMP");
    return {sequence, stamp ? stamp->at.utc : SysNanos::min()};
  }

  // A master event: DTSTART, the occurrences of its rule, its RDATEs less its EXDATEs, and
  // less the occurrences its overrides replace. An event with neither RRULE nor RDATE occurs
  // once under its bare UID; any other gets the id UID/start for each instance.
  // False when the feed's budget ran out before the event was mapped (nothing is emitted).
  bool master(const std::string& uid, icalcomponent* c, const std::vector<icalcomponent*>& moved_ones) {
    if (!first(c, "DTSTART")) {
      ics_logger()->warn("ICS event {} has no DTSTART; skipping", uid);
      return true;
    }
    auto start = parse_first_dt(zones_, c, "DTSTART");
    if (!start) {
      ics_logger()->warn("ICS event {}: bad DTSTART: {}", uid, start.error().message());
      return true;
    }
    const Length length = length_of(zones_, c, *start);
    const auto rrule = first_value(c, "RRULE");
    const bool bad_rule = unreadable_rule(c);
    const bool has_rdate = std::ranges::any_of(properties(c, "RDATE"), [](icalproperty* p) { return value_of(p).has_value(); });
    const auto bad = [&](const std::string& why) { ics_logger()->warn("ICS event {}: bad recurrence rule: {}", uid, why); };

    // DTSTART always counts as the first instance (RFC 5545 3.8.5.3), also under a rule that
    // cannot be read.
    Instances instances{{start->at.utc, std::nullopt}};
    if (bad_rule) bad("parse RRULE");
    if (rrule) {
      std::string capped;
      auto list = occurrences(*start, *rrule, earlier(day_start_, longest(length)), day_end_, budget_, capped, limits_);
      if (!budget_.spent().empty()) return false;
      if (!list) bad(list.error().message());
      if (!capped.empty()) ics_logger()->warn("ICS event {}: occurrence expansion hit the {} cap", uid, capped);
      if (list)
        for (SysNanos at : *list) instances.emplace(at, std::nullopt);
    }
    // RDATE adds instances and EXDATE removes any, DTSTART's included, with or without a rule
    // (RFC 5545 3.8.5.1, 3.8.5.2).
    if (auto extra = date_list(zones_, c, "RDATE"))
      for (const auto& [at, end] : *extra) instances[at] = end;
    else
      bad(extra.error().message());
    if (auto excluded = date_list(zones_, c, "EXDATE"))
      for (const auto& [at, end] : *excluded) instances.erase(at);
    else
      bad(excluded.error().message());

    if (!rrule && !bad_rule && !has_rdate) {
      if (!instances.empty()) {
        const SysNanos at = instances.begin()->first;
        emit(c, uid, at, end_of(start->zone, start->is_date, at, length), start->is_date);
      }
      return true;
    }
    // The occurrences an override replaces: the same instant, or for a date series the same
    // date (an override may name it with a date-time).
    std::set<std::int64_t> replaced;
    for (icalcomponent* o : moved_ones)
      if (auto rid = parse_first_dt(zones_, o, "RECURRENCE-ID"))
        replaced.insert(start->is_date ? date_key(rid->wall) : unix_seconds(rid->at.utc));
    for (const auto& [at, own_end] : instances) {
      const auto key = start->is_date ? date_key(wall_in(IcsZone{}, at)) : unix_seconds(at);
      if (replaced.contains(key)) continue;
      emit(c, uid + "/" + format_rfc3339_numeric(in_zone(start->zone, at)), at,
           own_end.value_or(end_of(start->zone, start->is_date, at, length)), start->is_date);
    }
    return true;
  }

  static std::int64_t date_key(Wall wall) {
    return std::chrono::floor<std::chrono::days>(wall).time_since_epoch().count();
  }

  void moved(const std::string& uid, icalcomponent* c) {
    if (!first_value(c, "DTSTART")) return;
    auto rid = parse_first_dt(zones_, c, "RECURRENCE-ID");
    auto start = parse_first_dt(zones_, c, "DTSTART");
    if (!rid || !start) return ics_logger()->warn("ICS event {}: unparseable override; skipping", uid);
    emit(c, uid + "/" + format_rfc3339_numeric(in_zone(rid->zone, rid->at.utc)), start->at.utc,
         end_of(start->zone, start->is_date, start->at.utc, length_of(zones_, c, *start)), start->is_date);
  }

  void emit(icalcomponent* c, std::string id, SysNanos at, SysNanos end, bool all_day) {
    if (!on_day(at, end, day_start_, day_end_)) return;
    // The instances of one event differ only in id and times: the rest is read once.
    if (built_from_ != c) {
      built_ = make_event(c, {}, {}, {}, false);
      built_from_ = c;
    }
    CalendarEvent& e = events_.emplace_back(built_);
    e.id = std::move(id);
    e.start = LocalTime::from_utc(at, local_);
    e.end = LocalTime::from_utc(end, local_);
    e.all_day = all_day;
  }

  bool watching() const { return watch_.before || !watch_.left_out.empty(); }

  // Tells the watch which event is read next.
  void note(bool is_override, icalcomponent* c, const std::string& uid) {
    if (!watch_.before) return;
    const FeedEvent event{is_override, place_.at(c), uid};
    watch_.before(&event);
  }

  FeedZones zones_;
  SysNanos day_start_;
  SysNanos day_end_;
  const MapLimits& limits_;
  Budget& budget_;
  const EventWatch& watch_;
  std::unordered_map<icalcomponent*, std::size_t> place_;  // each VEVENT's place, while watched
  const Zone& local_ = local_zone();  // the machine's zone, looked up once a day read
  std::vector<CalendarEvent> events_;
  icalcomponent* built_from_ = nullptr;  // the component `built_` was made from
  CalendarEvent built_;
};

}  // namespace

std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char next = text[++i];
    out += (next == 'n' || next == 'N') ? '\n' : next;
  }
  return out;
}

std::string cal_address(std::string_view value) {
  if (value.size() >= 7 && iequals(value.substr(0, 7), "mailto:")) return std::string(value.substr(7));
  return std::string(value);
}

struct ParsedFeed::Tree {
  Feed feed;
};

ParsedFeed::ParsedFeed(std::unique_ptr<Tree> tree) : tree_(std::move(tree)) {}
ParsedFeed::ParsedFeed(ParsedFeed&&) noexcept = default;
ParsedFeed& ParsedFeed::operator=(ParsedFeed&&) noexcept = default;
ParsedFeed::~ParsedFeed() = default;

Result<ParsedFeed> ParsedFeed::parse(std::string_view text) {
  return ParsedFeed(std::make_unique<Tree>(NIMBREL_TRY(parse_calendar(text))));
}

namespace {

Result<std::vector<CalendarEvent>> map_parsed(const Feed& feed, Date date, const MapLimits& limits, Budget& budget,
                                              const EventWatch& watch) {
  auto bounds = NIMBREL_TRY(day_bounds(date));
  return DayMapper(feed.calendar, bounds.first.utc, bounds.second.utc, limits, budget, watch).run();
}

}  // namespace

Result<std::vector<CalendarEvent>> ParsedFeed::events(Date date, const MapLimits& limits,
                                                      const EventWatch& watch) const {
  Budget budget(limits);
  return map_parsed(tree_->feed, date, limits, budget, watch);
}

std::optional<std::string> ParsedFeed::name() const {
  auto name = first_value(tree_->feed.calendar, "X-WR-CALNAME");
  if (!name) return std::nullopt;
  return unescape(*name);
}

std::optional<std::string> calendar_name(std::string_view text) {
  auto feed = ParsedFeed::parse(text);
  if (!feed) return std::nullopt;
  return feed->name();
}

Result<std::vector<CalendarEvent>> map_events(std::string_view text, Date date, const MapLimits& limits) {
  Budget budget(limits);  // the parsing counts too
  auto feed = NIMBREL_TRY(parse_calendar(text));
  return map_parsed(feed, date, limits, budget, {});
}

Result<std::optional<std::string>> check_feed(std::string_view text, Date date) {
  NIMBREL_TRY(map_events(text, date));
  return calendar_name(text);
}

}  // namespace nimbrel::calendar::ics
