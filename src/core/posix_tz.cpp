#include "core/posix_tz.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace nimbrel::posix_tz {

using namespace std::chrono;

namespace {

// The steps below follow the C library's reader (tzset.c) one for one, numbers read with the
// same sscanf formats, so that every text means what it means to libc.

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A zone abbreviation: three or more letters, or "<...>" holding three or more letters, digits,
// '+' or '-'.
bool take_name(const char*& tz) {
  const char* p = tz;
  while (is_alpha(*p)) ++p;
  if (p - tz >= 3) {
    tz = p;
    return true;
  }
  p = tz;
  if (*p++ != '<') return false;
  const char* start = p;
  while (is_alpha(*p) || is_digit(*p) || *p == '+' || *p == '-') ++p;
  if (p - start < 3 || *p++ != '>') return false;
  tz = p;
  return true;
}

long hms(unsigned short hh, unsigned short mm, unsigned short ss) {
  return std::min<long>(ss, 59) + std::min<long>(mm, 59) * 60 + std::min<long>(hh, 24) * 3600;
}

// [+|-]hh[:mm[:ss]], counted west of UTC. The standard offset is required; a missing daylight
// offset is one hour east of the standard one.
bool take_offset(const char*& tz, Rule& rule, bool daylight) {
  const char* p = tz;
  if (!daylight && (*p == '\0' || (*p != '+' && *p != '-' && !is_digit(*p)))) return false;
  long sign = -1;
  if (*p == '+' || *p == '-') sign = *p++ == '-' ? 1 : -1;
  tz = p;
  unsigned short hh = 0, mm = 0, ss = 0;
  int consumed = 0;
  Part& part = daylight ? rule.daylight : rule.standard;
  if (std::sscanf(p, "%hu%n:%hu%n:%hu%n", &hh, &consumed, &mm, &consumed, &ss, &consumed) > 0) {
    part.offset = seconds{sign * hms(hh, mm, ss)};
  } else if (!daylight) {
    part.offset = seconds{0};
    return false;
  } else {
    part.offset = rule.standard.offset + hours{1};
  }
  tz = p + consumed;
  return true;
}

// ,start[/time] or ,end[/time]; with nothing left, the US dates.
bool take_change(const char*& tz, Part& part, bool into_daylight) {
  const char* p = tz;
  p += *p == ',';
  if (*p == 'J' || is_digit(*p)) {
    part.type = *p == 'J' ? Part::Type::J1 : Part::Type::J0;
    if (part.type == Part::Type::J1 && !is_digit(*++p)) return false;
    char* end = nullptr;
    unsigned long d = std::strtoul(p, &end, 10);
    if (end == p || d > 365) return false;
    if (part.type == Part::Type::J1 && d == 0) return false;
    part.d = unsigned(d);
    p = end;
  } else if (*p == 'M') {
    part.type = Part::Type::M;
    unsigned short m = 0, n = 0, d = 0;
    int consumed = 0;
    int got = std::sscanf(p, "M%hu.%hu.%hu%n", &m, &n, &d, &consumed);
    part.m = m, part.n = n, part.d = d;
    if (got != 3 || m < 1 || m > 12 || n < 1 || n > 5 || d > 6) return false;
    p += consumed;
  } else if (*p == '\0') {
    part.type = Part::Type::M;
    part.m = into_daylight ? 3 : 11;
    part.n = into_daylight ? 2 : 1;
    part.d = 0;
  } else {
    return false;
  }
  if (*p != '\0' && *p != '/' && *p != ',') return false;
  if (*p == '/') {
    ++p;
    if (*p == '\0') return false;
    const bool negative = *p == '-';
    p += negative;
    unsigned short hh = 2, mm = 0, ss = 0;
    int consumed = 0;
    std::sscanf(p, "%hu%n:%hu%n:%hu%n", &hh, &consumed, &mm, &consumed, &ss, &consumed);
    p += consumed;
    part.secs = (negative ? -1 : 1) * (long(hh) * 3600 + long(mm) * 60 + long(ss));
  } else {
    part.secs = 2 * 3600;
  }
  tz = p;
  return true;
}

bool leap(long y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The instant of a change in a year. Like the C library, years up to 1970 count their days
// from 1970-01-01.
sys_seconds change_in(const Part& part, int y) {
  long long t = y > 1970 ? sys_days{year{y} / January / 1}.time_since_epoch().count() * 86400LL : 0;
  switch (part.type) {
    case Part::Type::J1:
      t += (long long)(part.d - 1) * 86400;
      if (part.d >= 60 && leap(y)) t += 86400;
      break;
    case Part::Type::J0:
      t += (long long)part.d * 86400;
      break;
    case Part::Type::M: {
      const year_month ym{year{y}, month{part.m}};
      t += (sys_days{ym / 1} - sys_days{year{y} / January / 1}).count() * 86400LL;
      // The first such weekday of the month, then a week on at a time while it stays inside.
      const unsigned first = weekday{sys_days{ym / 1}}.c_encoding();
      int d = int(part.d) - int(first);
      if (d < 0) d += 7;
      const int length = int(unsigned((ym / last).day()));
      for (unsigned i = 1; i < part.n; ++i) {
        if (d + 7 >= length) break;
        d += 7;
      }
      t += (long long)d * 86400;
      break;
    }
  }
  return sys_seconds{seconds{t - part.offset.count() + part.secs}};
}

}  // namespace

std::optional<Rule> parse(std::string_view text) {
  const std::string copy(text);  // the formats read up to a NUL
  const char* tz = copy.c_str();
  Rule rule;
  if (!take_name(tz) || !take_offset(tz, rule, false)) return std::nullopt;
  if (*tz == '\0') {
    rule.daylight.offset = rule.standard.offset;
    return rule;
  }
  if (take_name(tz)) take_offset(tz, rule, true);
  if (take_change(tz, rule.standard, true)) take_change(tz, rule.daylight, false);
  return rule;
}

Period period_at(const Rule& rule, sys_seconds t) {
  constexpr sys_seconds forever_before{seconds{std::numeric_limits<long long>::min() / 2}};
  constexpr sys_seconds forever_after{seconds{std::numeric_limits<long long>::max() / 2}};
  if (rule.standard.offset == rule.daylight.offset) return {forever_before, forever_after, rule.standard.offset};

  // The changes of the UTC year of the instant decide it, as in the C library; a year without
  // a change inside it still ends a period at its turn.
  const int y = int(year_month_day{floor<days>(t)}.year());
  const sys_seconds year_begin{sys_days{year{y} / January / 1}}, year_end{sys_days{year{y + 1} / January / 1}};
  const sys_seconds into = change_in(rule.standard, y), out_of = change_in(rule.daylight, y);
  const bool daylight = into > out_of ? (t < out_of || t >= into) : (t >= into && t < out_of);

  std::array<sys_seconds, 4> marks{year_begin, into, out_of, year_end};
  sys_seconds begin = year_begin, end = year_end;
  for (sys_seconds m : marks) {
    if (m < year_begin || m > year_end) continue;
    if (m <= t && m > begin) begin = m;
    if (m > t && m < end) end = m;
  }
  return {begin, end, daylight ? rule.daylight.offset : rule.standard.offset};
}

}  // namespace nimbrel::posix_tz
