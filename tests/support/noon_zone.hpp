#pragma once
// A zone of fixed offset in which it is about noon, for tests that run on the real clock and need
// the current local day half over: meetings around now stay inside today, a day written up to now
// lies wholly in the past, and no midnight falls during the run, whatever the hour in UTC.
#include <chrono>
#include <cstdlib>
#include <format>
#include <string>

namespace nimbrel::testing {

// The zone as TZ names it ("Etc/GMT-5" is five hours east of UTC): at `now` its clock reads
// 12:00 to 12:59.
inline std::string noon_zone(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) {
  using namespace std::chrono;
  const long offset = 12 - duration_cast<hours>(now - floor<days>(now)).count();  // -11 to +12
  if (offset == 0) return "Etc/GMT";
  return std::format("Etc/GMT{}{}", offset > 0 ? '-' : '+', std::abs(offset));
}

}  // namespace nimbrel::testing
