#pragma once
// What the files that read a feed with libical share, behind `ics.hpp`'s face. Private to them:
// libical's headers go nowhere else. Their parts live a file per job: ics.cpp (the face, the
// parsed feed and its properties, its events, one feed mapped onto one day), ics_times.cpp (the
// feed's zones and times, and the lengths of its events), ics_own_zones.cpp (the feed's own
// zones: found, charged, worked out), ics_rules.cpp (a recurrence rule's
// occurrences within a window, by arithmetic on wall time or by libical's iterator, and the
// bounds that keep each libical call short).
//
// No threads, no locks: a feed is read on its caller's thread.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <libical/ical.h>

#include "calendar/ics.hpp"
#include "calendar/ics_cycle.hpp"
#include "core/error.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"

namespace nimbrel::calendar::ics::internal {

using std::chrono::seconds;
using Wall = std::chrono::local_time<seconds>;

std::shared_ptr<spdlog::logger> ics_logger();

bool iequals(std::string_view a, std::string_view b);

// ---- The feed's properties (ics.cpp) ---------------------------------------------------------

// Properties are matched by name ignoring ASCII case; the first of a name counts.
std::vector<icalproperty*> properties(icalcomponent* c, std::string_view name);
icalproperty* first(icalcomponent* c, std::string_view name);
// The value as written (text values keep their escapes); none when it has none.
std::optional<std::string> value_of(icalproperty* p);
std::optional<std::string> first_value(icalcomponent* c, std::string_view name);

// ---- Zones and times (ics_times.cpp; the feed's own zones, ics_own_zones.cpp) ----------------

struct IcsZone {
  enum class Kind { Local, Utc, Named, Feed } kind = Kind::Local;
  std::optional<Zone> named;
  icaltimezone* feed = nullptr;
  // A feed's own zone: how far apart the offsets of all its observances lie (worked out once, as
  // the zone is looked up).
  std::chrono::seconds spread{0};
};

struct IcsTime {
  LocalTime at;
  IcsZone zone;
  bool is_date = false;
  Wall wall{};  // the wall-clock time as written
};

icaltimetype ical_wall(Wall wall, bool is_date);
Wall wall_of(const icaltimetype& t);
// The instant of a wall-clock time of a zone (see shifted_instant); the wall time is in range.
SysNanos instant_of(const IcsZone& zone, Wall wall);
// An instant shown in a zone.
LocalTime in_zone(const IcsZone& zone, SysNanos utc);
// A time of libical's as a wall time inside the represented range; none outside it.
std::optional<Wall> ranged_wall(const icaltimetype& t);
Wall wall_in(const IcsZone& zone, SysNanos utc);
// The first instant of a wall time's local date (the end of the range when it has none).
SysNanos date_start(Wall wall);
// `t` moved by whole seconds, held inside the represented range (lengths and look-backs may
// span centuries, more than nanoseconds hold).
SysNanos later(SysNanos t, std::int64_t secs);
SysNanos earlier(SysNanos t, std::int64_t secs);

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

// What working out one of a feed's own zones costs libical, counted from its VTIMEZONE's text before
// anything is worked out, and what every event naming it needs of it.
struct ZoneCost {
  // An upper bound of the changes libical lists for it (icaltimezone_expand_vtimezone over its
  // STANDARD and DAYLIGHT observances; other components it passes over), but those of its walked
  // rules (`walk`): for each observance it uses (one with a DTSTART and a TZOFFSETTO), its DTSTART
  // once for each RRULE (libical adds it before each rule's times) or once without one, each RDATE
  // value (a property each), and the times each rule can give from its DTSTART (the last, which
  // libical reads) to its UNTIL (a UTC UNTIL moved by the observance's TZOFFSETFROM, as libical
  // moves it) or the last year worked out, at most its COUNT: the periods it visits (INTERVAL)
  // times the most days a period can hold as libical expands it (BYSETPOS and an ordinal BYDAY
  // narrowing them) times its times of a day; none for a rule that never gives a day
  // (ics_cycle.hpp). Days another part leaves out (a BYMONTH beside BYWEEKNO, a BYDAY beside
  // BYYEARDAY or BYMONTHDAY) are counted all the same: an upper bound.
  std::uint64_t changes = 0;
  // Whether libical can be trusted with it: every offset an observance it uses names lies within
  // the range of a UTC offset (±23:59:59; libical reads TZOFFSETFROM:+2147483647 as 24 years and
  // moves UNTILs by it; an offset whose digits are written out of range, +0099 or -0000, reaches
  // the parser as one past it, ics_text.hpp), and no rule of such an observance is finer than daily.
  bool readable = true;
  // How far apart the offsets of the observances it uses lie (libical shows no other).
  std::chrono::seconds spread{0};
  // Whether an observance it uses has a rule that is walked: one of BYWEEKNO without BYDAY, whose
  // weeks libical walks astray (back across years, past its UNTIL), or of another calendar
  // (RSCALE). Such rules are walked as libical walks them, each time they give a change, within a
  // room (`walk_room`): the changes left of the budget after the zone's other changes, at most the
  // steps left of the walks' own budget. A walk's steps are charged to the walks' budget, the
  // changes of a zone that fits to the budget of changes: a walk that needs more than its room
  // costs the walks after it, not the zones whose rules are not walked.
  bool walks = false;
  struct Walk {
    enum class End { Done, Astray, Cut };
    std::uint64_t room = 0;   // the times the walk was given
    std::uint64_t steps = 0;  // the steps it took (those that find a rule's start and end give none)
    std::uint64_t times = 0;  // the changes they gave
    // Done: to the rules' ends; Astray: a walk whose times stopped rising (libical's next walk of
    // the same rule goes another way: 20,000 times on one walk, millions on the next) ended it;
    // Cut: the room ended it (a time past it, or no room to begin).
    End end = End::Done;
  };
  // The walk, once made (a readable zone with room for its other changes).
  std::optional<Walk> walk;
};

// The room a walk of a zone's rules has when `left` changes are left of the budget and `steps_left`
// steps of the walks' budget: the changes left after its other changes, at most those steps.
std::uint64_t walk_room(const ZoneCost& cost, std::uint64_t left, std::uint64_t steps_left);

// What reading a zone costs the budgets when `left` changes are left of the one and `steps_left`
// steps of the walks' one: whether the zone fits (and is worked out), the changes it spends and
// the steps. A zone that fits spends its changes and its walk's times, and its walk's steps; one
// refused, or whose other changes pass `left`, nothing; one whose walk went astray the steps it
// took; one whose walk the room ended (or would end) its room in steps: the walks after it find
// that much less room, the zones whose rules are not walked as many changes as before. The same for
// a given cost, `left` and `steps_left`, however often it was walked.
struct ZoneCharge {
  bool fits = false;
  std::uint64_t spent = 0;
  std::uint64_t steps = 0;
};
ZoneCharge charge(const ZoneCost& cost, std::uint64_t left, std::uint64_t steps_left);

// A feed's own zones as libical finds them, kept with the parse for every day read: a TZID names
// the zone icalcomponent_get_timezone gives for its text (the VTIMEZONE's TZID unescaped, matched
// with the event's TZID parameter whatever it holds; of copies under one TZID the one that lookup
// gives, which libical works out), with its place among the feed's VTIMEZONEs and its cost,
// counted once from the text as parsed: working a zone out may rewrite its rules that never give a
// day (FeedZones), and neither that nor any earlier read changes what a zone costs. A zone whose
// walk the room ended is walked again when a later read leaves it more room (such a zone was never
// worked out, so its rules are as parsed).
class OwnZones {
 public:
  explicit OwnZones(icalcomponent* calendar) : calendar_(calendar) {}

  struct Own {
    icaltimezone* zone;
    icalcomponent* component;  // its VTIMEZONE
    std::size_t place;         // among the feed's VTIMEZONEs
    std::optional<ZoneCost> cost;
  };
  // The zone the feed defines under that TZID; none when it defines none.
  Own* find(const std::string& tzid);
  // Its cost, with `left` changes left of the budget and `steps_left` steps of the walks' (counted
  // the first time it is asked for, and walked again when they give its walk more room than the
  // room that ended it).
  const ZoneCost& cost(Own& own, std::uint64_t left, std::uint64_t steps_left);

 private:
  icalcomponent* calendar_;
  std::optional<std::map<icalcomponent*, std::size_t>> places_;  // made when first needed
  std::map<std::string, std::optional<Own>, std::less<>> found_;
};

// The zones the TZIDs of one feed name, each looked up once a day read: a feed may name one of
// thousands of its own VTIMEZONEs in each of hundreds of thousands of values.
//
// A zone the feed defines itself (OwnZones) is libical's work: its changes are worked out from its
// first observance to the end of the represented range (libical does that at the first conversion
// of a later year, and can crash doing it), under the watch's `aside`, so that what happens there
// is the zone's and not the event's that names it; so is what every event naming it needs of it
// (its offsets' spread), so that an event's cost does not grow with the zone's observances. A
// zone libical cannot be trusted with (ZoneCost::readable) is refused.
//
// The feed's own zones share one budget of changes worked out, kMostOwnZoneChanges (ics.hpp;
// MapLimits::zone_changes) a day read: a zone is charged, before it is worked out, its ZoneCost's
// changes, and a zone that would take the budget past its end is left out (`charge`). A walk of a
// zone's rules has a budget of its own, as many steps: a zone that fits is charged its walk's times
// as changes, and its steps; a walk stops once its times pass the changes left after the zone's
// others or its steps those left, the zone then left out and its room in steps spent, so that the
// walks after it have less, and the zones that are not walked the changes left. A rule that never
// gives a day (ics_cycle.hpp), which libical would search for one to the year 20000 as it works the
// zone out, is first written as one that gives DTSTART alone: the changes libical lists stay the
// same, and so does the zone's cost (OwnZones counted it before). The budget bounds what the feed's
// zones cost a day read, in time and memory: about a quarter of a million changes, each listed,
// sorted and kept (36 bytes each) by libical, and as many steps of the walks, whatever the feed
// holds. Zones written with their history (an observance per period, its rule bounded by UNTIL)
// cost what their periods hold, a few hundred changes each; the zones desktop clients write (two
// unbounded yearly rules from 1601) some 1,340 each, so 187 of them fit, and any number of copies
// of one of them costs one. A zone left out (refused, past the budget, or by the watch) is one
// nothing defines.
class FeedZones {
 public:
  FeedZones(icalcomponent* calendar, OwnZones& own, const EventWatch& watch,
            std::uint64_t changes = kMostOwnZoneChanges)
      : calendar_(calendar), own_(own), watch_(watch), changes_left_(changes), steps_left_(changes) {}

  icalcomponent* calendar() const { return calendar_; }

  // The zone a TZID names: a zone of the database, UTC or GMT, a Windows name, or one the feed
  // defines itself in a VTIMEZONE; none for a name nothing defines.
  const std::optional<IcsZone>& of(const std::string& tzid) {
    auto known = known_.find(tzid);
    if (known == known_.end()) known = known_.emplace(tzid, look_up(tzid)).first;
    return known->second;
  }

 private:
  std::optional<IcsZone> look_up(const std::string& tzid);
  // A zone the feed defines, its changes worked out; none when libical cannot be trusted with it
  // or it would take the budget past its end.
  std::optional<IcsZone> own_zone(OwnZones::Own& own);

  icalcomponent* calendar_;
  OwnZones& own_;
  const EventWatch& watch_;
  std::uint64_t changes_left_;  // of the own zones' budget
  std::uint64_t steps_left_;    // of their walks' budget
  std::map<std::string, std::optional<IcsZone>, std::less<>> known_;
};

// A DTSTART, DTEND, RECURRENCE-ID, EXDATE or RDATE value with its property's parameters. A
// wall-clock time in a skipped hour is moved forward by the gap (RFC 5545 3.3.5).
Result<IcsTime> parse_dt_value(FeedZones& zones, icalproperty* p, std::string_view value);
Result<IcsTime> parse_first_dt(FeedZones& zones, icalcomponent* c, std::string_view name);

// ---- Lengths (ics_times.cpp) -----------------------------------------------------------------

// The length of an event or of one of its instances: nominal days, counted on the wall clock of
// the start's zone (a day across a clock change is 23 or 25 hours, RFC 5545 3.3.6), then exact
// seconds.
struct Length {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
};

Length length_of(const icaldurationtype& d);
// The most a length can last, in seconds (a wall-clock day is at most 25 hours here).
std::int64_t longest(const Length& length);
// The end of an instance that starts at `start` (written in `zone`, a date when `is_date`).
SysNanos end_of(const IcsZone& zone, bool is_date, SysNanos start, const Length& length);
// DTEND minus DTSTART: whole days between two dates, else the exact time between the two
// instants (none when DTEND comes first); without a readable DTEND the DURATION; else a day for
// a date and nothing for a date-time.
Length length_of(FeedZones& zones, icalcomponent* c, const IcsTime& start);

// ---- Rules (ics_rules.cpp) -------------------------------------------------------------------

// The work one feed may cost for one day: steps of the rule iterators over all its events.
class Budget {
 public:
  explicit Budget(const MapLimits& limits) : steps_left_(limits.steps) {}

  // Takes one step; false once the steps are spent.
  bool step() {
    if (steps_left_ == 0) {
      spent_ = true;
      return false;
    }
    --steps_left_;
    return true;
  }
  bool spent() const { return spent_; }

 private:
  std::size_t steps_left_;
  bool spent_ = false;
};

// The parts of a monthly or yearly rule that choose its days, as ics_cycle reads them, for an
// iterator started at `start`; none for a rule of another FREQ, of a calendar other than the
// Gregorian (RSCALE), or with a BYDAY weekday libical would not know.
std::optional<PeriodRule> period_rule(const icalrecurrencetype& rule, Wall start);

// The occurrences a master's rule gives from `from` to `to` (instants), at most
// kOccurrenceCap, ascending; `capped` names the cap that cut the list. Each step is taken from
// the feed's budget; once it is spent the list stops (the caller checks the budget). Plain
// rules are expanded by arithmetic (unless `limits.wall_arithmetic` is false), all others by
// libical, within the window (unless `limits.bounded_iterator` is false).
Result<std::vector<SysNanos>> occurrences(const IcsTime& dtstart, const std::string& rrule, SysNanos from,
                                          SysNanos to, Budget& budget, std::string& capped, const MapLimits& limits);

}  // namespace nimbrel::calendar::ics::internal
