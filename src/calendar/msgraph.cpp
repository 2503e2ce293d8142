/*
 * Fetches one local day of events from Microsoft Graph and maps them to the program's own.
 * events_for_day gets a token, asks for the day's window in UTC and passes the parsed page to
 * map_events, which runs map_item on each entry. An entry can be mapped, left out (its times are
 * unusable or it lies outside the day) or malformed, and a malformed one fails the whole page.
 * account_label makes a separate request and falls back to a fixed label.
 */
#include "calendar/msgraph.hpp"

#include <charconv>

#include "calendar/classify.hpp"
#include "calendar/web_api.hpp"
#include "core/json_depth.hpp"

namespace nimbrel::calendar::msgraph {
namespace {

namespace jf = json_fields;
using jf::Json;

// Takes exactly `count` ASCII digits from `at`, so signs and spaces are refused; in
// "2025-03-10T08:00:00", position 11 with count 2 gives 8. Text that ends too soon gives none.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
  if (at + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// A `start` or `end`: its `dateTime` text (required when the object is there).
Result<std::optional<std::string>> read_when(const Json& item, std::string_view key) {
  const Json* object = NIMBREL_TRY(jf::object(item, key));
  if (object == nullptr) return std::optional<std::string>{};
  // The value is dropped, but a `timeZone` of the wrong type still fails the item.
  NIMBREL_TRY(jf::text(*object, "timeZone"));  // read, not used: every time comes in UTC
  auto text = NIMBREL_TRY(with_context(jf::required_text(*object, "dateTime"), "in `" + std::string(key) + "`"));
  return std::optional<std::string>{std::move(text)};
}

// The instant of a `dateTime`; for an all-day item, the first instant of its date in the
// machine's zone.
std::optional<LocalTime> local_time(const std::optional<std::string>& text, bool all_day) {
  if (!text) return std::nullopt;
  auto utc = parse_utc_date_time(*text);
  if (!utc) return std::nullopt;
  if (!all_day) return LocalTime::from_utc(*utc);
  // Only the date is kept: 2025-03-10T00:00:00 becomes the first instant of 10 March in local
  // time, not UTC midnight moved into the local zone, which could fall on the evening of 9 March.
  auto bounds = day_bounds(Date{std::chrono::floor<std::chrono::days>(*utc)});
  if (!bounds) return std::nullopt;
  return bounds->first;
}

Result<std::optional<CalendarEvent>> map_item(const Json& item, const std::pair<LocalTime, LocalTime>& window) {
  if (!item.is_object()) return fail("invalid type: expected a map at `value`");
  CalendarEvent event;
  event.provider = ProviderKind::Microsoft;
  event.id = NIMBREL_TRY(jf::required_text(item, "id"));
  event.title = NIMBREL_TRY(jf::text(item, "subject")).value_or("");
  event.all_day = NIMBREL_TRY(jf::flag(item, "isAllDay"));
  event.cancelled = NIMBREL_TRY(jf::flag(item, "isCancelled"));
  // An absent or null response compares unequal to "declined", so the event counts as not
  // declined.
  if (const Json* status = NIMBREL_TRY(jf::object(item, "responseStatus")))
    event.declined = NIMBREL_TRY(jf::text(*status, "response")) == "declined";
  auto start = NIMBREL_TRY(read_when(item, "start"));
  auto end = NIMBREL_TRY(read_when(item, "end"));

  // Gathers what classify looks at: the organizer's address, then the attendees', and below them
  // one text made of the join address, the place and the preview.
  std::vector<std::string> attendees;
  auto address_of = [](const Json& holder) -> Result<std::optional<std::string>> {
    const Json* email = NIMBREL_TRY(jf::object(holder, "emailAddress"));
    if (email == nullptr) return std::optional<std::string>{};
    return jf::text(*email, "address");
  };
  if (const Json* organizer = NIMBREL_TRY(jf::object(item, "organizer"))) {
    if (auto address = NIMBREL_TRY(address_of(*organizer))) attendees.push_back(*address);
  }
  if (const Json* list = NIMBREL_TRY(jf::list(item, "attendees"))) {
    for (const Json& attendee : *list) {
      if (!attendee.is_object()) return fail("invalid type: expected a map at `attendees`");
      auto type = NIMBREL_TRY(jf::text(attendee, "type"));
      auto address = NIMBREL_TRY(address_of(attendee));
      // An attendee without a type is kept, as an empty optional differs from "resource"; one
      // without an address is passed over.
      if (type != "resource" && address) attendees.push_back(*address);
    }
  }
  bool online = NIMBREL_TRY(jf::flag(item, "isOnlineMeeting"));
  // Each piece ends with a space so that the last word of one does not run into the first of the
  // next.
  std::string text;
  if (const Json* meeting = NIMBREL_TRY(jf::object(item, "onlineMeeting"))) {
    if (auto url = NIMBREL_TRY(jf::text(*meeting, "joinUrl"))) text += *url + " ";
  }
  if (const Json* location = NIMBREL_TRY(jf::object(item, "location"))) {
    if (auto name = NIMBREL_TRY(jf::text(*location, "displayName"))) text += *name + " ";
  }
  if (auto preview = NIMBREL_TRY(jf::text(item, "bodyPreview"))) text += *preview + " ";

  // The all-day flag must be read before this, as it decides whether the text is taken as an
  // instant or as a date.
  auto start_time = local_time(start, event.all_day);
  auto end_time = local_time(end, event.all_day);
  // Unusable times leave the item out without an error. The fields above have been checked by
  // then, so a wrong type among them fails the page even for an item that would be left out here.
  if (!start_time || !end_time) return std::optional<CalendarEvent>{};
  event.start = *start_time;
  event.end = *end_time;
  // A date-only event belongs to the days it covers in local time; Graph may hand over the
  // neighbouring day's one, whose UTC midnights overlap this window.
  if (event.all_day && !(event.start.utc < window.second.utc && window.first.utc < event.end.utc))
    return std::optional<CalendarEvent>{};
  // Graph's own online flag settles the matter; classify is asked only when it is false or absent.
  event.evidence = online ? MeetingEvidence::Meeting : classify(attendees, text, event.title);
  return std::optional<CalendarEvent>{std::move(event)};
}

}  // namespace

std::optional<SysNanos> parse_utc_date_time(std::string_view text) {
  // 2025-03-10T08:00:00, then optionally a point and digits; nothing else.
  if (text.size() < 19 || text[10] != 'T' || text[13] != ':' || text[16] != ':') return std::nullopt;
  auto day = parse_day(text.substr(0, 10));
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // Second 60 is refused, so a leap second gives none.
  if (!day || !hour || !minute || !second || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  long long nanos = 0;
  if (text.size() > 19) {
    if (text[19] != '.' || text.size() == 20) return std::nullopt;
    std::string_view fraction = text.substr(20);
    if (fraction.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // Brings the fraction to exactly nine digits: "5" becomes 500000000 and "1234567" becomes
    // 123456700. Digits past the ninth are dropped, which also keeps the number small however long
    // the text is.
    for (std::size_t i = 0; i < 9; ++i) nanos = nanos * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  }
  // The date is checked before the sum below turns it into nanoseconds.
  if (!in_range(*day)) return std::nullopt;
  return SysNanos{std::chrono::sys_days{*day}} + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
         std::chrono::seconds(*second) + Nanos(nanos);
}

Result<std::vector<CalendarEvent>> map_events(const Json& page, Date date) {
  // Worked out once and shared by all items; map_item uses it to leave out all-day events of a
  // neighbouring day.
  auto window = NIMBREL_TRY(day_bounds(date));
  return jf::map_list<CalendarEvent>(page, "value", [&](const Json& item) { return map_item(item, window); });
}

Result<std::vector<CalendarEvent>> MsGraphProvider::events_for_day(Date date) {
  std::string token = NIMBREL_TRY(tokens_.get());
  auto [start, end] = NIMBREL_TRY(day_bounds(date));
  // Setting the offset to zero writes the same instant as UTC.
  auto utc_text = [](const LocalTime& t) { return format_rfc3339_numeric(LocalTime{t.utc, std::chrono::seconds{0}}); };
  // The Prefer header matters to the parsing: the times come back without an offset, and
  // parse_utc_date_time takes them as UTC.
  std::string body = NIMBREL_TRY(api_get(std::string(kApiBase) + "/v1.0/me/calendarView",
                                         {{"startDateTime", utc_text(start)},
                                          {"endDateTime", utc_text(end)},
                                          {"$top", "250"}},
                                         {{"Prefer", "outlook.timezone=\"UTC\""}}, std::move(token),
                                         "list Graph calendar view"));
  Json page = NIMBREL_TRY(jf::parse_body(body));
  return map_events(page, date);
}

Result<std::string> MsGraphProvider::account_label() {
  std::string token = NIMBREL_TRY(tokens_.get());
  std::string body = NIMBREL_TRY(api_get(std::string(kApiBase) + "/v1.0/me", {{"$select", "userPrincipalName,mail"}},
                                         {}, std::move(token), "fetch Graph profile"));
  // Only a body that is not JSON is an error here; JSON of another shape than an object gets the
  // default label.
  auto json = json_depth::parse(body);
  if (!json) return fail(std::move(json.error()).context("decode the response body"));
  // `mail` when present decides, even when it is null (then the fallback); else the principal
  // name.
  if (json->is_object()) {
    for (const char* key : {"mail", "userPrincipalName"}) {
      auto it = json->find(key);
      if (it == json->end()) continue;
      return it->is_string() ? it->get<std::string>() : std::string(kDefaultLabel);
    }
  }
  return std::string(kDefaultLabel);
}

}  // namespace nimbrel::calendar::msgraph
