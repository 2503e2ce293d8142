// The day the page session tests write for today, at any hour of UTC: in their zone the clock
// reads noon, and today's lines lie between local midnight and a minute ago. The C library's
// clock (localtime_r under the same TZ) is the judge.
#include <time.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "core/local_time.hpp"
#include "tests/support/noon_zone.hpp"
#include "tests/support/probed_page.hpp"
#include "tests/support/temp_env.hpp"

namespace {

// The C library's wall clock at `t` under the current TZ.
struct tm libc_local(std::chrono::sys_seconds t) {
  ::tzset();
  const time_t at = t.time_since_epoch().count();
  struct tm out {};
  ::localtime_r(&at, &out);
  return out;
}

TEST(PageTestDay, TodayIsHalfOverWhateverTheHour) {
  using namespace std::chrono;
  std::mt19937_64 gen(20261217);
  // Every hour of a few days, at a random second of it, and random instants over years.
  std::vector<sys_seconds> instants;
  const sys_seconds start = sys_days{year{2026} / 12 / 16};
  for (int h = 0; h < 72; ++h) instants.push_back(start + hours(h) + seconds(gen() % 3600));
  for (int i = 0; i < 200; ++i) instants.push_back(sys_days{year{2000} / 1 / 1} + seconds(gen() % (100ULL * 365 * 86400)));
  for (const auto t : instants) {
    SCOPED_TRACE(std::format("{:%F %T} UTC", t));
    nimbrel::testing::ScopedEnv tz{"TZ", nimbrel::testing::noon_zone(t)};
    const struct tm now = libc_local(t);
    EXPECT_EQ(now.tm_hour, 12);
    const auto at = nimbrel::test::today_times(40, nimbrel::LocalTime::from_utc(t));
    ASSERT_EQ(at.size(), 40u);
    for (std::size_t i = 0; i < at.size(); ++i) {
      const struct tm line = libc_local(floor<seconds>(at[i].utc));
      EXPECT_EQ(std::tuple(line.tm_year, line.tm_yday), std::tuple(now.tm_year, now.tm_yday)) << i;
      EXPECT_LE(at[i].utc, t - minutes(1)) << i;
      if (i > 0) EXPECT_LT(at[i - 1].utc, at[i].utc) << i;
    }
    const struct tm first = libc_local(floor<seconds>(at[0].utc));
    EXPECT_EQ(std::tuple(first.tm_hour, first.tm_min, first.tm_sec), std::tuple(0, 0, 0));
  }
}

}  // namespace
