#pragma once
// Local date-times: an instant to the nanosecond together with the UTC offset it is shown in,
// and the machine's time zone, which TZ chooses as it does for the C library (see local_zone).
// Every part of the program that shows, files or parses local time goes through this layer.
//
// The range represented: dates `kFirstDay`..`kLastDay` (1677-09-23..2262-04-09) and instants
// `kFirstInstant`..`kLastInstant`, kept a day or two clear of the ends of nanosecond time points so
// offsets and local midnights never overflow. Readers and command arguments refuse anything outside
// ("input is out of range"); `plus_ms` saturates at `kLastInstant`.
//
// `Zone` (local_zone.cpp): a zone of the database (std::chrono tzdb) or a POSIX rule (`posix_tz`, a
// port of glibc's reader, quirks included). `local_zone()` follows TZ as libc does: unset → system
// zone, empty → UTC, a database name (":" and zoneinfo paths allowed), else a POSIX rule
// ("CET-1CEST,M3.5.0,M10.5.0/3", "UTC0"), else UTC; re-read on each call, and the last offset
// period is remembered per thread. `tests/core/local_zone_test` compares it with `localtime_r` at
// every change from 1960 to 2060.
#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/posix_tz.hpp"

namespace nimbrel {

using Nanos = std::chrono::nanoseconds;
using SysNanos = std::chrono::sys_time<Nanos>;

// A time zone: a zone of the time-zone database, or a POSIX rule ("CET-1CEST,M3.5.0,M10.5.0/3")
// that TZ may hold instead of a zone name. Cheap to copy.
class Zone {
 public:
  explicit Zone(const std::chrono::time_zone* zone);
  explicit Zone(const posix_tz::Rule& rule);
  static Zone utc();

  // The offset in effect at an instant.
  std::chrono::seconds offset_at(SysNanos t) const;
  // The instant of a wall-clock time: the earlier of two in a repeated hour, the time after
  // the gap in a skipped one.
  SysNanos to_utc(std::chrono::local_time<Nanos> local) const;

 private:
  posix_tz::Period period_at(std::chrono::sys_seconds t) const;

  const std::chrono::time_zone* database_ = nullptr;
  posix_tz::Rule rule_;   // when not a zone of the database
  std::uint64_t id_ = 0;  // names the zone in the per-thread memory of the last offset period
};

// The machine's time zone, chosen by TZ as the C library chooses it: unset, the system's zone;
// empty, UTC; a zone name of the database (a leading ':', and a path into the zoneinfo folder,
// are allowed); otherwise a POSIX rule as libc reads it; failing that, UTC. TZ is looked at on
// every call (a comparison with the text seen last), so a changed TZ takes effect at once. The
// zone is kept per thread; the reference stays valid for the thread's life.
const Zone& local_zone();

struct LocalTime {
  SysNanos utc{};                  // the instant
  std::chrono::seconds offset{0};  // local = utc + offset

  // The instant in the machine's time zone at that instant.
  static LocalTime from_utc(SysNanos utc);
  // The instant in a given zone (for loops that look the machine's zone up once).
  static LocalTime from_utc(SysNanos utc, const Zone& zone);
  // The current time in the machine's time zone.
  static LocalTime now();
  // A wall-clock time of the machine's time zone (the earlier of two in a repeated hour, the
  // time after the gap in a skipped one).
  static LocalTime from_local(std::chrono::local_time<Nanos> local);

  // The same instant in the machine's time zone.
  LocalTime in_local_zone() const { return from_utc(utc); }
  std::chrono::local_time<Nanos> local() const {
    return std::chrono::local_time<Nanos>{utc.time_since_epoch() + offset};
  }
  // The date of the wall clock in the offset this value carries.
  std::chrono::year_month_day date() const;
  // This value moved by a number of milliseconds, keeping the offset; saturates at
  // kLastInstant.
  LocalTime plus_ms(std::uint64_t ms) const;

  // Equal when instant and offset are equal; use `utc` to compare instants.
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};

// The range the program represents. Nanosecond time points reach from 1677-09-21 to
// 2262-04-11; the dates allowed keep two days clear of both ends and the instants one more, so
// that an instant in range shown in any UTC offset (less than a day), and the local midnight
// of a date in range, can be computed without overflow.
inline constexpr std::chrono::year_month_day kFirstDay{std::chrono::year{1677}, std::chrono::September,
                                                       std::chrono::day{23}};
inline constexpr std::chrono::year_month_day kLastDay{std::chrono::year{2262}, std::chrono::April,
                                                      std::chrono::day{9}};
inline constexpr SysNanos kFirstInstant{std::chrono::sys_days{kFirstDay} + std::chrono::days{1}};
inline constexpr SysNanos kLastInstant{std::chrono::sys_days{kLastDay} - std::chrono::nanoseconds{1}};

inline constexpr bool in_range(SysNanos t) { return t >= kFirstInstant && t <= kLastInstant; }
inline constexpr bool in_range(std::chrono::year_month_day day) {
  return day.ok() && day >= kFirstDay && day <= kLastDay;
}


// RFC 3339 text: 2025-03-14T09:30:15.250+01:00; the fraction has 3, 6 or 9 digits and is left out
// on a whole second; a zero offset is written Z.
std::string format_rfc3339(const LocalTime& t);
// The same text appended to `out` (no allocation of its own, for writers of long answers).
void append_rfc3339(std::string& out, const LocalTime& t);
// The same text with a zero offset written +00:00, never Z (the live events' form: the page's
// transcript lines and the agent sessions' stamps).
std::string format_rfc3339_numeric(const LocalTime& t);
// The form used in messages: 2025-03-14 09:30:15.250 +01:00 (a zero offset is +00:00).
std::string format_message(const LocalTime& t);
// Parses RFC 3339 text keeping its offset. Accepts 'T', 't' or a blank between date and time, 'Z'
// or 'z', and 1 to 9 fraction digits (more are cut). None when the text is no date-time or
// names an instant out of range.
std::optional<LocalTime> parse_rfc3339(std::string_view text);

// A day key: YYYY-MM-DD.
std::string format_day(std::chrono::year_month_day day);
// Reads a day key in its canonical form only (four, two and two digits, a valid date).
std::optional<std::chrono::year_month_day> parse_day(std::string_view text);

}  // namespace nimbrel
