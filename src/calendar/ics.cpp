// The face of iCalendar feeds (ics.hpp, ics_internal.hpp): the parsed feed and its properties,
// the events it holds, and one feed mapped onto one day, masters with their instances and
// overrides, under the feed's budget.
#include "calendar/ics.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <format>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <vector>

#include <libical/ical.h>

#include "calendar/classify.hpp"
#include "calendar/ics_internal.hpp"
#include "calendar/ics_text.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace nimbrel::calendar::ics {

namespace internal {

std::shared_ptr<spdlog::logger> ics_logger() { return log::get("nimbrel::calendar::ics"); }

bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// ---- The parsed feed and its properties ----------------------------------------------------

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

std::optional<std::string> value_of(icalproperty* p) {
  if (!p || !icalproperty_get_value(p)) return std::nullopt;
  const char* v = icalproperty_get_value_as_string(p);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> first_value(icalcomponent* c, std::string_view name) { return value_of(first(c, name)); }

}  // namespace internal

namespace {

using namespace internal;

struct ComponentFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};
using Root = std::unique_ptr<icalcomponent, ComponentFree>;

struct Feed {
  Root root;
  icalcomponent* calendar = nullptr;
  std::unique_ptr<OwnZones> own_zones;  // kept for every day read
};

// Whether the text holds a VEVENT that libical's parser could not see: one that begins right after
// a bare CR, which libical reads as a byte of the line before (its lines end at an LF; the mend has
// written as CR LF every bare CR that ends a line as libical would end it). A text whose line
// breaks are mixed in ways the mend does not read (lines in LF up to some point and in bare CRs
// after it, an LF inside a value) can give a calendar without its events; read as a successful
// empty day, it would replace the day a cache holds.
bool hides_an_event(std::string_view text) {
  constexpr std::string_view kBegin = "begin:vevent";
  for (std::size_t cr = text.find('\r'); cr != std::string_view::npos; cr = text.find('\r', cr + 1))
    if (text.size() - cr - 1 >= kBegin.size() &&
        std::ranges::equal(text.substr(cr + 1, kBegin.size()), kBegin,
                           [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
      return true;
  return false;
}

// Whether the tree under `c` (not `c` itself) holds a VEVENT, but under `skip`. Walked without
// recursion: a nesting may be deep.
bool holds_an_event(icalcomponent* c, icalcomponent* skip) {
  std::vector<icalcomponent*> left{c};
  while (!left.empty()) {
    icalcomponent* parent = left.back();
    left.pop_back();
    for (icalcomponent* k = icalcomponent_get_first_component(parent, ICAL_ANY_COMPONENT); k;
         k = icalcomponent_get_next_component(parent, ICAL_ANY_COMPONENT)) {
      if (k == skip) continue;
      if (icalcomponent_isa(k) == ICAL_VEVENT_COMPONENT) return true;
      left.push_back(k);
    }
  }
  return false;
}

// The parser reads a NUL-terminated text, made fit for it first (ics_text.hpp). Of a stream of
// calendars the first is read. A first calendar without any event fails, rather than reading as
// an empty day, when the text holds events elsewhere: hidden from the parser by line breaks it
// does not read; in another calendar or in none (RFC 5545 3.4: a stream of one or more calendars,
// as two files joined give; after the first calendar's END); or inside another of the first
// calendar's components (a VTIMEZONE without its END holds every component after it).
Result<Feed> parse_calendar(std::string_view text) {
  std::optional<std::string> fitted = fit_for_parser(text);
  const std::string copy = fitted ? std::move(*fitted) : std::string(text);
  Feed feed{Root(icalparser_parse_string(copy.c_str())), nullptr, nullptr};
  if (!feed.root) return fail("not an iCalendar document");
  if (icalcomponent_isa(feed.root.get()) == ICAL_VCALENDAR_COMPONENT)
    feed.calendar = feed.root.get();
  else
    feed.calendar = icalcomponent_get_first_component(feed.root.get(), ICAL_VCALENDAR_COMPONENT);
  if (!feed.calendar) return fail("not an iCalendar document");
  if (!icalcomponent_get_first_component(feed.calendar, ICAL_VEVENT_COMPONENT)) {
    // (Mixed line breaks may also put the events libical sees outside the first calendar: an END
    // it reads before their BEGIN ends that calendar early.)
    if (hides_an_event(copy)) return fail("its events could not be read: its line breaks are mixed");
    if (feed.root.get() != feed.calendar && holds_an_event(feed.root.get(), feed.calendar))
      return fail("its events lie outside its first calendar");
    if (holds_an_event(feed.calendar, nullptr)) return fail("its events lie inside another component");
  }
  feed.own_zones = std::make_unique<OwnZones>(feed.calendar);
  return feed;
}

// Why the parser dropped an RRULE it could not read (it leaves an X-LIC-ERROR in its place, the
// rule's text at its end; an RRULE without any value is dropped too, and then the event simply
// occurs once): an INTERVAL wider than it holds (ics_text.hpp writes those INTERVAL=32768), or
// another reason; none when it dropped none.
std::optional<std::string> unreadable_rule(icalcomponent* c) {
  static const std::string kWide = std::format("property: INTERVAL={}", kWidestInterval + 1);
  for (icalproperty* p : properties(c, "X-LIC-ERROR"))
    if (auto v = value_of(p); v && v->find("RRULE property") != std::string::npos && !v->starts_with("No value"))
      return v->ends_with(kWide) ? std::format("INTERVAL above {}", kWidestInterval) : "parse RRULE";
  return std::nullopt;
}

// ---- Events ---------------------------------------------------------------------------------

// A text of the feed's as the program holds it: valid UTF-8, each ill-formed sequence a U+FFFD.
std::string as_held(std::string text) { return utf8::valid(text) ? std::move(text) : utf8::sanitize(text); }

CalendarEvent make_event(icalcomponent* c, std::string id, const LocalTime& start, const LocalTime& end, bool all_day) {
  std::string title = as_held(unescape(first_value(c, "SUMMARY").value_or("")));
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

// ---- One feed, one day ----------------------------------------------------------------------

class DayMapper {
 public:
  DayMapper(icalcomponent* calendar, OwnZones& own_zones, SysNanos day_start, SysNanos day_end,
            const MapLimits& limits, Budget& budget, const EventWatch& watch)
      : zones_(calendar, own_zones, watch, limits.zone_changes), day_start_(day_start), day_end_(day_end),
        limits_(limits), budget_(budget), watch_(watch) {}

  // The day's events; fails when the feed's step budget runs out.
  Result<std::vector<CalendarEvent>> run() {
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

    for (const auto& [uid, c] : masters) {
      if (uids_left_out.contains(uid)) continue;
      note(false, c, uid);
      const bool read = master(uid, c, overrides[uid]);
      held_in(uid);
      if (!read) {
        if (watch_.before) watch_.before(nullptr);
        return fail(std::format("the feed's rules take more than {} steps for a day", limits_.steps));
      }
    }
    for (const auto& [uid, list] : overrides)
      for (icalcomponent* c : list) {
        if (watching() && watch_.left_out.contains(place_.at(c))) continue;
        note(true, c, uid);
        moved(uid, c);
        held_in(uid);
      }
    if (watch_.before) watch_.before(nullptr);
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
  // False when the feed's step budget ran out (the day cannot be read whole).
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
    const std::optional<std::string> bad_rule = unreadable_rule(c);
    const bool has_rdate = std::ranges::any_of(properties(c, "RDATE"), [](icalproperty* p) { return value_of(p).has_value(); });
    const auto bad = [&](const std::string& why) { ics_logger()->warn("ICS event {}: bad recurrence rule: {}", uid, why); };

    // DTSTART always counts as the first instance (RFC 5545 3.8.5.3), also under a rule that
    // cannot be read.
    Instances instances{{start->at.utc, std::nullopt}};
    if (bad_rule) bad(*bad_rule);
    if (rrule) {
      std::string capped;
      auto list = occurrences(*start, *rrule, earlier(day_start_, longest(length)), day_end_, budget_, capped, limits_);
      if (budget_.spent()) return false;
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
    for (icalcomponent* o : moved_ones) {
      if (watching() && watch_.unread.contains(place_.at(o))) continue;
      aside(FeedEvent::Kind::Override, o, uid);
      auto rid = parse_first_dt(zones_, o, "RECURRENCE-ID");
      if (watch_.aside) watch_.aside(nullptr);
      if (rid) replaced.insert(start->is_date ? date_key(rid->wall) : unix_seconds(rid->at.utc));
    }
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
    if (!on_day(at, end, day_start_, day_end_) || event_over_) return;
    // The instances of one event differ only in id and times: the rest is read once.
    if (built_from_ != c) {
      built_ = make_event(c, {}, {}, {}, false);
      built_from_ = c;
    }
    // Counted as the program will hold it.
    id = as_held(std::move(id));
    event_held_ += held_bytes(built_.title.size(), id.size());
    if (held_ + event_held_ > limits_.held) {
      event_over_ = true;
      return;
    }
    CalendarEvent& e = events_.emplace_back(built_);
    e.id = std::move(id);
    e.start = LocalTime::from_utc(at, local_);
    e.end = LocalTime::from_utc(end, local_);
    e.all_day = all_day;
  }

  // After each event: what its occurrences take counts, or, when they would take the day's events
  // past the limit, it is left out.
  void held_in(const std::string& uid) {
    if (event_over_) {
      events_.resize(event_first_);
      ics_logger()->warn("ICS event {}: left out: its occurrences would take the day's events past {} MiB", uid,
                         limits_.held >> 20);
    } else {
      held_ += event_held_;
    }
    event_first_ = events_.size();
    event_held_ = 0;
    event_over_ = false;
  }

  bool watching() const {
    return watch_.before || watch_.aside || !watch_.left_out.empty() || !watch_.unread.empty();
  }

  // Tells the watch which event is read next.
  void note(bool is_override, icalcomponent* c, const std::string& uid) {
    if (!watch_.before) return;
    const FeedEvent event{is_override ? FeedEvent::Kind::Override : FeedEvent::Kind::Master, place_.at(c), uid};
    watch_.before(&event);
  }

  // Tells the watch that work for another event begins.
  void aside(FeedEvent::Kind kind, icalcomponent* c, const std::string& uid) {
    if (!watch_.aside) return;
    const FeedEvent event{kind, place_.at(c), uid};
    watch_.aside(&event);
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
  std::uint64_t held_ = 0;         // what the events kept take (held_bytes)
  std::size_t event_first_ = 0;    // the first occurrence of the event being read
  std::uint64_t event_held_ = 0;   // what its occurrences take
  bool event_over_ = false;        // they would take the day's events past the limit
};

}  // namespace

// The runs between backslashes are copied whole (a title of megabytes is a few copies).
std::string unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t slash = at;
    while (slash < text.size() && text[slash] != '\\') ++slash;
    if (slash > at) out.append(text.substr(at, slash - at));
    if (slash + 1 >= text.size()) {
      out.append(text.substr(slash));  // the end, or a backslash that ends the text
      break;
    }
    const char next = text[slash + 1];
    out += (next == 'n' || next == 'N') ? '\n' : next;
    at = slash + 2;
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
  return DayMapper(feed.calendar, *feed.own_zones, bounds.first.utc, bounds.second.utc, limits, budget, watch).run();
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
  Budget budget(limits);
  auto feed = NIMBREL_TRY(parse_calendar(text));
  return map_parsed(feed, date, limits, budget, {});
}

Result<std::optional<std::string>> check_feed(std::string_view text, Date date) {
  NIMBREL_TRY(map_events(text, date));
  return calendar_name(text);
}

}  // namespace nimbrel::calendar::ics
