/*
 * Parses the date and time texts that commands receive. Small scanners consume a shared view from
 * the front and throw `Fail` at the first problem; the two parsers catch it and return its text,
 * so the exception does not leave them. Dates are read leniently and instants strictly, and both
 * end with calendar and range checks. `date_arg` and `local_instant` wrap the results for the
 * command handlers.
 */
#include "commands/time_args.hpp"

#include <cstdint>
#include <limits>
#include <optional>

#include "core/local_time.hpp"

namespace nimbrel::commands {

namespace {

const char* const kInvalid = "input contains invalid characters";
const char* const kTooShort = "premature end of input";
const char* const kTooLong = "trailing input";
const char* const kOutOfRange = "input is out of range";

// A failure while scanning: one of the texts above.
struct Fail {
  const char* what;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads between `min` and `max` digits from the front of `s`.
std::int64_t number(std::string_view& s, std::size_t min, std::size_t max) {
  // Length is checked before content, so with a minimum of 4 "2a" is too short, while "20a4" has
  // invalid characters.
  if (s.size() < min) throw Fail{kTooShort};
  std::int64_t n = 0;
  std::size_t i = 0;
  for (; i < s.size() && i < max; ++i) {
    if (!is_digit(s[i])) {
      if (i < min) throw Fail{kInvalid};
      break;
    }
    // Tests before multiplying, so that `n` cannot overflow. With n = 922337203685477580 a next
    // digit 7 still fits the 64-bit maximum, and an 8 is out of range.
    if (n > (std::numeric_limits<std::int64_t>::max() - (s[i] - '0')) / 10) throw Fail{kOutOfRange};
    n = n * 10 + (s[i] - '0');
  }
  s.remove_prefix(i);
  return n;
}

void literal(std::string_view& s, char c) {
  if (s.empty()) throw Fail{kTooShort};
  if (s.front() != c) throw Fail{kInvalid};
  s.remove_prefix(1);
}

void skip_space(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\f' || s.front() == '\v'))
    s.remove_prefix(1);
}

std::int64_t in_range(std::int64_t v, std::int64_t lo, std::int64_t hi) {
  if (v < lo || v > hi) throw Fail{kOutOfRange};
  return v;
}

std::chrono::year_month_day make_date(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Years beyond what the calendar type holds are out of range like impossible dates.
  if (y < -32767 || y > 32767) throw Fail{kOutOfRange};
  std::chrono::year_month_day ymd{std::chrono::year(static_cast<int>(y)),
                                  std::chrono::month(static_cast<unsigned>(m)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // Catches days that the 1 to 31 check lets through, such as 30 February.
  if (!ymd.ok()) throw Fail{kOutOfRange};
  return ymd;
}

}  // namespace

// Accepts white space at the front and after each dash, and months and days of one or two digits:
// " 2024- 3-5" is 5 March 2024. Space before a dash or at the end is refused.
std::expected<std::chrono::year_month_day, std::string> parse_date(std::string_view s) {
  try {
    skip_space(s);
    std::int64_t year;
    if (!s.empty() && s.front() == '-') {
      s.remove_prefix(1);
      // A signed year may have any number of digits; `number` stops at the 64-bit maximum, so the
      // negation cannot overflow.
      year = -number(s, 1, std::numeric_limits<std::size_t>::max());
    } else if (!s.empty() && s.front() == '+') {
      s.remove_prefix(1);
      year = number(s, 1, std::numeric_limits<std::size_t>::max());
    } else {
      // Without a sign the year ends after four digits: "12024-01-01" reads 1202, then fails
      // because a 4 stands where the dash should be.
      year = number(s, 1, 4);
    }
    in_range(year, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max());
    literal(s, '-');
    skip_space(s);
    auto month = in_range(number(s, 1, 2), 1, 12);
    literal(s, '-');
    skip_space(s);
    auto day = in_range(number(s, 1, 2), 1, 31);
    if (!s.empty()) throw Fail{kTooLong};
    auto date = make_date(year, month, day);
    // Qualified because the three-argument `in_range` above hides the program's own check of a
    // whole date.
    if (!nimbrel::in_range(date)) throw Fail{kOutOfRange};
    return date;
  } catch (const Fail& f) {
    return std::unexpected(std::string(f.what));
  }
}

// Fields have fixed widths, no white space is skipped, and the offset is mandatory. The first
// failure from the left decides the error text.
std::expected<Instant, std::string> parse_instant(std::string_view s) {
  using namespace std::chrono;
  try {
    auto year = number(s, 4, 4);
    literal(s, '-');
    auto month = in_range(number(s, 2, 2), 1, 12);
    literal(s, '-');
    auto day = in_range(number(s, 2, 2), 1, 31);
    if (s.empty()) throw Fail{kTooShort};
    if (s.front() != 'T' && s.front() != 't' && s.front() != ' ') throw Fail{kInvalid};
    s.remove_prefix(1);
    auto hour = in_range(number(s, 2, 2), 0, 23);
    literal(s, ':');
    auto minute = in_range(number(s, 2, 2), 0, 59);
    literal(s, ':');
    auto second = in_range(number(s, 2, 2), 0, 60);
    std::int64_t nanos = 0;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      auto before = s.size();
      nanos = number(s, 1, 9);
      // Scales the fraction to nanoseconds by the digits read: ".5" reads 5 and is multiplied by
      // ten eight times, giving 500000000. Digits after the ninth are dropped, not rounded.
      for (auto digits = before - s.size(); digits < 9; ++digits) nanos *= 10;
      while (!s.empty() && is_digit(s.front())) s.remove_prefix(1);
    }
    // The offset: Z, or a sign (also U+2212), two digits, a colon and two digits.
    std::int64_t offset = 0;
    if (!s.empty() && (s.front() == 'Z' || s.front() == 'z')) {
      s.remove_prefix(1);
    } else {
      bool negative;
      if (s.empty()) throw Fail{kTooShort};
      if (s.front() == '+') {
        negative = false;
        s.remove_prefix(1);
      } else if (s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
      } else if (s.starts_with("\u2212")) {
        negative = true;
        // U+2212 takes three bytes in UTF-8.
        s.remove_prefix(3);
      } else {
        throw Fail{kInvalid};
      }
      if (s.size() < 2) throw Fail{kTooShort};
      if (!is_digit(s[0]) || !is_digit(s[1])) throw Fail{kInvalid};
      std::int64_t off_h = (s[0] - '0') * 10 + (s[1] - '0');
      s.remove_prefix(2);
      literal(s, ':');
      if (s.size() < 2) throw Fail{kTooShort};
      // Minutes of 60 to 99 are well formed but out of range, so "+05:60" gets a different error
      // from "+05:6x".
      if (s[0] >= '6' && s[0] <= '9' && is_digit(s[1])) throw Fail{kOutOfRange};
      if (!(s[0] >= '0' && s[0] <= '5') || !is_digit(s[1])) throw Fail{kInvalid};
      std::int64_t off_m = (s[0] - '0') * 10 + (s[1] - '0');
      s.remove_prefix(2);
      offset = off_h * 3600 + off_m * 60;
      // The hour digits were not limited above. The largest offset is 23:59, or 86340 seconds, so
      // "+24:00" fails here.
      if (offset > (23 * 60 + 59) * 60) throw Fail{kOutOfRange};
      // The signed offset is subtracted below: 10:00 at +02:00 is 08:00 UTC.
      if (negative) offset = -offset;
    }
    if (!s.empty()) throw Fail{kTooLong};
    auto date = make_date(year, month, day);
    // A leap second (:60) is the instant one second after :59. Whole seconds first, which cannot
    // overflow for any date, checked against the range before they become nanoseconds.
    const sys_seconds utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
    if (utc < floor<seconds>(kFirstInstant) || utc > floor<seconds>(kLastInstant)) throw Fail{kOutOfRange};
    return Instant{sys_time<nanoseconds>(utc) + nanoseconds(nanos), seconds(offset)};
  } catch (const Fail& f) {
    return std::unexpected(std::string(f.what));
  }
}

Result<std::chrono::year_month_day> date_arg(std::string_view text) {
  return parse_date(text).transform_error(Error::msg);
}

// Only the UTC moment is used; the offset written in the text is dropped, and `LocalTime` is
// derived from UTC.
Result<LocalTime> local_instant(std::string_view text) {
  return parse_instant(text)
      .transform([](const Instant& instant) { return LocalTime::from_utc(instant.utc); })
      .transform_error(Error::msg);
}

}  // namespace nimbrel::commands
