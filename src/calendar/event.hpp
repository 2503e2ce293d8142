#pragma once
// The calendar's vocabulary: the event record and its JSON form, the sources' kinds, the
// classifier's verdict, the account-list row, the event key, the interface every calendar
// source implements, and the window of one local day that the sources fetch.
//
// `day_bounds(date)`: [first instant of the date, first instant of the next date) through the
// local-time layer, so a 23- or 25-hour day is fetched whole and a date whose midnight is skipped
// (America/Santiago) starts at its first existing instant. Every source fetches this window, and
// all-day dates follow the same first-instant rule.
//
// `event`: `CalendarEvent` (nine fields; JSON in that key order, times RFC 3339 with the local
// offset, "Z" for zero; read back from the cache with any key order and offset, `evidence`
// optional), `ProviderKind` ("apple", "google", "microsoft", "ics", in that order everywhere),
// `MeetingEvidence`, `AccountStatus`, the event key ("google:ID", only compared whole),
// `enabled_kinds` (the switched-on accounts' kinds, stored order, unknown names skipped) and the
// `CalendarProvider` interface (`kind`, blocking `events_for_day`; a fake in
// `tests/support/fake_calendar_provider.hpp`).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "core/error.hpp"
#include "core/local_time.hpp"

namespace nimbrel::calendar {

using Date = std::chrono::year_month_day;

// A calendar source, in the fixed order every list of sources follows.
enum class ProviderKind { Apple, Google, Microsoft, Ics };
inline constexpr ProviderKind kAllKinds[] = {ProviderKind::Apple, ProviderKind::Google,
                                             ProviderKind::Microsoft, ProviderKind::Ics};

// "apple", "google", "microsoft", "ics".
std::string_view kind_name(ProviderKind kind);
// The kind of exactly one of those names (case-sensitive), or none.
std::optional<ProviderKind> parse_kind(std::string_view name);

// What the classifier concluded about an event.
enum class MeetingEvidence { Meeting, Hold, Unknown };
// "meeting", "hold", "unknown".
std::string_view evidence_name(MeetingEvidence evidence);

// One occurrence of an event inside one local day, as a source built it.
struct CalendarEvent {
  ProviderKind provider = ProviderKind::Apple;
  std::string id;
  std::string title;
  LocalTime start;
  LocalTime end;  // equal to start for an event without length
  bool all_day = false;
  bool declined = false;
  bool cancelled = false;
  MeetingEvidence evidence = MeetingEvidence::Unknown;

  friend bool operator==(const CalendarEvent&, const CalendarEvent&) = default;
};

// The event with each ill-formed UTF-8 sequence of its texts (id, title) replaced by U+FFFD, as
// utf8::sanitize does; texts that are valid stay as they are.
void make_texts_valid(CalendarEvent& event);

// The event key: the provider's name, a colon and the event's id. Only ever compared whole.
std::string event_key(ProviderKind provider, std::string_view id);
inline std::string event_key(const CalendarEvent& event) { return event_key(event.provider, event.id); }

// The nine keys in their order; times as RFC 3339 with the local offset ("Z" for zero).
nlohmann::ordered_json to_json(const CalendarEvent& event);
// Reads an event back (the disk cache): keys in any order, unknown keys skipped, `evidence`
// optional (unknown), times of any offset converted to the machine's zone.
Result<CalendarEvent> event_from_json(const nlohmann::ordered_json& json);

// Sorts events by start, keeping the order of equal starts.
void sort_by_start(std::vector<CalendarEvent>& events);

// One row of the account list.
struct AccountStatus {
  ProviderKind provider = ProviderKind::Apple;
  bool connected = false;
  std::optional<std::string> label;  // written as null when absent
  bool enabled = true;

  friend bool operator==(const AccountStatus&, const AccountStatus&) = default;
};
nlohmann::ordered_json to_json(const AccountStatus& status);

// The kinds of the stored accounts that are switched on, in stored order; an account whose
// provider text names no kind is skipped.
std::vector<ProviderKind> enabled_kinds(const std::vector<CalendarAccount>& accounts);

// A calendar source. Shared between threads: `events_for_day` may run on several at once, so an
// implementation guards any state of its own.
class CalendarProvider {
 public:
  virtual ~CalendarProvider() = default;
  virtual ProviderKind kind() const = 0;
  // Every occurrence overlapping the date's window (day_bounds), classified, cancelled and
  // declined ones included and flagged; or an error for the whole day. Blocks (network or the
  // desktop's calendar store).
  virtual Result<std::vector<CalendarEvent>> events_for_day(Date date) = 0;
};

// The window of one local day: from the first instant of the date to the first instant of the
// next date, half-open. A repeated midnight counts from its earlier instant; a date whose
// midnight is skipped starts at its first existing instant. So a 23-hour day has a 23-hour
// window and a 25-hour day a 25-hour one. Fails only for a date outside the represented range.
Result<std::pair<LocalTime, LocalTime>> day_bounds(Date date);

// Whether an occurrence from `start` to `end` belongs to the day whose window is [day_start,
// day_end): it overlaps the window, or, having no length, its instant lies inside it (an event
// without length at 00:00 belongs to the day that starts then). An end before the start counts
// as no length.
bool on_day(SysNanos start, SysNanos end, SysNanos day_start, SysNanos day_end);

// The local date of an instant in the machine's zone.
inline Date local_date(const LocalTime& t) { return t.in_local_zone().date(); }

}  // namespace nimbrel::calendar
