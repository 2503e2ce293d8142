#pragma once
// Date and instant arguments of the transcript and span commands. Failures carry the
// date-time reader's message: "input contains invalid characters", "premature end of input",
// "trailing input", "input is out of range", "no possible date and time matching input",
// "input is not enough for unique date and time". A well-formed date or instant outside the
// range the program represents (kFirstDay..kLastDay, kFirstInstant..kLastInstant) is "input is
// out of range".
#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/local_time.hpp"

namespace nimbrel::commands {

// A local date written "%Y-%m-%d" (the year may carry a sign; month and day take one or two
// digits; leading white space before a number is skipped; nothing may follow).
std::expected<std::chrono::year_month_day, std::string> parse_date(std::string_view text);

// An RFC 3339 date-time with an offset ('T', 't' or a blank between date and time; 'Z' or 'z'
// or ±hh:mm; any number of fraction digits, those past the ninth ignored).
struct Instant {
  std::chrono::sys_time<std::chrono::nanoseconds> utc;
  std::chrono::seconds offset;  // the offset the text was written with
};
std::expected<Instant, std::string> parse_instant(std::string_view text);

// The same as handlers take them: a date argument, and an instant argument in the machine's
// time zone; a failure's message is the reader's.
Result<std::chrono::year_month_day> date_arg(std::string_view text);
Result<LocalTime> local_instant(std::string_view text);

}  // namespace nimbrel::commands
