// The machine's zone follows TZ as the C library does: zone names from the database, POSIX rule
// strings as libc reads them, anything else UTC. The C library itself is the reference.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <format>
#include <optional>
#include <string>

#include "core/local_time.hpp"
#include "tests/support/temp_env.hpp"

using namespace std::chrono;
using nimbrel::LocalTime;
using nimbrel::SysNanos;

namespace {

// What the C library says about an instant under the TZ in effect: offset and local date.
struct Libc {
  seconds offset;
  year_month_day date;
};
Libc libc_at(sys_seconds t) {
  const time_t tt = time_t(t.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  return {seconds{tm.tm_gmtoff}, year{tm.tm_year + 1900} / unsigned(tm.tm_mon + 1) / unsigned(tm.tm_mday)};
}

LocalTime ours(sys_seconds t) { return LocalTime::from_utc(SysNanos{t}); }

TEST(LocalZone, AgreesWithTheCLibraryAtEveryChange) {
  const char* zones[] = {
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "UTC0",
      "<+0530>-5:30",
      "IST-5:30",
      "JST-9",
      "NZST-12NZDT,M9.5.0,M4.1.0/3",                // southern: the change back comes first in the year
      "EST5EDT4,M3.2.0/2:00:00,M11.1.0/2",
      "<-03>3<-02>,M3.5.0/-2,M10.5.0/-1",            // changes at negative times of day
      "XXX3YYY,J60/0,J300/25",                       // Julian days without 29 February, a time past 24h
      "AAA-2BBB,59/1:30,300",                        // zero-based days with 29 February
      "ABC+25",                                      // hours past 24 are cut to 24
      "ABC-1DEF,M3.5.0,bogus",                       // a rule libc reads only in part
      "EST5:x",                                      // the same, oddly
      "Europe/Prague", ":America/New_York", "Australia/Lord_Howe",  // names stay the database's
      "Foo/Bar", "", "1abc",                         // no zone, no rule: UTC
  };
  for (const char* zone : zones) {
    nimbrel::testing::ScopedEnv tz("TZ", std::string(zone));
    ::tzset();
    SCOPED_TRACE(std::format("TZ={}", zone));
    // Hour by hour from 1960 to 2060; at each change of offset the exact second is found and
    // both sides of it are compared with the C library, and every 97th hour besides.
    const sys_seconds from{sys_days{1960y / January / 1}}, to{sys_days{2060y / January / 1}};
    seconds last = ours(from).offset;
    int changes = 0, mismatches = 0;
    long hour = 0;
    for (sys_seconds t = from + 1h; t < to && mismatches < 5; t += 1h, ++hour) {
      const auto here = ours(t);
      std::vector<sys_seconds> check;
      if (here.offset != last) {
        sys_seconds lo = t - 1h, hi = t;  // ours(lo) != ours(hi)
        while (hi - lo > 1s) {
          sys_seconds mid = lo + (hi - lo) / 2;
          (ours(mid).offset == last ? lo : hi) = mid;
        }
        check = {lo, hi};
        ++changes;
        last = here.offset;
      } else if (hour % 97 == 0) {
        check = {t};
      }
      for (sys_seconds c : check) {
        const Libc want = libc_at(c);
        const auto got = ours(c);
        if (got.offset != want.offset || got.date() != want.date) {
          ++mismatches;
          ADD_FAILURE() << "at " << std::format("{:%F %T}", c) << " UTC: offset " << got.offset.count() << " s, "
                        << nimbrel::format_day(got.date()) << "; libc " << want.offset.count() << " s, "
                        << nimbrel::format_day(want.date);
        }
      }
    }
    if (std::string_view(zone).find(',') != std::string_view::npos) {
      EXPECT_GT(changes, 100);
    }
  }
  ::tzset();
}

// The C library's own default (without a "posixrules" file, whose change instants it would
// otherwise shift by the offsets in ways of its own).
TEST(LocalZone, DaylightWithoutDatesTakesTheUsDates) {
  nimbrel::testing::ScopedEnv tz("TZ", std::string("CET-1CEST"));
  EXPECT_EQ(ours(sys_days{2025y / March / 9d} + 1h - 1s).offset, 1h);   // 02:00 local, second Sunday of March
  EXPECT_EQ(ours(sys_days{2025y / March / 9d} + 1h).offset, 2h);
  EXPECT_EQ(ours(sys_days{2025y / November / 2d} - 1s).offset, 2h);     // first Sunday of November, 02:00 local
  EXPECT_EQ(ours(sys_days{2025y / November / 2d}).offset, 1h);
}

// Wall-clock times: the earlier of two in a repeated hour, the time after the gap in a skipped one.
TEST(LocalZone, WallClockTimesUnderARule) {
  nimbrel::testing::ScopedEnv tz("TZ", std::string("CET-1CEST,M3.5.0,M10.5.0/3"));
  struct Case {
    local_seconds local;
    const char* text;
  } cases[] = {
      {local_days{2025y / July / 1d} + 12h, "2025-07-01T12:00:00+02:00"},
      {local_days{2025y / January / 1d} + 12h, "2025-01-01T12:00:00+01:00"},
      {local_days{2025y / October / 26d} + 2h + 30min, "2025-10-26T02:30:00+02:00"},  // repeated
      {local_days{2025y / March / 30d} + 2h + 30min, "2025-03-30T03:00:00+02:00"},    // skipped
  };
  for (const auto& c : cases)
    EXPECT_EQ(nimbrel::format_rfc3339(LocalTime::from_local(local_time<nimbrel::Nanos>{c.local})), c.text);
}

}  // namespace
