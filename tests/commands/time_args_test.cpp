/*
 * Runs two tables of text through parse_date and parse_instant and pins the exact value or the
 * exact error text for each row. Both tests share the four messages below, and a row whose
 * expected value is empty is one that must be refused. The date table takes looser spelling than
 * the instant table, which wants two-digit months and a zone after the seconds.
 */
#include <gtest/gtest.h>

#include "commands/time_args.hpp"

using namespace std::chrono;
using nimbrel::commands::parse_date;
using nimbrel::commands::parse_instant;

namespace {

// Compared whole, so rewording a message in the parsers breaks these tests. In the rows, text that
// stops too soon is short, a wrong character is invalid, extra text after a complete value is
// trailing, and well-formed text with an impossible value is out of range.
const std::string kInvalid = "input contains invalid characters";
const std::string kShort = "premature end of input";
const std::string kLong = "trailing input";
const std::string kRange = "input is out of range";

TEST(DateArgument, Table) {
  struct Case {
    std::string text;
    std::optional<year_month_day> date;
    std::string error;
  };
  // A leading space or plus sign and a one-digit month or day pass, but a trailing space does not.
  // The year stops at four digits, so "20250-01-01" meets a 0 where a dash belongs; the day stops
  // at two, so "2025-03-145" leaves a 5 over.
  const std::vector<Case> cases = {
      {"2025-03-14", 2025y / March / 14d, ""},
      {"2024-02-29", 2024y / February / 29d, ""},
      {"2025-3-4", 2025y / March / 4d, ""},
      {" 2025-03-14", 2025y / March / 14d, ""},
      {"+2025-03-14", 2025y / March / 14d, ""},
      {"2025-02-30", {}, kRange},
      {"2025-13-01", {}, kRange},
      {"2025-00-10", {}, kRange},
      {"2025-03-32", {}, kRange},
      {"", {}, kShort},
      {"2025-03", {}, kShort},
      {"2025-03-", {}, kShort},
      {"2025/03/14", {}, kInvalid},
      {"March 14", {}, kInvalid},
      {"20250-01-01", {}, kInvalid},
      {"2025-03-14 ", {}, kLong},
      {"2025-03-145", {}, kLong},
      {"2025-03-14T10:00:00Z", {}, kLong},
      {"-99999999999-01-01", {}, kRange},
      // Only the dates the program represents.
      {"1677-09-23", 1677y / September / 23d, ""},
      {"2262-04-09", 2262y / April / 9d, ""},
      {"1677-09-22", {}, kRange},
      {"2262-04-10", {}, kRange},
      {"1440-08-20", {}, kRange},
      {"9999-12-31", {}, kRange},
      {"0-01-01", {}, kRange},
  };
  for (const auto& c : cases) {
    auto r = parse_date(c.text);
    // ASSERT ends the whole table at the first wrong outcome, which keeps *r and r.error() from
    // being read in the wrong state.
    if (c.date) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(*r, *c.date) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(InstantArgument, Table) {
  // Builds the expected instant in UTC, with the row's offset already taken off:
  // 14:00:15.250+05:30 becomes 8h 30min 15s 250ms, beside an offset of 19800s.
  auto at = [](sys_days d, hours h, minutes m, seconds s, nanoseconds ns = {}) {
    return sys_time<nanoseconds>(d) + h + m + s + ns;
  };
  struct Case {
    std::string text;
    std::optional<sys_time<nanoseconds>> utc;
    seconds offset{0};
    std::string error;
  };
  const sys_days d = 2025y / March / 14d;
  // Fraction digits past the ninth are dropped, not rounded. The limits apply to the UTC result:
  // 2262-04-09T01:00:00+02:00 is 23:00 on the 8th and passes, while 2262-04-08T23:30:00-01:00 is
  // 00:30 on the 9th and fails.
  const std::vector<Case> cases = {
      {"2025-03-14T09:30:15+01:00", at(d, 8h, 30min, 15s), 3600s, ""},
      {"2025-03-14T08:30:15Z", at(d, 8h, 30min, 15s), 0s, ""},
      {"2025-03-14t08:30:15z", at(d, 8h, 30min, 15s), 0s, ""},
      {"2025-03-14 14:00:15.250+05:30", at(d, 8h, 30min, 15s, 250ms), 19800s, ""},
      {"2025-03-14T03:30:15.000000001-05:00", at(d, 8h, 30min, 15s, 1ns), -18000s, ""},
      {"2025-03-14T08:30:15.1234567891Z", at(d, 8h, 30min, 15s, 123456789ns), 0s, ""},
      {"2025-03-14T00:30:00+23:59", at(sys_days(2025y / March / 13d), 0h, 31min, 0s), 86340s, ""},
      {"2025-03-14T08:30:15+24:00", {}, {}, kRange},
      {"2025-03-14T08:30:15+01:60", {}, {}, kRange},
      {"2025-03-14T24:00:00Z", {}, {}, kRange},
      {"2025-02-29T08:00:00Z", {}, {}, kRange},
      {"2025-03-14", {}, {}, kShort},
      {"2025-03-14T08:30", {}, {}, kShort},
      {"2025-03-14T08:30:15", {}, {}, kShort},
      {"2025-03-14T08:30:15.", {}, {}, kShort},
      {"2025-03-14T08:30:15+01", {}, {}, kShort},
      {"2025-03-14T08:30:15+0100", {}, {}, kInvalid},
      {"2025-03-14X08:30:15Z", {}, {}, kInvalid},
      {"2025-3-14T08:30:15Z", {}, {}, kInvalid},
      {"12:00", {}, {}, kInvalid},
      {"", {}, {}, kShort},
      {"2025-03-14T08:30:15Z ", {}, {}, kLong},
      {"2025-03-14T08:30:15+01:00:00", {}, {}, kLong},
      // Only the instants the program represents, counted after the offset is taken off.
      {"2262-04-08T23:59:59.999999999Z", at(sys_days(2262y / April / 8d), 23h, 59min, 59s, 999999999ns), 0s, ""},
      {"2262-04-09T01:00:00+02:00", at(sys_days(2262y / April / 8d), 23h, 0min, 0s), 7200s, ""},
      {"1677-09-24T00:00:00Z", at(sys_days(1677y / September / 24d), 0h, 0min, 0s), 0s, ""},
      {"2262-04-09T00:00:00Z", {}, {}, kRange},
      {"2262-04-08T23:30:00-01:00", {}, {}, kRange},
      {"1677-09-23T23:59:59.999999999Z", {}, {}, kRange},
      {"1677-09-24T00:30:00+01:00", {}, {}, kRange},
      {"1440-08-20T00:00:00Z", {}, {}, kRange},
      {"9999-12-31T23:59:59+23:59", {}, {}, kRange},
      {"0000-01-01T00:00:00-23:59", {}, {}, kRange},
      // Syntax comes first.
      {"9999-12-31T23:59:59", {}, {}, kShort},
  };
  for (const auto& c : cases) {
    auto r = parse_instant(c.text);
    if (c.utc) {
      ASSERT_TRUE(r) << c.text << ": " << r.error();
      EXPECT_EQ(r->utc, *c.utc) << c.text;
      // Checked apart from utc, since 09:30:15+01:00 and 08:30:15Z are the same instant and differ
      // only here.
      EXPECT_EQ(r->offset, c.offset) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

}  // namespace
