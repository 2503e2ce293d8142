#pragma once
// Recurring events made at random from a seed, for the iCalendar reader's tests and its bench:
// every FREQ, INTERVALs, BY parts of every kind (values that exist, values that never come,
// ordinals, BYSETPOS), COUNT, UNTIL or neither, and DTSTART in UTC, in a zone east or west of
// UTC, floating or as a date, with a length. Each comes with the day it is read for.
//
// `RuleCost::Any` makes them as hostile as a feed may be (DTSTART centuries away, rules that
// never match). `RuleCost::Unbounded` keeps every rule cheap enough for libical's iterator to
// run with nothing but the rule to end it: DTSTART at most 20,000 INTERVALs before the day,
// and either an UNTIL soon after the day, or an INTERVAL of 1 with only BY parts that match
// within a day or so (so that a COUNT, or no end at all, stops the walk soon after the day);
// no BYSETPOS for a monthly or yearly rule.
//
// `next_sparse` makes monthly and yearly rules whose BY parts name few days, around the day they
// are read for: many never match (libical then searches to the year 20000 as it makes the
// iterator, up to a second and a half: for a small sample), some match once in years, some on
// the day.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <format>
#include <random>
#include <string>
#include <vector>

namespace nimbrel::testing {

enum class RuleCost { Any, Unbounded };

struct RandomRuleEvent {
  std::string lines;  // DTSTART, a DURATION perhaps, and RRULE, each ending in "\r\n"
  std::chrono::year_month_day date;
};

class RandomRules {
 public:
  explicit RandomRules(std::uint32_t seed) : rng_(seed) {}

  RandomRuleEvent next(RuleCost cost) {
    using namespace std::chrono;
    const sys_days date = pick_date();
    const int freq = uniform(0, 6);  // SECONDLY to YEARLY
    const int style = uniform(0, 4);
    const bool is_date = style == 4;
    const bool open = cost == RuleCost::Any ? chance(0.7) : chance(0.5);
    const int interval = cost == RuleCost::Unbounded && open ? 1 : (chance(0.5) ? 1 : uniform(2, freq < 3 ? 15 : 4));

    // DTSTART: a distance before the day (after it, now and then).
    std::int64_t before = 0;
    if (cost == RuleCost::Any)
      before = static_cast<std::int64_t>(std::exp(std::uniform_real_distribution<double>(0, std::log(1e10))(rng_)));
    else if (freq < 3)
      before = std::int64_t{uniform(0, 20'000)} * interval * kUnit[freq];
    else
      before = std::int64_t{uniform(0, 3000)} * 86'400;
    if (chance(0.1)) before = -std::int64_t{uniform(0, 3 * 86'400)};
    const sys_seconds start = floor<days>(sys_seconds{date} - seconds{before}) + seconds{uniform(0, 86'399)};

    std::string rule = std::format("FREQ={}", kFreqs[freq]);
    if (interval > 1 || chance(0.1)) rule += std::format(";INTERVAL={}", interval);
    rule += cost == RuleCost::Unbounded && open ? dense_parts(freq) : any_parts(freq, cost);
    if (open) {
      if (chance(0.5)) rule += std::format(";COUNT={}", cost == RuleCost::Any ? uniform(1, 10'000'000) : uniform(1, 5000));
    } else {
      // UNTIL: for a cheap rule, soon after the day (15,000 units of a FREQ finer than daily).
      const std::int64_t room = cost == RuleCost::Any ? 200LL * 365 * 86'400
                                : freq < 3 ? std::int64_t{15'000} * kUnit[freq]
                                           : std::int64_t{5} * 365 * 86'400;
      const sys_seconds until = sys_seconds{date} + seconds{uniform64(-2 * 86'400, room)};
      if (is_date)
        rule += std::format(";UNTIL={:%Y%m%d}", floor<days>(until));
      else
        rule += std::format(";UNTIL={:%Y%m%dT%H%M%S}{}", until, style == 3 ? "" : "Z");
    }

    std::string lines = dtstart(style, start);
    static constexpr const char* kLengths[] = {"", "PT0S", "PT30M", "PT25H", "P2D"};
    if (const char* length = kLengths[uniform(0, 4)]; *length) lines += std::format("DURATION:{}\r\n", length);
    lines += "RRULE:" + rule + "\r\n";
    return {lines, year_month_day{date}};
  }

  // A monthly or yearly rule around a day: each BY part names that day (its month, its day of
  // the month from either end, its weekday with its ordinal in the month or the year, its day of
  // the year) or values that seldom or never come (the 29th to 31st, a fourth or fifth weekday,
  // a BYSETPOS up to 7); an INTERVAL and a DTSTART that may or may not reach the day's period.
  RandomRuleEvent next_sparse() {
    using namespace std::chrono;
    const sys_days date = pick_sparse_date();
    const year_month_day ymd{date};
    const bool yearly = chance(0.5);
    const int interval = chance(0.6) ? 1 : kSparseIntervals[uniform(0, 5)];
    const int month = int(unsigned(ymd.month())), mday = int(unsigned(ymd.day()));
    const int length = int(unsigned((ymd.year() / ymd.month() / last).day()));
    const int yday = int((date - sys_days{ymd.year() / January / 1}).count()) + 1;
    const int year_length = ymd.year().is_leap() ? 366 : 365;
    const char* weekday_name = kDays[std::chrono::weekday{date}.iso_encoding() - 1];

    std::string rule = std::format("FREQ={}", yearly ? "YEARLY" : "MONTHLY");
    if (interval > 1) rule += std::format(";INTERVAL={}", interval);
    const bool by_month = chance(0.5);
    if (by_month)
      rule += ";BYMONTH=" + values([&] {
        if (chance(0.5)) return std::to_string(month);
        return chance(0.4) ? std::string("2") : number(1, 12, false);  // February's days are fewest
      });
    const bool by_month_day = chance(0.6);
    if (by_month_day)
      rule += ";BYMONTHDAY=" + values([&] {
        if (chance(0.4)) return std::to_string(chance(0.5) ? mday : mday - length - 1);
        return chance(0.6) ? number(29, 31, true) : number(1, 31, true);
      });
    if (yearly && !by_month && !by_month_day && chance(0.4))
      rule += ";BYYEARDAY=" + values([&] {
        if (chance(0.5)) return std::to_string(chance(0.5) ? yday : yday - year_length - 1);
        static constexpr int kRare[] = {366, -366, 60, -306, 59, 365};
        return std::to_string(kRare[uniform(0, 5)]);
      });
    if (chance(0.5)) {
      // Ordinals count in the month, or in the year for a yearly rule without BYMONTH.
      const bool in_year = yearly && !by_month;
      const int n = in_year ? (yday - 1) / 7 + 1 : (mday - 1) / 7 + 1;
      const int back = in_year ? -((year_length - yday) / 7 + 1) : -((length - mday) / 7 + 1);
      rule += ";BYDAY=" + values([&] {
        if (chance(0.5)) return sparse_weekday(weekday_name, n, back);
        return sparse_weekday(kDays[uniform(0, 6)], uniform(4, 5), -uniform(4, 5));
      });
    }
    if (chance(0.3)) rule += std::format(";BYSETPOS={}", values([&] { return number(1, 7, true); }));
    if (chance(0.2)) rule += std::format(";BYHOUR={}", values([&] { return number(0, 23, false); }));
    const int style = uniform(0, 4);  // DTSTART in UTC, Berlin, New York, floating, or a date
    if (const int end = uniform(0, 4); end == 0)
      rule += std::format(";COUNT={}", uniform(1, 1000));
    else if (end == 1)
      rule += std::format(";UNTIL={:%Y%m%d}{}", date + days{uniform(-366, 5 * 366)}, style == 4 ? "" : "T235959Z");

    // DTSTART whole INTERVALs before the day's period, or anywhere in the decades before (at most
    // 300 years), on the day's day of the month or another.
    const int most = yearly ? 300 : 3600;
    const int periods = chance(0.7) ? interval * uniform(0, most / interval) : uniform(0, most / 3);
    const year_month day_month{ymd.year(), ymd.month()};
    const year_month start_month = yearly ? day_month - years{periods} : day_month - months{periods};
    const unsigned start_length = unsigned((start_month / last).day());
    const unsigned start_day =
        chance(0.5) ? std::min(unsigned(mday), start_length) : unsigned(uniform(1, int(start_length)));
    const sys_seconds start = sys_days{start_month / std::chrono::day{start_day}} + seconds{uniform(0, 86'399)};
    std::string lines = dtstart(style, start);
    lines += "RRULE:" + rule + "\r\n";
    return {lines, ymd};
  }

 private:
  static constexpr const char* kFreqs[] = {"SECONDLY", "MINUTELY", "HOURLY", "DAILY", "WEEKLY", "MONTHLY", "YEARLY"};
  static constexpr std::int64_t kUnit[] = {1, 60, 3600};
  static constexpr const char* kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  std::int64_t uniform64(std::int64_t low, std::int64_t high) {
    return std::uniform_int_distribution<std::int64_t>(low, high)(rng_);
  }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // The DTSTART line of a style: UTC, two zones, floating local time, or a date.
  static std::string dtstart(int style, std::chrono::sys_seconds start) {
    using namespace std::chrono;
    switch (style) {
      case 0: return std::format("DTSTART:{:%Y%m%dT%H%M%S}Z\r\n", start);
      case 1: return std::format("DTSTART;TZID=Europe/Berlin:{:%Y%m%dT%H%M%S}\r\n", start);
      case 2: return std::format("DTSTART;TZID=America/New_York:{:%Y%m%dT%H%M%S}\r\n", start);
      case 3: return std::format("DTSTART:{:%Y%m%dT%H%M%S}\r\n", start);
      default: return std::format("DTSTART;VALUE=DATE:{:%Y%m%d}\r\n", floor<days>(start));
    }
  }

  // The days read: the clock-change days of both zones, or any day of 2024 to 2026.
  std::chrono::sys_days pick_date() {
    using namespace std::chrono;
    static constexpr year_month_day kChanges[] = {2025y / March / 9, 2025y / March / 30, 2025y / October / 26,
                                                  2025y / November / 2};
    if (chance(0.3)) return sys_days{kChanges[uniform(0, 3)]};
    return sys_days{2024y / January / 1} + days{uniform(0, 3 * 365)};
  }

  // One to three values, each made by `value`, joined by commas.
  template <typename Value>
  std::string values(Value value) {
    std::string out;
    for (int n = uniform(1, 3); n > 0; --n) out += (out.empty() ? "" : ",") + value();
    return out;
  }
  std::string number(int low, int high, bool negative_too) {
    const int n = uniform(low, high);
    return std::format("{}{}", negative_too && chance(0.3) ? "-" : "", n);
  }
  std::string weekday(bool ordinal) {
    if (!ordinal || chance(0.5)) return kDays[uniform(0, 6)];
    return number(1, 5, true) + kDays[uniform(0, 6)];
  }

  // Any BY parts, each now and then: values that exist and values that never come together.
  // A monthly or yearly rule whose BYSETPOS never matches has libical search to the year 20000
  // when it is made: not for an unbounded walk.
  std::string any_parts(int freq, RuleCost cost) {
    std::string out;
    bool some = false;
    const auto part = [&](double p, const char* name, auto make) {
      if (!chance(p)) return;
      out += std::format(";{}={}", name, values(make));
      some = true;
    };
    part(0.25, "BYMONTH", [&] { return number(1, 12, false); });
    part(0.25, "BYMONTHDAY", [&] { return number(1, 31, true); });
    part(0.1, "BYYEARDAY", [&] { return number(1, 366, true); });
    part(freq == 6 ? 0.2 : 0.03, "BYWEEKNO", [&] { return number(1, 53, true); });
    part(0.3, "BYDAY", [&] { return weekday(freq >= 5); });
    part(0.2, "BYHOUR", [&] { return number(0, 23, false); });
    part(0.2, "BYMINUTE", [&] { return number(0, 59, false); });
    part(0.2, "BYSECOND", [&] { return number(0, 59, false); });
    if (some && (cost == RuleCost::Any || freq < 5) && chance(0.2))
      out += std::format(";BYSETPOS={}", values([&] { return number(1, 5, true); }));
    if (chance(0.05)) out += std::format(";WKST={}", kDays[uniform(0, 6)]);
    return out;
  }

  // BY parts a rule of INTERVAL 1 of that FREQ meets within about a day (a month or a year for
  // the coarser ones, whose steps are few).
  std::string dense_parts(int freq) {
    std::string out;
    const auto part = [&](bool allowed, const char* name, auto make) {
      if (allowed && chance(0.3)) out += std::format(";{}={}", name, values(make));
    };
    part(true, "BYSECOND", [&] { return number(0, 59, false); });
    part(true, "BYMINUTE", [&] { return number(0, 59, false); });
    part(freq >= 1, "BYHOUR", [&] { return number(0, 23, false); });
    part(freq >= 2, "BYDAY", [&] { return weekday(false); });
    part(freq >= 3, "BYMONTH", [&] { return number(1, 12, false); });
    part(freq >= 5, "BYMONTHDAY", [&] { return number(1, 28, false); });
    return out;
  }

  static constexpr int kSparseIntervals[] = {2, 3, 4, 12, 48, 400};

  // The days read for sparse rules: month ends and 29 February more often than others.
  std::chrono::sys_days pick_sparse_date() {
    using namespace std::chrono;
    const year y{uniform(2024, 2026)};
    if (chance(0.2)) return sys_days{2024y / February / 29};
    const month m{unsigned(uniform(1, 12))};
    const unsigned length = unsigned((y / m / last).day());
    const unsigned d = chance(0.4) ? length - unsigned(uniform(0, 3)) : unsigned(uniform(1, int(length)));
    return sys_days{y / m / std::chrono::day{d}};
  }

  // A weekday with an ordinal `n` (from the start) or `back` (from the end) of a span, or none.
  std::string sparse_weekday(const char* name, int n, int back) {
    switch (uniform(0, 2)) {
      case 0: return name;
      case 1: return std::format("{}{}", n, name);
      default: return std::format("{}{}", back, name);
    }
  }

  std::mt19937 rng_;
};

}  // namespace nimbrel::testing
