// The machine's time zone and the conversions between instants and wall-clock times.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "core/local_time.hpp"

namespace nimbrel {

using namespace std::chrono;

namespace {

std::uint64_t next_zone_id() {
  static std::atomic<std::uint64_t> next{1};
  return next++;
}

// Per thread: the zone TZ chose last with the text it came from (a lookup searches the zone
// names), and the offset period found last, so that the lines of one day need one lookup.
struct ZoneCache {
  bool valid = false;
  bool tz_set = false;
  std::string tz;
  Zone zone = Zone::utc();
  std::uint64_t period_zone = 0;
  sys_seconds begin{}, end{};
  seconds offset{0};
};

thread_local ZoneCache cache;

Zone system_zone() {
  try {
    return Zone(current_zone());
  } catch (...) {
    return Zone::utc();
  }
}

std::optional<Zone> database_zone(std::string_view name) {
  try {
    return Zone(locate_zone(name));
  } catch (...) {
    return std::nullopt;
  }
}

// The steps of the C library: an empty TZ is UTC; a leading ':' is dropped; the rest names a
// file of the zoneinfo folder (the database holds the same zones by name), else it is read as
// a POSIX rule, else the zone is UTC.
Zone zone_for_tz(const char* tz) {
  if (!tz) return system_zone();
  std::string_view name(tz);
  if (name.empty()) return Zone::utc();
  if (name.front() == ':') name.remove_prefix(1);
  if (name.empty()) return system_zone();  // ":" names the system's default file
  std::string resolved;
  if (name.front() == '/') {
    // A path: the zone file it leads to (/etc/localtime and the like are links into zoneinfo).
    std::error_code ec;
    resolved = std::filesystem::weakly_canonical(std::filesystem::path(name), ec).string();
    if (!ec) name = resolved;
    for (std::string_view folder : {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/"})
      if (name.starts_with(folder)) name.remove_prefix(folder.size());
  }
  if (name.starts_with("posix/")) name.remove_prefix(6);
  if (auto zone = database_zone(name)) return *zone;
  if (auto rule = posix_tz::parse(name)) return Zone(*rule);
  return Zone::utc();
}

}  // namespace

Zone::Zone(const time_zone* zone) : database_(zone), id_(next_zone_id()) {}

Zone::Zone(const posix_tz::Rule& rule) : rule_(rule), id_(next_zone_id()) {}

Zone Zone::utc() {
  static const Zone utc{posix_tz::Rule{}};
  return utc;
}

posix_tz::Period Zone::period_at(sys_seconds t) const {
  if (!database_) return posix_tz::period_at(rule_, t);
  const sys_info info = database_->get_info(t);
  return {info.begin, info.end, info.offset};
}

seconds Zone::offset_at(SysNanos t) const {
  const auto s = floor<seconds>(t);
  if (cache.period_zone != id_ || s < cache.begin || s >= cache.end) {
    const auto period = period_at(s);
    cache.period_zone = id_;
    cache.begin = period.begin;
    cache.end = period.end;
    cache.offset = period.offset;
  }
  return cache.offset;
}

SysNanos Zone::to_utc(local_time<Nanos> local) const {
  if (database_) {
    const local_info info = database_->get_info(floor<seconds>(local));
    if (info.result == local_info::nonexistent) return SysNanos{info.second.begin};
    return SysNanos{local.time_since_epoch() - info.first.offset};
  }
  // A wall-clock time is valid in an offset when that offset applies at the instant it gives.
  // The offsets a day before and after cover both sides of any change near it.
  const SysNanos as_utc{local.time_since_epoch()};
  const seconds before = offset_at(as_utc - days{1}), after = offset_at(as_utc + days{1});
  std::optional<SysNanos> earliest;
  for (seconds offset : {before, after}) {
    const SysNanos t = as_utc - offset;
    if (offset_at(t) == offset && (!earliest || t < *earliest)) earliest = t;
  }
  if (earliest) return *earliest;
  // In the gap of a change forward: the instant the later offset begins.
  return SysNanos{period_at(floor<seconds>(as_utc - before)).begin};
}

const Zone& local_zone() {
  const char* tz = std::getenv("TZ");
  if (!cache.valid || cache.tz_set != (tz != nullptr) || (tz && cache.tz != tz)) {
    cache.zone = zone_for_tz(tz);
    cache.tz_set = tz != nullptr;
    cache.tz = tz ? tz : "";
    cache.valid = true;
  }
  return cache.zone;
}

LocalTime LocalTime::from_utc(SysNanos utc) { return LocalTime{utc, local_zone().offset_at(utc)}; }

LocalTime LocalTime::from_utc(SysNanos utc, const Zone& zone) { return LocalTime{utc, zone.offset_at(utc)}; }

LocalTime LocalTime::from_local(local_time<Nanos> local) { return from_utc(local_zone().to_utc(local)); }

}  // namespace nimbrel
