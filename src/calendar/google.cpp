/*
 * Asks the Google Calendar API for the primary calendar's events of one local day and turns the
 * JSON answer into `CalendarEvent`s; a second request reads the calendar's label. For a day,
 * control runs from the token through the window and the GET to `map_events`, which hands the
 * `items` to `map_item`. Errors travel up through `NIMBREL_TRY`, so a malformed item ends the
 * whole mapping, while an item without usable times is an empty optional and no error. The mapping
 * helpers keep no state between items.
 */
#include "calendar/google.hpp"

#include "calendar/classify.hpp"
#include "calendar/web_api.hpp"
#include "core/json_depth.hpp"

namespace nimbrel::calendar::google {
namespace {

namespace jf = json_fields;
using jf::Json;

// A `start` or `end`: an instant with its offset, or a date.
struct When {
  std::optional<LocalTime> date_time;
  std::optional<Date> date;
};

// An absent key gives an empty optional, while an object with neither field gives a `When` with
// both members empty; `local_time` treats the two alike. Text that is present but does not parse
// is an error.
Result<std::optional<When>> read_when(const Json& item, std::string_view key) {
  const Json* object = NIMBREL_TRY(jf::object(item, key));
  if (object == nullptr) return std::optional<When>{};
  When when;
  if (auto text = NIMBREL_TRY(jf::text(*object, "dateTime"))) {
    when.date_time = parse_rfc3339(*text);
    if (!when.date_time) return fail("invalid date-time at `" + std::string(key) + ".dateTime`");
  }
  if (auto text = NIMBREL_TRY(jf::text(*object, "date"))) {
    when.date = parse_day(*text);
    if (!when.date) return fail("invalid date at `" + std::string(key) + ".date`");
  }
  return std::optional<When>{when};
}

// The instant in the machine's zone; a date starts at its first instant (day_bounds). None for
// a `When` with neither, or a date out of range.
std::optional<LocalTime> local_time(const std::optional<When>& when) {
  if (!when) return std::nullopt;
  // The date-time wins when both fields are present, which agrees with how `map_item` sets
  // `all_day`.
  if (when->date_time) return when->date_time->in_local_zone();
  if (when->date) {
    auto bounds = day_bounds(*when->date);
    // An all-day event of 1 May has start 1 May and an exclusive end of 2 May, so it runs from the
    // first instant of one day to that of the next.
    if (bounds) return bounds->first;
  }
  return std::nullopt;
}

// One item; none when it has no local start or end.
Result<std::optional<CalendarEvent>> map_item(const Json& item) {
  if (!item.is_object()) return fail("invalid type: expected a map at `items`");
  CalendarEvent event;
  event.provider = ProviderKind::Google;
  event.id = NIMBREL_TRY(jf::required_text(item, "id"));
  event.title = NIMBREL_TRY(jf::text(item, "summary")).value_or("");
  auto status = NIMBREL_TRY(jf::text(item, "status"));
  auto start = NIMBREL_TRY(read_when(item, "start"));
  auto end = NIMBREL_TRY(read_when(item, "end"));

  std::vector<std::string> attendees;
  const Json* organizer = NIMBREL_TRY(jf::object(item, "organizer"));
  // The organizer goes in first and is not checked against the list below, so an address found in
  // both appears twice.
  if (organizer != nullptr) {
    if (auto email = NIMBREL_TRY(jf::text(*organizer, "email"))) attendees.push_back(*email);
  }
  if (const Json* list = NIMBREL_TRY(jf::list(item, "attendees"))) {
    for (const Json& attendee : *list) {
      if (!attendee.is_object()) return fail("invalid type: expected a map at `attendees`");
      bool self = NIMBREL_TRY(jf::flag(attendee, "self"));
      auto response = NIMBREL_TRY(jf::text(attendee, "responseStatus"));
      auto email = NIMBREL_TRY(jf::text(attendee, "email"));
      bool resource = NIMBREL_TRY(jf::flag(attendee, "resource"));
      // An absent `responseStatus` is an empty optional, which never equals "declined". Only the
      // account's own entry counts; another guest's refusal leaves the event alone.
      if (self && response == "declined") event.declined = true;
      if (!resource && email) attendees.push_back(*email);
    }
  }

  std::string text;
  // The trailing space keeps one value from running into the next, so a link stays separate from
  // the location after it.
  for (std::string_view key : {"hangoutLink", "location", "description"}) {
    if (auto value = NIMBREL_TRY(jf::text(item, key))) text += *value + " ";
  }
  if (const Json* conference = jf::any(item, "conferenceData")) text += conference->dump();

  auto start_time = local_time(start);
  auto end_time = local_time(end);
  // This comes after every field has been read, so a wrong type still fails an item that would be
  // left out here.
  if (!start_time || !end_time) return std::optional<CalendarEvent>{};
  event.start = *start_time;
  event.end = *end_time;
  // Dereferencing `start` is sound here: `start_time` has a value only when `start` does.
  event.all_day = start->date && !start->date_time;
  event.cancelled = status == "cancelled";
  event.evidence = classify(attendees, text, event.title);
  return std::optional<CalendarEvent>{std::move(event)};
}

}  // namespace

Result<std::vector<CalendarEvent>> map_events(const Json& page) {
  return jf::map_list<CalendarEvent>(page, "items", map_item);
}

Result<std::vector<CalendarEvent>> GoogleProvider::events_for_day(Date date) {
  std::string token = NIMBREL_TRY(tokens_.get());
  auto [start, end] = NIMBREL_TRY(day_bounds(date));
  std::string body = NIMBREL_TRY(api_get(std::string(kApiBase) + "/calendar/v3/calendars/primary/events",
                                         {{"timeMin", format_rfc3339_numeric(start)},
                                          {"timeMax", format_rfc3339_numeric(end)},
                                          {"singleEvents", "true"},
                                          {"maxResults", "250"}},
                                         {}, std::move(token), "list Google Calendar events"));
  Json page = NIMBREL_TRY(jf::parse_body(body));
  return map_events(page);
}

Result<std::string> GoogleProvider::account_label() {
  std::string token = NIMBREL_TRY(tokens_.get());
  std::string body = NIMBREL_TRY(api_get(std::string(kApiBase) + "/calendar/v3/calendars/primary", {}, {},
                                         std::move(token), "fetch primary calendar"));
  auto json = json_depth::parse(body);
  if (!json) return fail(std::move(json.error()).context("decode the response body"));
  if (json->is_object()) {
    auto id = json->find("id");
    // An `id` that is missing or not a string falls through to the default label, as does a body
    // that is not an object; only undecodable JSON fails.
    if (id != json->end() && id->is_string()) return id->get<std::string>();
  }
  return std::string(kDefaultLabel);
}

}  // namespace nimbrel::calendar::google
