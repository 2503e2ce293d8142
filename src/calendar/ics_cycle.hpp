#pragma once
// Whether a monthly or yearly recurrence rule can ever give a day, found by arithmetic on the
// Gregorian calendar rather than by libical. When libical makes a rule's iterator, it looks
// period by period (month or year) for the first that holds a day, up to the year 20000, whatever
// the rule's UNTIL: a rule that never gives one costs that single call up to a second and a half.
// `ics_rules.cpp` asks `reach` first and skips such a rule with the outcome libical would reach.
//
// A period's days are those libical 3.0 gives, where it differs from RFC 5545 too: a BYMONTHDAY
// beyond the month's length is dropped; BYDAY (an ordinal counted in the month for a monthly rule,
// in each BYMONTH month or else in the year for a yearly one) keeps only the days of BYMONTHDAY or
// BYYEARDAY when either is given, else it replaces them; a monthly rule without BYMONTHDAY takes
// DTSTART's day of the month, a yearly one without BYMONTH DTSTART's month too; BYSETPOS picks
// among the period's days alone (their times play no part), a negative position counted back from
// the number of values that gave the days (more than the days when two values give one day). A
// monthly rule visits DTSTART's own month, then every INTERVAL months those in BYMONTH
// (DTSTART's month outside BYMONTH gives no occurrence); a yearly rule visits every INTERVAL
// years.
//
// The calendar repeats every 400 years (146,097 days, whole weeks): a month's days depend only on
// its length and the weekday it starts on, a year's on its length and the weekday of 1 January,
// and the periods a rule visits repeat after lcm(4,800, INTERVAL) months or lcm(400, INTERVAL)
// years, so one such cycle decides. A rule with a part not modelled here (BYWEEKNO; BYYEARDAY in
// a monthly rule or beside BYMONTH or BYMONTHDAY; a value libical refuses, 0 among them) may
// match: libical decides it as before.
//
// No threads, no locks.
#include <chrono>
#include <vector>

namespace nimbrel::calendar::ics {

// A BYDAY value: a weekday, and which of them in the period (0: every one; n: the nth; -n: the
// nth from the end).
struct WeekdayPart {
  std::chrono::weekday day;
  int ordinal = 0;
};

// The parts of a monthly or yearly rule that choose its days; an empty list is a part not given.
struct PeriodRule {
  bool yearly = false;  // else monthly
  int interval = 1;
  std::chrono::year_month_day start;  // DTSTART's date, as its wall clock shows it
  std::vector<int> months;             // BYMONTH
  std::vector<int> month_days;         // BYMONTHDAY
  std::vector<int> year_days;          // BYYEARDAY
  std::vector<int> week_numbers;       // BYWEEKNO
  std::vector<WeekdayPart> weekdays;   // BYDAY
  std::vector<int> set_positions;      // BYSETPOS
};

enum class Reach {
  Some,            // a period the rule visits may hold a day (or a part is not modelled)
  None,            // no period the rule visits ever holds a day: libical cannot make its iterator
  StartMonthOnly,  // none does but DTSTART's own month, outside BYMONTH: libical makes the
                   // iterator, which gives nothing
};

Reach reach(const PeriodRule& rule);

}  // namespace nimbrel::calendar::ics
