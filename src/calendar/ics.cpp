#include "calendar/ics.hpp"

#include <algorithm>
#include <chrono>
#include <format>
#include <map>
#include <memory>
#include <set>

#include <libical/ical.h>

#include "calendar/classify.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"

namespace nimbrel::calendar::ics {

namespace {

using std::chrono::seconds;
using Wall = std::chrono::local_time<seconds>;

std::shared_ptr<spdlog::logger> logger() { return log::get("nimbrel::calendar::ics"); }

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

Result<Feed> parse_calendar(std::string_view text) {
  const std::string copy(text);  // the parser reads a NUL-terminated text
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

// The instant a zone's clocks show a wall-clock time: the earlier of two, or, with `exact`,
// none in a gap (without it, the instant after the gap).
std::optional<SysNanos> instant_of(const IcsZone& zone, Wall wall, bool exact) {
  const std::chrono::local_time<Nanos> local{wall.time_since_epoch()};
  switch (zone.kind) {
    case IcsZone::Kind::Utc:
      return SysNanos{local.time_since_epoch()};
    case IcsZone::Kind::Local: {
      auto t = LocalTime::from_local(local);
      if (exact && t.local() != local) return std::nullopt;
      return t.utc;
    }
    case IcsZone::Kind::Named: {
      auto utc = zone.named->to_utc(local);
      if (exact && utc + zone.named->offset_at(utc) != SysNanos{local.time_since_epoch()}) return std::nullopt;
      return utc;
    }
    case IcsZone::Kind::Feed: {
      icaltimetype t = ical_wall(wall, false);
      return SysNanos{seconds{icaltime_as_timet_with_zone(t, zone.feed)}};
    }
  }
  return std::nullopt;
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

// The zone a TZID names: a zone of the database, UTC or GMT, a Windows name, or one the feed
// defines itself in a VTIMEZONE; none for a name nothing defines.
std::optional<IcsZone> zone_of_tzid(icalcomponent* calendar, const std::string& tzid) {
  if (auto zone = database_zone(tzid)) return IcsZone{IcsZone::Kind::Named, zone, nullptr};
  if (tzid == "UTC" || tzid == "GMT") return IcsZone{IcsZone::Kind::Utc, std::nullopt, nullptr};
  for (const auto& w : kWindowsZones)
    if (w.windows == tzid)
      if (auto zone = database_zone(w.iana)) return IcsZone{IcsZone::Kind::Named, zone, nullptr};
  if (icaltimezone* own = icalcomponent_get_timezone(calendar, tzid.c_str()))
    return IcsZone{IcsZone::Kind::Feed, std::nullopt, own};
  return std::nullopt;
}

// A DTSTART, DTEND, RECURRENCE-ID, EXDATE or RDATE value with its property's parameters.
Result<IcsTime> parse_dt_value(icalcomponent* calendar, icalproperty* p, std::string_view value) {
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
  if (!tzid.empty()) {
    if (auto zone = zone_of_tzid(calendar, tzid)) {
      auto at = instant_of(*zone, *wall, true);
      if (!at) return fail(std::format("nonexistent local time {} in {}", value, tzid));
      return IcsTime{LocalTime::from_utc(*at), *zone, false, *wall};
    }
    logger()->warn("unknown ICS TZID {}; treating {} as local time", tzid, value);
  }
  auto at = instant_of(IcsZone{}, *wall, true);
  if (!at) return fail(std::format("nonexistent local time {}", value));
  return IcsTime{LocalTime::from_utc(*at), IcsZone{}, false, *wall};
}

Result<IcsTime> parse_first_dt(icalcomponent* calendar, icalcomponent* c, std::string_view name) {
  icalproperty* p = first(c, name);
  auto value = value_of(p);
  if (!value) return fail(std::format("no {} value", name));
  return parse_dt_value(calendar, p, *value);
}

// ---- Events ---------------------------------------------------------------------------------

// DTEND minus DTSTART; without a readable DTEND, DURATION; else a day for a date, else nothing.
Nanos length_of(icalcomponent* calendar, icalcomponent* c, const IcsTime& start) {
  if (auto end = parse_first_dt(calendar, c, "DTEND")) return end->at.utc - start.at.utc;
  if (icalproperty* d = first(c, "DURATION"); d && icalproperty_get_value(d)) {
    icaldurationtype duration = icalproperty_get_duration(d);
    if (!icaldurationtype_is_bad_duration(duration)) return seconds{icaldurationtype_as_int(duration)};
  }
  return start.is_date ? Nanos{std::chrono::days{1}} : Nanos{0};
}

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

struct Window {
  SysNanos start;
  SysNanos end;
  bool overlaps(SysNanos from, SysNanos to) const { return from < end && to > start; }
};

std::int64_t unix_seconds(SysNanos t) { return std::chrono::floor<seconds>(t).time_since_epoch().count(); }

// The instants of every EXDATE (or RDATE) property, each value of each property read with that
// property's parameters; empty pieces are skipped.
Result<std::vector<SysNanos>> date_list(icalcomponent* calendar, icalcomponent* c, std::string_view name) {
  std::vector<SysNanos> out;
  for (icalproperty* p : properties(c, name)) {
    auto value = value_of(p);
    if (!value) continue;
    std::string_view rest = *value;
    while (!rest.empty()) {
      auto comma = rest.find(',');
      auto piece = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
      if (piece.empty()) continue;
      auto t = parse_dt_value(calendar, p, piece);
      if (!t) return fail(std::format("parse {}", name));
      out.push_back(t->at.utc);
    }
  }
  return out;
}

struct RecurFree {
  void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};

// The occurrences of a recurring master from `from` to `to` (instants), at most
// kOccurrenceCap, ascending; sets `capped` when a cap cut the list.
Result<std::vector<SysNanos>> occurrences(icalcomponent* calendar, icalcomponent* master, const IcsTime& dtstart,
                                          const std::string& rrule, SysNanos from, SysNanos to, bool& capped) {
  icalerror_clear_errno();
  icalrecurrencetype rule = icalrecurrencetype_from_string(rrule.c_str());
  if (rule.freq == ICAL_NO_RECURRENCE) return fail("parse RRULE");
  std::unique_ptr<icalrecur_iterator, RecurFree> it(icalrecur_iterator_new(rule, ical_wall(dtstart.wall, dtstart.is_date)));
  if (!it) return fail("validate RRULE against DTSTART");
  auto exdates = NIMBREL_TRY(date_list(calendar, master, "EXDATE"));
  auto rdates = NIMBREL_TRY(date_list(calendar, master, "RDATE"));

  // Without a count the rule may start at the window; a counted rule is counted from its start.
  if (rule.count == 0 && from > dtstart.at.utc) {
    Wall start = std::chrono::floor<seconds>(in_zone(dtstart.zone, from).local());
    if (dtstart.is_date) start = std::chrono::floor<std::chrono::days>(start);
    icalrecur_iterator_set_start(it.get(), ical_wall(start, dtstart.is_date));
  }
  std::set<SysNanos> found;
  std::size_t steps = 0;
  for (icaltimetype t = icalrecur_iterator_next(it.get()); !icaltime_is_null_time(t); t = icalrecur_iterator_next(it.get())) {
    if (++steps > kIterationCap || found.size() >= kOccurrenceCap) {
      capped = true;
      break;
    }
    const Wall wall = wall_of(t);
    SysNanos at = dtstart.is_date ? day_bounds(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(wall)})
                                        .value_or(std::pair{LocalTime{}, LocalTime{}})
                                        .first.utc
                                  : *instant_of(dtstart.zone, wall, false);
    if (at > to) break;
    if (at >= from) found.insert(at);
  }
  for (auto r : rdates)
    if (r >= from && r <= to) found.insert(r);
  for (auto x : exdates) found.erase(x);
  std::vector<SysNanos> out(found.begin(), found.end());
  if (out.size() > kOccurrenceCap) {
    out.resize(kOccurrenceCap);
    capped = true;
  }
  return out;
}

// ---- One feed, one day ----------------------------------------------------------------------

class DayMapper {
 public:
  DayMapper(icalcomponent* calendar, Window window) : calendar_(calendar), window_(window) {}

  std::vector<CalendarEvent> run() {
    std::vector<std::pair<std::string, icalcomponent*>> masters;
    std::map<std::string, std::vector<icalcomponent*>> overrides;
    for (icalcomponent* c = icalcomponent_get_first_component(calendar_, ICAL_VEVENT_COMPONENT); c;
         c = icalcomponent_get_next_component(calendar_, ICAL_VEVENT_COMPONENT)) {
      auto uid = first_value(c, "UID");
      if (!uid) continue;
      if (first(c, "RECURRENCE-ID"))
        overrides[*uid].push_back(c);
      else
        masters.emplace_back(*uid, c);
    }
    for (const auto& [uid, c] : masters) master(uid, c, overrides[uid]);
    for (const auto& [uid, list] : overrides)
      for (icalcomponent* c : list) moved(uid, c);
    sort_by_start(events_);
    return std::move(events_);
  }

 private:
  void master(const std::string& uid, icalcomponent* c, const std::vector<icalcomponent*>& moved_ones) {
    if (!first(c, "DTSTART")) return logger()->warn("ICS event {} has no DTSTART; skipping", uid);
    auto start = parse_first_dt(calendar_, c, "DTSTART");
    if (!start) return logger()->warn("ICS event {}: bad DTSTART: {}", uid, start.error().message());
    const Nanos length = length_of(calendar_, c, *start);
    if (unreadable_rule(c)) return logger()->warn("ICS event {}: bad recurrence rule: parse RRULE", uid);
    auto rrule = first_value(c, "RRULE");
    if (!rrule) return emit(c, uid, start->at.utc, length, start->is_date);

    std::set<std::int64_t> replaced;
    for (icalcomponent* o : moved_ones)
      if (auto rid = parse_first_dt(calendar_, o, "RECURRENCE-ID")) replaced.insert(unix_seconds(rid->at.utc));
    bool capped = false;
    auto list = occurrences(calendar_, c, *start, *rrule, window_.start - length, window_.end, capped);
    if (!list) return logger()->warn("ICS event {}: bad recurrence rule: {}", uid, list.error().message());
    if (capped) logger()->warn("ICS event {}: occurrence expansion hit the {} cap", uid, kOccurrenceCap);
    for (SysNanos at : *list) {
      if (replaced.contains(unix_seconds(at))) continue;
      emit(c, uid + "/" + format_rfc3339_numeric(in_zone(start->zone, at)), at, length, start->is_date);
    }
  }

  void moved(const std::string& uid, icalcomponent* c) {
    if (!first_value(c, "DTSTART")) return;
    auto rid = parse_first_dt(calendar_, c, "RECURRENCE-ID");
    auto start = parse_first_dt(calendar_, c, "DTSTART");
    if (!rid || !start) return logger()->warn("ICS event {}: unparseable override; skipping", uid);
    emit(c, uid + "/" + format_rfc3339_numeric(in_zone(rid->zone, rid->at.utc)), start->at.utc,
         length_of(calendar_, c, *start), start->is_date);
  }

  void emit(icalcomponent* c, std::string id, SysNanos at, Nanos length, bool all_day) {
    const SysNanos end = at + length;
    if (!window_.overlaps(at, end)) return;
    events_.push_back(make_event(c, std::move(id), LocalTime::from_utc(at), LocalTime::from_utc(end), all_day));
  }

  icalcomponent* calendar_;
  Window window_;
  std::vector<CalendarEvent> events_;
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

std::optional<std::string> calendar_name(std::string_view text) {
  auto feed = parse_calendar(text);
  if (!feed) return std::nullopt;
  auto name = first_value(feed->calendar, "X-WR-CALNAME");
  if (!name) return std::nullopt;
  return unescape(*name);
}

Result<std::vector<CalendarEvent>> map_events(std::string_view text, Date date) {
  auto feed = NIMBREL_TRY(parse_calendar(text));
  auto bounds = NIMBREL_TRY(day_bounds(date));
  return DayMapper(feed.calendar, Window{bounds.first.utc, bounds.second.utc}).run();
}

Result<std::optional<std::string>> check_feed(std::string_view text, Date date) {
  NIMBREL_TRY(map_events(text, date));
  return calendar_name(text);
}

}  // namespace nimbrel::calendar::ics
