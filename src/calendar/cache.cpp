/*
 * Stores calendar events per day as JSON text and reads them back. Storing a day and pruning each
 * take the mutex, load the file, change the map in memory and write it whole; looking up a day
 * takes the lock only to read. The functions that load and save the whole file do not lock, so
 * code that calls them must already hold the mutex, which is not recursive.
 */
#include "calendar/cache.hpp"

#include <system_error>

#include "core/file_read.hpp"
#include "core/file_write.hpp"
#include "core/paths.hpp"
#include "core/strict_json.hpp"

namespace nimbrel::calendar::cache {

namespace fs = std::filesystem;

namespace {

Result<CachedDay> day_from_json(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return fail("cached day is not an object");
  auto at = json.find("fetched_at");
  auto events = json.find("events");
  if (at == json.end() || events == json.end()) return fail("cached day lacks a key");
  if (!at->is_string() || !events->is_array()) return fail("cached day has a wrong type");
  auto fetched = parse_rfc3339(at->get<std::string>());
  if (!fetched) return fail("cached day has a bad fetched_at");
  CachedDay day{fetched->in_local_zone(), {}};
  // One event that cannot be read fails its day, and through parse_cache the whole file.
  for (const auto& e : *events) day.events.push_back(NIMBREL_TRY(event_from_json(e)));
  return day;
}

}  // namespace

bool in_keep_window(Date date, Date today) {
  // Counting through sys_days gives real days across month ends: the last day of a month and the
  // 3rd of the next are 3 apart. Both limits are inclusive, so a date 7 days away stays and one 8
  // days away goes.
  auto distance = (std::chrono::sys_days{date} - std::chrono::sys_days{today}).count();
  return distance >= -kKeepDays && distance <= kKeepDays;
}

std::string cache_json(const Days& days) {
  nlohmann::ordered_json map = nlohmann::ordered_json::object();
  // The map yields dates in ascending order and ordered_json keeps insertion order, so the file
  // lists them the same way.
  for (const auto& [date, day] : days) {
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const auto& e : day.events) events.push_back(to_json(e));
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["fetched_at"] = format_rfc3339(day.fetched_at);
    entry["events"] = std::move(events);
    map[format_day(date)] = std::move(entry);
  }
  nlohmann::ordered_json file = nlohmann::ordered_json::object();
  file["days"] = std::move(map);
  // Never throws: the engine makes a source's texts valid UTF-8 as they arrive, and anything
  // else that is not is written with U+FFFD rather than ending the thread that writes.
  return file.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<Days> parse_cache(std::string_view text) {
  // The strict reader refuses a key given twice, trailing text and invalid UTF-8.
  auto json = NIMBREL_TRY(strict_json::parse(text));
  if (!json.is_object()) return fail("cache is not an object");
  Days days;
  auto map = json.find("days");
  // A missing "days" key means an empty cache, not an error.
  if (map == json.end()) return days;
  if (!map->is_object()) return fail("days is not an object");
  for (const auto& [key, value] : map->items()) {
    auto date = parse_day(key);
    if (!date) return fail("bad day key: " + key);
    days[*date] = NIMBREL_TRY(day_from_json(value));
  }
  return days;
}

DiskCache::DiskCache(const fs::path& folder) : path_(folder / "calendar-cache.json") {}

Days DiskCache::load_file() const {
  auto text = read_whole_file(path_);
  if (!text || !*text) return {};
  auto days = parse_cache(**text);
  if (!days) return {};
  return std::move(*days);
}

Result<void> DiskCache::save_file(const Days& days) const {
  // A bare file name has no parent, so there is no folder to create.
  if (path_.has_parent_path()) NIMBREL_TRY(paths::create_folders(path_.parent_path()));
  // The events' titles and attendees are the user's alone.
  return replace_file(path_, cache_json(days), {.mode = 0600});
}

std::optional<CachedDay> DiskCache::load_day(Date date) const {
  std::lock_guard lock(mutex_);
  auto days = load_file();
  auto it = days.find(date);
  if (it == days.end()) return std::nullopt;
  return std::move(it->second);
}

Result<void> DiskCache::store_day(Date date, const CachedDay& day, Date today) const {
  if (!in_keep_window(date, today)) return {};
  std::lock_guard lock(mutex_);
  // Loading under the same lock as the save keeps days another thread has just stored. The new day
  // has already passed the window check, so the erase below cannot remove it.
  auto days = load_file();
  days[date] = day;
  std::erase_if(days, [&](const auto& entry) { return !in_keep_window(entry.first, today); });
  return save_file(days);
}

Result<void> DiskCache::prune(Date today) const {
  std::lock_guard lock(mutex_);
  auto days = load_file();
  auto removed = std::erase_if(days, [&](const auto& entry) { return !in_keep_window(entry.first, today); });
  if (removed == 0) return {};
  return save_file(days);
}

}  // namespace nimbrel::calendar::cache
