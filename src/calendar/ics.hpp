#pragma once
// iCalendar feeds: the events of one local day read from a feed's text, recurring events
// expanded into the occurrences that touch the day (libical stays inside ics.cpp and the files
// behind its private ics_internal.hpp: ics_times.cpp, ics_own_zones.cpp, ics_rules.cpp).
//
// libical can crash on a feed or hold a core in one call, so the program never runs this on a
// feed itself: the feed reader does, in a process of its own (ics_reader.hpp), on a
// `ParsedFeed` (parsed once, read for each day asked), noting through an `EventWatch` which
// master, override or zone of the feed's own it is on and leaving out those a reader died on. The tests and the bench
// call these functions directly.
//
// `ics` (libical stays behind `ics_internal.hpp`): `map_events(text, date, limits)` reads a feed
// for one day as RFC 5545 does. libical's parser gets the text with what it would cut mended first
// (`ics_text.hpp`: EXDATE and RDATE lines of more than 500 values split, an INTERVAL above 32,767
// or a rule part given twice made a bad rule, the folds of CR CR LF lines joined). Of a stream of
// calendars the first is read; when it holds no event and the text holds events elsewhere (hidden
// from the parser by mixed line breaks, in a later calendar, after its END, inside another of its
// components), the read fails with that reason rather than give an empty day. TZIDs are zones of
// the database, "UTC"/"GMT", 25 Windows names, or a VTIMEZONE of the feed itself, found as libical
// finds it (its TZID's text, unescaped; of copies under one TZID the one libical's lookup gives):
// then libical converts. One libical cannot be trusted with (an offset of an observance it uses
// outside ±23:59:59, a rule finer than daily) is refused; each other is worked out once with the
// spread of its STANDARD and DAYLIGHT offsets, all within one budget of changes, each zone charged
// at least those libical lists for it (its observances' DTSTARTs, RDATE values and rules' times up
// to their UNTIL, moved as libical moves it, their COUNT or the range's end; a rule that never
// gives a day spared libical's search for one; a rule libical walks astray walked as it walks it,
// within as many steps of a budget of the walks' own, stopped once it would pass what is left of
// either), counted once a parse, past which a zone is one nothing defines; each TZID looked up once
// a day read; anything else is local time after a warning. Dates take the date's first instant; a
// wall time in a skipped hour moves forward by the gap. Lengths are nominal days (a date's day,
// P1D) plus exact seconds, DTEND before DTSTART none, saturated at the range's end. Rules are
// walked on wall-clock times in their zone (a UTC UNTIL rewritten to DTSTART's wall time); a rule
// of only FREQ (SECONDLY to WEEKLY), INTERVAL and COUNT (rewritten to an UNTIL) or UNTIL is
// expanded by arithmetic from the window's start, any other by libical's iterator, which gives what
// libical gives walking from DTSTART (a rule finer than daily with an INTERVAL above 1 and BY
// parts, whose steps libical misplaces, is walked on DTSTART's steps by arithmetic, `ics_grid.hpp`,
// its first round and any part the walk does not model by libical at INTERVAL 1 kept to those
// steps, its COUNT counted on them and ending the walk): its own new start
// (`icalrecur_iterator_set_start`) misplaces occurrences and is not used; an uncounted rule starts
// at DTSTART moved by whole cycles of the rule to just before the day (whole days that are whole
// INTERVALs for a rule finer than daily; INTERVAL days or weeks for a daily or weekly rule of
// weekdays and times, made whole weeks for a daily one; else whole INTERVALs that are whole
// 400-year Gregorian cycles), a counted one at DTSTART. At most 100 occurrences (a time libical
// gives twice, for a repeated BY value, counts once) and 100,000 steps per event and day
// (`MapLimits::wall_arithmetic`: a test seam that sends every rule to libical). No libical call may
// run long: each rule handed to the iterator ends with the day (UNTIL, beside any COUNT; a period
// later for a rule whose times of one period libical may give out of order, in the order of its
// lists), and a counted one finer than daily more than 300,000 units (INTERVALs for a grid's)
// before the day, or whose walk the step cap ends before the day, is a bad rule; a monthly or
// yearly rule that never gives a day (`ics_cycle.hpp`) is not handed to libical, whose iterator
// would search to the year 20000 for one, and ends as libical would end it. BYSETPOS in a rule
// finer than daily (SECONDLY, MINUTELY and HOURLY alike) is ignored, as libical ignores it: a limit
// of the reading, whose occurrences are then those of the rule without it. DTSTART is always an
// instance, RDATE (periods too) adds and EXDATE removes instances with or without a rule; such
// events get the ids "UID/start in the rule's zone" (numeric offset), and a RECURRENCE-ID override
// replaces its instance (by date for a date series). Copies of one UID: the highest SEQUENCE, then
// DTSTAMP. `MapLimits`: one budget of iterator steps per feed and day; when it runs out the read
// fails whole; and the day's hold (kMostHeldBytes), counted on titles and ids made valid UTF-8
// (each ill-formed sequence a U+FFFD), as the program holds them. `event.hpp`'s `on_day` (shared
// with `eds`): a zero-length event belongs to the day holding its instant, 00:00 included.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "calendar/event.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::ics {

// At most this many occurrences of one event are looked at for one day.
inline constexpr std::size_t kOccurrenceCap = 100;
// At most this many steps of one rule are taken for one day (a rule that never reaches the day,
// or a secondly rule from long ago, ends here).
inline constexpr std::size_t kIterationCap = 100000;

// What one occurrence takes as the program holds it: the event, its own title and its own id.
inline std::uint64_t held_bytes(std::size_t title, std::size_t id) { return sizeof(CalendarEvent) + title + id; }
// The most a day's events may take, held. A day of real meetings takes kilobytes (two hundred
// events of a 200-byte title and a 100-byte id take some 100 KiB); this is forty times that, and
// what one day costs the program to take in and keep is no more (an event of a title of
// megabytes, or of ids of kilobytes in each of a hundred occurrences, is left out). The answer
// that brings them is never larger (the titles go once in it), far under the reader's answer cap.
inline constexpr std::uint64_t kMostHeldBytes = 4ull * 1024 * 1024;
// The changes all of a feed's own zones may take, worked out, for one day read: what libical
// lists for them, counted from their text before they are worked out (ics_internal.hpp's
// ZoneCost says what is counted, FeedZones what the budget bounds).
inline constexpr std::uint64_t kMostOwnZoneChanges = 250'000;

// The work reading one feed for one day may cost.
struct MapLimits {
  // Steps of the rule iterators over the whole feed (the same feed gives the same events on
  // every fetch). When they run out the read fails whole ("the feed's rules take more than
  // 1000000 steps for a day"): a day without the events after that point would pass for the
  // whole day. Processor time is the feed reader's to bound (ics_reader.hpp: the kernel's limits).
  std::size_t steps = 1'000'000;
  // What the day's events may take, held (held_bytes): an event whose occurrences would take them
  // past it is left out, with a warning (a title of megabytes in a hundred occurrences, a UID
  // of hundreds of kilobytes in each occurrence's id).
  std::uint64_t held = kMostHeldBytes;
  // The changes the feed's own zones may take, worked out, and the steps their walked rules may
  // take (a test seam makes them small).
  std::uint64_t zone_changes = kMostOwnZoneChanges;
  // Test seam: false sends every rule through libical's iterator, also the rules of FREQ
  // (SECONDLY to WEEKLY), INTERVAL and COUNT or UNTIL alone that are otherwise expanded by
  // arithmetic on wall time (the tests compare the two).
  bool wall_arithmetic = true;
  // Test seam: false lets libical's iterator walk from DTSTART as far as the rule alone bounds
  // it (to its own end), instead of ending each rule with the day and starting an uncounted one
  // just before it (the tests compare the two on rules cheap enough to run unbounded).
  bool bounded_iterator = true;
  // Test seam: false hands a monthly or yearly rule to libical's iterator even when one
  // Gregorian cycle of its periods shows that it never gives a day (libical then searches to the
  // year 20000 when the iterator is made; the tests compare the two).
  bool cycle_check = true;
};

// A part of a feed as a read names it: a master event (standing for every copy of its UID) or one
// override (an event with a RECURRENCE-ID), by its place among the feed's VEVENTs (0 the first),
// or a time zone the feed defines itself, by the place of its first VTIMEZONE among the feed's
// VTIMEZONEs; places stay the same for the same text.
struct FeedEvent {
  enum class Kind { Master, Override, Zone } kind = Kind::Master;
  std::size_t place = 0;
  std::string_view uid;  // a zone's TZID
};

// What the feed reader (ics_reader.hpp) watches of a read: which part of the feed is being read,
// and which to leave out.
struct EventWatch {
  // Called before each master and each override is read, and with none once the last is done.
  std::function<void(const FeedEvent*)> before;
  // Called with another part before work done for it while an event is read (or between
  // events), and with none once that work is done: an override whose RECURRENCE-ID its master
  // reads, a zone of the feed's own as it is looked up and its changes worked out. May nest.
  std::function<void(const FeedEvent*)> aside;
  // The events to leave out, by place: a master's leaves out every copy of its UID, an
  // override's that override alone (its master still reads its RECURRENCE-ID, so that the
  // occurrence it moved stays out of the series).
  std::set<std::size_t> left_out;
  // Overrides left out whose RECURRENCE-ID is not read either (the occurrence stays in its
  // series).
  std::set<std::size_t> unread;
  // The feed's own zones to leave out, by place: a TZID naming one is read as one nothing
  // defines (local time, after a warning).
  std::set<std::size_t> zones_left_out;
};

// A feed's text parsed once, read for any number of days. Freeing a deeply nested parse
// recurses once per level (libical), so the feed reader never frees one: it answers, and ends
// without freeing.
class ParsedFeed {
 public:
  // Fails with "not an iCalendar document", "parse iCalendar feed", or, when its first calendar
  // holds no event and the text holds some elsewhere, "its events could not be read: its line
  // breaks are mixed", "its events lie outside its first calendar" or "its events lie inside
  // another component".
  static Result<ParsedFeed> parse(std::string_view text);
  ParsedFeed(ParsedFeed&&) noexcept;
  ParsedFeed& operator=(ParsedFeed&&) noexcept;
  ~ParsedFeed();

  // As map_events, on this parse.
  Result<std::vector<CalendarEvent>> events(Date date, const MapLimits& limits = {}, const EventWatch& watch = {}) const;
  // As calendar_name.
  std::optional<std::string> name() const;

 private:
  struct Tree;
  explicit ParsedFeed(std::unique_ptr<Tree> tree);
  std::unique_ptr<Tree> tree_;
};

// Undoes iCalendar text escaping: "\n" and "\N" become a line feed, a backslash before any other
// character is dropped, a backslash at the very end stays.
std::string unescape(std::string_view text);
// The address of a "mailto:" value (any letter case), else the value unchanged.
std::string cal_address(std::string_view value);
// The feed's X-WR-CALNAME, unescaped; none when the text does not parse or has none.
std::optional<std::string> calendar_name(std::string_view text);

// The events of `date` in the feed, sorted by start (stable: masters and their occurrences in
// feed order, then moved occurrences). Fails as ParsedFeed::parse does, or when the step budget
// runs out; a single event that cannot be read is logged and left out.
Result<std::vector<CalendarEvent>> map_events(std::string_view text, Date date, const MapLimits& limits = {});

// What connecting a feed proves of its text, read in this process (the tests' fake account
// services; the program's own check goes through a feed reader: IcsProvider::check): that it
// reads for `date` (failing as map_events does; the events are not kept), and its calendar name
// (calendar_name).
Result<std::optional<std::string>> check_feed(std::string_view text, Date date);

}  // namespace nimbrel::calendar::ics
