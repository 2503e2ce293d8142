#include "calendar/ics_cycle.hpp"

#include <algorithm>
#include <array>
#include <bitset>
#include <cstdlib>
#include <numeric>
#include <optional>

namespace nimbrel::calendar::ics {

namespace {

namespace chr = std::chrono;

// The Gregorian cycle, and the years it is walked in (any 400 years would do).
constexpr int kCycleYears = 400;
constexpr int kCycleMonths = 12 * kCycleYears;
constexpr int kCycleFirstYear = 2000;

// Days of a period by their number in it, 1 to 366.
using CycleDays = std::bitset<367>;

// The days a period holds, and how many values gave them (libical counts a negative BYSETPOS
// back from that number: BYMONTHDAY=1,1,2 gives two days, and BYSETPOS=-1 none of them).
struct PeriodDays {
  CycleDays days;
  int values = 0;
};

bool cycle_values_within(const std::vector<int>& values, int most) {
  return std::ranges::all_of(values, [most](int v) { return v != 0 && std::abs(v) <= most; });
}

// Whether every part is one modelled here, with values libical takes.
bool cycle_modelled(const PeriodRule& rule) {
  if (rule.interval < 1 || !rule.start.ok() || !rule.week_numbers.empty()) return false;
  if (!std::ranges::all_of(rule.months, [](int m) { return m >= 1 && m <= 12; })) return false;
  if (!cycle_values_within(rule.month_days, 31) || !cycle_values_within(rule.year_days, 366) ||
      !cycle_values_within(rule.set_positions, 366))
    return false;
  if (!std::ranges::all_of(rule.weekdays, [](const WeekdayPart& w) { return w.day.ok() && std::abs(w.ordinal) <= 53; }))
    return false;
  // libical refuses BYYEARDAY in a monthly rule, and expands it in a yearly one only with BYDAY.
  return rule.year_days.empty() || (rule.yearly && rule.months.empty() && rule.month_days.empty());
}

// The days BYDAY names in a span of `length` days (a month, or a year) whose first day is a
// `first`: an ordinal counts in the span.
CycleDays cycle_weekdays(const std::vector<WeekdayPart>& parts, chr::weekday first, int length) {
  CycleDays out;
  const chr::weekday last = first + chr::days{length - 1};
  for (const WeekdayPart& part : parts) {
    const int first_day = 1 + static_cast<int>((part.day - first).count());
    const int last_day = length - static_cast<int>((last - part.day).count());
    if (part.ordinal == 0) {
      for (int d = first_day; d <= length; d += 7) out.set(d);
    } else if (part.ordinal > 0) {
      if (const int d = first_day + 7 * (part.ordinal - 1); d <= length) out.set(d);
    } else if (const int d = last_day + 7 * (part.ordinal + 1); d >= 1) {
      out.set(d);
    }
  }
  return out;
}

// Adds the days BYMONTHDAY (DTSTART's day when not given) names in a month of `length` days
// that starts after `offset` days of the period.
void cycle_add_month_days(const PeriodRule& rule, PeriodDays& period, int offset, int length) {
  const auto add = [&](int v) {
    if (std::abs(v) > length) return;
    period.days.set(offset + (v > 0 ? v : length + 1 + v));
    ++period.values;
  };
  if (rule.month_days.empty())
    add(static_cast<int>(unsigned(rule.start.day())));
  else
    std::ranges::for_each(rule.month_days, add);
}

// A month of `length` days whose first day is a `first`.
PeriodDays cycle_month(const PeriodRule& rule, chr::weekday first, int length) {
  PeriodDays period;
  cycle_add_month_days(rule, period, 0, length);
  if (!rule.weekdays.empty()) {
    CycleDays chosen = cycle_weekdays(rule.weekdays, first, length);
    if (!rule.month_days.empty()) chosen &= period.days;
    period.days = chosen;
    period.values = static_cast<int>(chosen.count());
  }
  return period;
}

// A year.
PeriodDays cycle_year(const PeriodRule& rule, chr::year y) {
  const int length = y.is_leap() ? 366 : 365;
  const chr::sys_days new_year{y / chr::January / 1};
  const auto offset = [&](int m) {
    return static_cast<int>((chr::sys_days{y / chr::month(unsigned(m)) / 1} - new_year).count());
  };
  const auto month_length = [&](int m) {
    return static_cast<int>(unsigned((y / chr::month(unsigned(m)) / chr::last).day()));
  };
  PeriodDays period;
  if (!rule.year_days.empty()) {
    for (int v : rule.year_days) {
      if (std::abs(v) > length) continue;
      period.days.set(v > 0 ? v : length + 1 + v);
      ++period.values;
    }
  } else if (rule.months.empty()) {
    const int m = static_cast<int>(unsigned(rule.start.month()));
    cycle_add_month_days(rule, period, offset(m), month_length(m));
  } else {
    for (int m : rule.months) cycle_add_month_days(rule, period, offset(m), month_length(m));
  }
  if (rule.weekdays.empty()) return period;

  // BYDAY keeps the days BYYEARDAY or BYMONTHDAY gave, or replaces DTSTART's: in each BYMONTH
  // month (as often as it is listed), else in the whole year.
  const bool limits = !rule.year_days.empty() || !rule.month_days.empty();
  period.values = 0;
  const auto apply = [&](int from, chr::weekday first, int span) {
    const CycleDays chosen = cycle_weekdays(rule.weekdays, first, span);
    for (int d = 1; d <= span; ++d) {
      const bool kept = chosen[d] && (!limits || period.days[from + d]);
      period.days[from + d] = kept;
      period.values += kept;
    }
  };
  if (rule.months.empty()) {
    apply(0, chr::weekday{new_year}, length);
  } else {
    for (int m : rule.months)
      apply(offset(m), chr::weekday{chr::sys_days{y / chr::month(unsigned(m)) / 1}}, month_length(m));
  }
  return period;
}

// Whether BYSETPOS (when given) picks one of the period's days.
bool cycle_picks(const PeriodRule& rule, const PeriodDays& period) {
  const int n = static_cast<int>(period.days.count());
  if (rule.set_positions.empty()) return n > 0;
  return std::ranges::any_of(rule.set_positions, [&](int p) {
    if (p > 0) return p <= n;
    const int day = period.values + 1 + p;  // counted back from the values, not the days
    return day >= 1 && day <= n;
  });
}

// The place of a year in the cycle, 0 to 399.
int cycle_place(chr::year y) {
  return ((static_cast<int>(y) - kCycleFirstYear) % kCycleYears + kCycleYears) % kCycleYears;
}

bool cycle_lists(const std::vector<int>& values, int v) { return std::ranges::find(values, v) != values.end(); }

Reach cycle_reach_yearly(const PeriodRule& rule) {
  // Whether a year holds a day depends only on the weekday of 1 January and its length.
  std::array<std::optional<bool>, 14> known;
  const auto holds = [&](chr::year y) {
    auto& k = known[chr::weekday{chr::sys_days{y / chr::January / 1}}.c_encoding() * 2 + (y.is_leap() ? 1 : 0)];
    if (!k) k = cycle_picks(rule, cycle_year(rule, y));
    return *k;
  };
  const int first = cycle_place(rule.start.year());
  const int step = rule.interval % kCycleYears;
  const int periods = kCycleYears / std::gcd(kCycleYears, rule.interval);
  for (int j = 0; j < periods; ++j)
    if (holds(chr::year{kCycleFirstYear + (first + j * step) % kCycleYears})) return Reach::Some;
  return Reach::None;
}

Reach cycle_reach_monthly(const PeriodRule& rule) {
  // Whether a month holds a day depends only on the weekday it starts on and its length.
  std::array<std::optional<bool>, 7 * 4> known;
  const auto holds = [&](int index) {  // months from January of kCycleFirstYear
    const chr::year_month ym{chr::year{kCycleFirstYear + index / 12}, chr::month(unsigned(index % 12 + 1))};
    const chr::weekday first{chr::sys_days{ym / 1}};
    const int length = static_cast<int>(unsigned((ym / chr::last).day()));
    auto& k = known[first.c_encoding() * 4 + (length - 28)];
    if (!k) k = cycle_picks(rule, cycle_month(rule, first, length));
    return *k;
  };
  const int start_month = static_cast<int>(unsigned(rule.start.month()));
  const int first = cycle_place(rule.start.year()) * 12 + start_month - 1;
  const int step = rule.interval % kCycleMonths;
  const int periods = kCycleMonths / std::gcd(kCycleMonths, rule.interval);
  for (int j = 0; j < periods; ++j) {
    const int index = (first + j * step) % kCycleMonths;
    if (!rule.months.empty() && !cycle_lists(rule.months, index % 12 + 1)) continue;
    if (holds(index)) return Reach::Some;
  }
  // libical starts in DTSTART's month, which BYMONTH does not filter: days there make an iterator.
  if (!rule.months.empty() && !cycle_lists(rule.months, start_month) && holds(first)) return Reach::StartMonthOnly;
  return Reach::None;
}

}  // namespace

Reach reach(const PeriodRule& rule) {
  if (!cycle_modelled(rule)) return Reach::Some;
  return rule.yearly ? cycle_reach_yearly(rule) : cycle_reach_monthly(rule);
}

}  // namespace nimbrel::calendar::ics
