/*
 * Writes instants with a UTC offset as text, reads such text back, and adds milliseconds up to a
 * fixed last instant. The writers fill a stack buffer through the put helpers, each returning the
 * position after its last character, so that the calls chain; no terminator is written. The parser
 * checks fixed positions from left to right, then takes the offset off the written local time to
 * get UTC.
 */
#include "core/local_time.hpp"

#include <cstring>

namespace nimbrel {

using namespace std::chrono;

namespace {

// Always two characters: 7 gives "07", and of anything above 99 only the last two digits are kept.
char* put2(char* p, unsigned v) {
  p[0] = char('0' + v / 10 % 10);
  p[1] = char('0' + v % 10);
  return p + 2;
}

char* put4(char* p, int v) {
  if (v < 0 || v > 9999) {
    // Outside what the clock produces; still written as digits.
    auto s = std::to_string(v);
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  }
  p[0] = char('0' + v / 1000);
  p[1] = char('0' + v / 100 % 10);
  p[2] = char('0' + v / 10 % 10);
  p[3] = char('0' + v % 10);
  return p + 4;
}

// YYYY-MM-DD.
char* put_date(char* p, year_month_day ymd) {
  p = put4(p, int(ymd.year()));
  *p++ = '-';
  p = put2(p, unsigned(ymd.month()));
  *p++ = '-';
  return put2(p, unsigned(ymd.day()));
}

// Date, separator, time and the shortest of 0, 3, 6 or 9 fraction digits.
char* put_date_time(char* p, const LocalTime& t, char sep) {
  auto local = t.local();
  // Rounds down, not toward zero, so the time of day is never negative: one nanosecond before the
  // epoch is 23:59:59.999999999 on 1969-12-31.
  auto day = floor<days>(local);
  Nanos in_day = local - day;
  long long ns = in_day.count();
  long long secs = ns / 1'000'000'000;
  long long frac = ns % 1'000'000'000;
  p = put_date(p, year_month_day{day});
  *p++ = sep;
  p = put2(p, unsigned(secs / 3600));
  *p++ = ':';
  p = put2(p, unsigned(secs / 60 % 60));
  *p++ = ':';
  p = put2(p, unsigned(secs % 60));
  if (frac != 0) {
    int digits = frac % 1'000'000 == 0 ? 3 : frac % 1'000 == 0 ? 6 : 9;
    long long v = digits == 3 ? frac / 1'000'000 : digits == 6 ? frac / 1'000 : frac;
    *p++ = '.';
    // Filled from the right so that leading zeros appear: 5,000,000 ns takes three digits with v =
    // 5 and gives ".005".
    for (int i = digits - 1; i >= 0; --i) {
      p[i] = char('0' + v % 10);
      v /= 10;
    }
    p += digits;
  }
  return p;
}

char* put_offset(char* p, seconds offset, bool z_for_zero) {
  if (offset == seconds{0} && z_for_zero) {
    *p++ = 'Z';
    return p;
  }
  long long s = offset.count();
  *p++ = s < 0 ? '-' : '+';
  if (s < 0) s = -s;
  p = put2(p, unsigned(s / 3600));
  *p++ = ':';
  p = put2(p, unsigned(s / 60 % 60));
  return p;
}

// Sets `out` only on success. Signs and spaces are refused, and a range running past the end fails
// before any character is read.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// The date in the first ten characters of `s` in its canonical form only (four, two and two
// digits, a valid date).
std::optional<year_month_day> date_at(std::string_view s) {
  int y, m, d;
  // The length test comes first, as it keeps the indexing in bounds. Text after the tenth
  // character is ignored, so each caller checks the rest itself.
  if (s.size() < 10 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, m) || s[7] != '-' ||
      !digits(s, 8, 2, d))
    return std::nullopt;
  year_month_day ymd{year{y}, month{unsigned(m)}, day{unsigned(d)}};
  // Refuses what the digits alone allow, such as month 13 or 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

}  // namespace

LocalTime LocalTime::now() { return from_utc(time_point_cast<Nanos>(system_clock::now())); }

year_month_day LocalTime::date() const { return year_month_day{floor<days>(local())}; }

LocalTime LocalTime::plus_ms(std::uint64_t ms) const {
  // Compared in milliseconds before anything is multiplied, so no `ms` can overflow.
  if (utc >= kLastInstant) return LocalTime{kLastInstant, offset};
  // Rounded down, so that adding fewer milliseconds than `room` cannot pass the last instant. With
  // 2.5 ms left room is 2: adding 1 is exact, 2 or more gives the last instant.
  const auto room = floor<milliseconds>(kLastInstant - utc).count();
  if (ms >= static_cast<std::uint64_t>(room)) return LocalTime{kLastInstant, offset};
  return LocalTime{utc + milliseconds{static_cast<long long>(ms)}, offset};
}

std::string format_rfc3339(const LocalTime& t) {
  std::string out;
  append_rfc3339(out, t);
  return out;
}

void append_rfc3339(std::string& out, const LocalTime& t) {
  // A four-digit year with nine fraction digits and a numeric offset takes 35 characters, or 36
  // with the extra space of format_message.
  char buf[64];
  char* p = put_date_time(buf, t, 'T');
  p = put_offset(p, t.offset, true);
  out.append(buf, p);
}

std::string format_rfc3339_numeric(const LocalTime& t) {
  char buf[64];
  char* p = put_date_time(buf, t, 'T');
  p = put_offset(p, t.offset, false);
  return std::string(buf, p);
}

std::string format_message(const LocalTime& t) {
  char buf[64];
  char* p = put_date_time(buf, t, ' ');
  *p++ = ' ';
  p = put_offset(p, t.offset, false);
  return std::string(buf, p);
}

std::optional<LocalTime> parse_rfc3339(std::string_view s) {
  int h, mi, se;
  if (s.size() < 19) return std::nullopt;
  auto date = date_at(s);
  if (!date) return std::nullopt;
  const year_month_day ymd = *date;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, h) || s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' ||
      !digits(s, 17, 2, se))
    return std::nullopt;
  // A leap second written as 60 is refused, as is hour 24.
  if (h > 23 || mi > 59 || se > 59) return std::nullopt;
  size_t pos = 19;
  long long frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth must still be digits but are dropped, so the fraction is cut, not
      // rounded.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales to nanoseconds: ".5" leaves frac = 5 and n = 1, and eight more steps give
    // 500,000,000.
    for (; n < 9; ++n) frac *= 10;
  }
  // An offset is required; a time without one names no instant.
  if (pos >= s.size()) return std::nullopt;
  long long off = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // East of UTC is positive: "+05:30" gives 19800, which is subtracted below, so 01:00+05:30
    // falls at 19:30 UTC the day before.
    off = (oh * 3600LL + om * 60LL) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Whole seconds (which cannot overflow for four-digit years), checked against the range
  // before they become nanoseconds.
  const sys_seconds utc_s = sys_days{ymd} + hours{h} + minutes{mi} + seconds{se} - seconds{off};
  if (utc_s < floor<seconds>(kFirstInstant) || utc_s > floor<seconds>(kLastInstant)) return std::nullopt;
  // The fraction counts forward even before the epoch, matching the rounding down in
  // put_date_time.
  return LocalTime{SysNanos{utc_s} + Nanos{frac}, seconds{off}};
}

std::string format_day(year_month_day day) {
  char buf[16];
  return std::string(buf, put_date(buf, day));
}

std::optional<year_month_day> parse_day(std::string_view s) {
  // date_at would accept a longer text, so the exact length is checked here.
  if (s.size() != 10) return std::nullopt;
  return date_at(s);
}

}  // namespace nimbrel
