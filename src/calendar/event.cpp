/*
 * Converts events to and from JSON, writes account rows, and provides the naming, key, ordering
 * and day-window rules that calendar code shares. Enum values and their names are tied by table
 * position, in both directions. Reading an event goes through small field helpers that check
 * presence, then type, then content, and the first failure ends the read with its message. The
 * window made by day_bounds has the half-open form that on_day expects. Nothing here keeps state
 * between calls.
 */
#include "calendar/event.hpp"

#include <algorithm>
#include <format>
#include <utility>

#include "core/utf8.hpp"

namespace nimbrel::calendar {

namespace {

// Indexed by the enumerator's value, so the order must match ProviderKind; a new kind also has to
// be added to kAllKinds, or parse_kind will not find it.
constexpr std::string_view kKindNames[] = {"apple", "google", "microsoft", "ics"};
constexpr std::string_view kEvidenceNames[] = {"meeting", "hold", "unknown"};

// The position found becomes the enumerator: "hold" is at index 1, hence MeetingEvidence::Hold.
// The table must therefore follow the enum's order.
std::optional<MeetingEvidence> parse_evidence(std::string_view name) {
  for (std::size_t i = 0; i < std::size(kEvidenceNames); ++i)
    if (kEvidenceNames[i] == name) return static_cast<MeetingEvidence>(i);
  return std::nullopt;
}

// The member `key` of an event object, which must be present.
Result<const nlohmann::ordered_json*> required(const nlohmann::ordered_json& json, const char* key) {
  // The returned pointer refers into `json` and is valid only while that object lives unchanged. A
  // member holding null counts as present and is refused later by the type check.
  auto it = json.find(key);
  if (it == json.end()) return fail(std::format("missing field `{}`", key));
  return &*it;
}

Result<std::string> text_field(const nlohmann::ordered_json& json, const char* key) {
  const auto* value = NIMBREL_TRY(required(json, key));
  if (!value->is_string()) return fail(std::format("field `{}` is not a string", key));
  return value->get<std::string>();
}

Result<bool> bool_field(const nlohmann::ordered_json& json, const char* key) {
  const auto* value = NIMBREL_TRY(required(json, key));
  if (!value->is_boolean()) return fail(std::format("field `{}` is not a boolean", key));
  return value->get<bool>();
}

Result<LocalTime> time_field(const nlohmann::ordered_json& json, const char* key) {
  auto text = NIMBREL_TRY(text_field(json, key));
  auto t = parse_rfc3339(text);
  if (!t) return fail(std::format("field `{}` is not a date-time: {}", key, text));
  return t->in_local_zone();
}

}  // namespace

std::string_view kind_name(ProviderKind kind) { return kKindNames[static_cast<std::size_t>(kind)]; }

std::optional<ProviderKind> parse_kind(std::string_view name) {
  for (ProviderKind kind : kAllKinds)
    if (kind_name(kind) == name) return kind;
  return std::nullopt;
}

std::string_view evidence_name(MeetingEvidence evidence) {
  return kEvidenceNames[static_cast<std::size_t>(evidence)];
}

// Has to run before a key is built from the event, since replacing bytes in the id changes the
// key.
void make_texts_valid(CalendarEvent& event) {
  for (std::string* text : {&event.id, &event.title})
    if (!utf8::valid(*text)) *text = utf8::sanitize(*text);
}

// The id is not escaped and may contain colons itself. Kind names contain none, so the first colon
// always ends the provider part and different pairs cannot give the same key.
std::string event_key(ProviderKind provider, std::string_view id) {
  std::string key(kind_name(provider));
  key += ':';
  key += id;
  return key;
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output. The texts should already be valid UTF-8, because the library's dump throws on
// ill-formed strings by default.
nlohmann::ordered_json to_json(const CalendarEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = kind_name(e.provider);
  j["id"] = e.id;
  j["title"] = e.title;
  j["start"] = format_rfc3339(e.start);
  j["end"] = format_rfc3339(e.end);
  j["all_day"] = e.all_day;
  j["declined"] = e.declined;
  j["cancelled"] = e.cancelled;
  j["evidence"] = evidence_name(e.evidence);
  return j;
}

Result<CalendarEvent> event_from_json(const nlohmann::ordered_json& json) {
  if (!json.is_object()) return fail("event is not an object");
  CalendarEvent e;
  auto provider = NIMBREL_TRY(text_field(json, "provider"));
  auto kind = parse_kind(provider);
  if (!kind) return fail(std::format("unknown provider: {}", provider));
  e.provider = *kind;
  e.id = NIMBREL_TRY(text_field(json, "id"));
  e.title = NIMBREL_TRY(text_field(json, "title"));
  e.start = NIMBREL_TRY(time_field(json, "start"));
  e.end = NIMBREL_TRY(time_field(json, "end"));
  e.all_day = NIMBREL_TRY(bool_field(json, "all_day"));
  e.declined = NIMBREL_TRY(bool_field(json, "declined"));
  e.cancelled = NIMBREL_TRY(bool_field(json, "cancelled"));
  // A missing member leaves the default, Unknown, while a present one that is not a string or
  // names no verdict fails the whole event.
  if (json.contains("evidence")) {
    auto name = NIMBREL_TRY(text_field(json, "evidence"));
    auto evidence = parse_evidence(name);
    if (!evidence) return fail(std::format("unknown evidence: {}", name));
    e.evidence = *evidence;
  }
  return e;
}

void sort_by_start(std::vector<CalendarEvent>& events) {
  // The starts are sorted with each event's place (which keeps equal starts in order), then each
  // event is moved once into its place: a day of a feed may hold tens of thousands of
  // occurrences, and a merge sort of the events themselves moves each many times.
  std::vector<std::pair<SysNanos, std::size_t>> order;
  order.reserve(events.size());
  for (std::size_t i = 0; i < events.size(); ++i) order.emplace_back(events[i].start.utc, i);
  // Equal starts compare by their place, which rises, so a list already in order returns here
  // without moving any event.
  if (std::ranges::is_sorted(order)) return;
  // The places make every pair distinct, so an unstable sort is enough. Starts 9, 8, 9 give (9,0),
  // (8,1), (9,2), sorted to places 1, 0, 2.
  std::ranges::sort(order);
  std::vector<CalendarEvent> sorted;
  sorted.reserve(events.size());
  for (const auto& [start, place] : order) sorted.push_back(std::move(events[place]));
  events = std::move(sorted);
}

nlohmann::ordered_json to_json(const AccountStatus& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["provider"] = kind_name(s.provider);
  j["connected"] = s.connected;
  j["label"] = s.label ? nlohmann::ordered_json(*s.label) : nlohmann::ordered_json(nullptr);
  j["enabled"] = s.enabled;
  return j;
}

std::vector<ProviderKind> enabled_kinds(const std::vector<CalendarAccount>& accounts) {
  std::vector<ProviderKind> kinds;
  // Kinds are not deduplicated: two enabled accounts of one provider put its kind in the list
  // twice.
  for (const auto& account : accounts)
    if (account.enabled)
      if (auto kind = parse_kind(account.provider)) kinds.push_back(*kind);
  return kinds;
}

Result<std::pair<LocalTime, LocalTime>> day_bounds(Date date) {
  // The next date must have a midnight in range too.
  if (!in_range(date) || !in_range(Date{std::chrono::sys_days{date} + std::chrono::days{1}}))
    return fail("input is out of range");
  // from_local gives the earlier instant of a repeated wall-clock time and the first instant
  // after a skipped one.
  const std::chrono::local_days midnight{date};
  // The day is added to the wall-clock date, not as 24 hours to the instant. In New York, 10 March
  // 2024 runs from 05:00Z to 04:00Z the next day; adding 24 hours would end it at 01:00 local time
  // on the 11th.
  return std::pair{LocalTime::from_local(midnight), LocalTime::from_local(midnight + std::chrono::days{1})};
}

bool on_day(SysNanos start, SysNanos end, SysNanos day_start, SysNanos day_end) {
  if (end <= start) return start >= day_start && start < day_end;
  // Both comparisons are strict, so an event from 23:00 to 00:00 stays off the following day,
  // while one from 23:30 to 00:30 is on both.
  return start < day_end && end > day_start;
}

}  // namespace nimbrel::calendar
