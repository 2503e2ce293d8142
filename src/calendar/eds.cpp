#include "calendar/eds.hpp"

#include <algorithm>
#include <functional>
#include <future>
#include <format>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include "calendar/classify.hpp"
#include "core/local_time.hpp"
#include "core/log.hpp"

namespace nimbrel::calendar::eds {

namespace {

const std::shared_ptr<spdlog::logger>& eds_logger() {
  static const auto l = log::get("nimbrel::calendar::eds");
  return l;
}

// ---- GLib ownership ------------------------------------------------------------------------

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
template <class T>
using Ref = std::unique_ptr<T, Unref>;

struct SourceList {
  GList* list = nullptr;
  ~SourceList() { g_list_free_full(list, g_object_unref); }
};

std::string take_text(gchar* text) {
  std::string out = text ? text : "";
  g_free(text);
  return out;
}

// A GLib error as this program's error (freed here).
Error error_of(GError* e) {
  std::string text = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return Error::msg(std::move(text));
}

// Runs `work` on a thread of its own and waits at most kAnswerWithin for it. libecal's calls
// cannot be cut short reliably (a cancellable can stall them), so a call that does not answer
// in time is left to finish on its own thread (it owns all it touches and ends with the D-Bus
// call's own time-out) while the wait fails.
template <class T>
Result<T> within(const std::string& what, std::move_only_function<Result<T>()> work) {
  auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(work));
  auto done = task->get_future();
  std::thread([task] { (*task)(); }).detach();
  if (done.wait_for(kAnswerWithin) != std::future_status::ready)
    return fail(Error::msg(std::format("no answer within {} s", kAnswerWithin.count())).context(what));
  return done.get();
}

Result<Ref<ESourceRegistry>> open_registry() {
  return within<Ref<ESourceRegistry>>("open the source registry", []() -> Result<Ref<ESourceRegistry>> {
    GError* e = nullptr;
    ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &e);
    if (!registry) return fail(error_of(e));
    return Ref<ESourceRegistry>(registry);
  });
}

// One registry for the life of the process, opened on first success. libedataserver gives
// every registry a thread of its own and does not free all of its D-Bus objects when the
// registry is dropped (some 260 bytes each time); a registry follows the service across its
// restarts by itself.
Result<ESourceRegistry*> shared_registry() {
  static std::mutex mutex;
  static ESourceRegistry* registry = nullptr;
  std::lock_guard lock(mutex);
  if (!registry) registry = NIMBREL_TRY(open_registry()).release();
  return registry;
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// An address as compared with the user's: without "mailto:", lower-cased.
std::string address_key(std::string_view value) {
  if (value.size() >= 7 && lower(value.substr(0, 7)) == "mailto:") value.remove_prefix(7);
  return lower(value);
}

std::set<std::string> identity_addresses(ESourceRegistry* registry) {
  std::set<std::string> out;
  SourceList identities{e_source_registry_list_enabled(registry, E_SOURCE_EXTENSION_MAIL_IDENTITY)};
  for (GList* l = identities.list; l; l = l->next) {
    auto* ext = E_SOURCE_MAIL_IDENTITY(e_source_get_extension(E_SOURCE(l->data), E_SOURCE_EXTENSION_MAIL_IDENTITY));
    std::string address = take_text(e_source_mail_identity_dup_address(ext));
    if (!address.empty()) out.insert(address_key(address));
  }
  return out;
}

// ---- Times ---------------------------------------------------------------------------------

// The instant of a calendar time: a date is its local date's first instant, a time with a zone
// (or in UTC) that instant, a floating time the local wall clock.
std::optional<LocalTime> local_time_of(const ICalTime* t) {
  if (!t || i_cal_time_is_null_time(t)) return std::nullopt;
  gint year = 0, month = 0, day = 0;
  i_cal_time_get_date(t, &year, &month, &day);
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!in_range(date)) return std::nullopt;
  if (i_cal_time_is_date(t)) {
    auto bounds = day_bounds(date);
    if (!bounds) return std::nullopt;
    return bounds->first;
  }
  // The zone object is the library's cached one, not ours to release.
  ICalTimezone* zone = i_cal_time_get_timezone(t);
  if (zone || i_cal_time_is_utc(t)) {
    const time_t secs = i_cal_time_as_timet_with_zone(t, zone);
    const SysNanos at{std::chrono::seconds{secs}};
    if (!in_range(at)) return std::nullopt;
    return LocalTime::from_utc(at);
  }
  gint hour = 0, minute = 0, second = 0;
  i_cal_time_get_time(t, &hour, &minute, &second);
  const auto wall = std::chrono::local_days{date} + std::chrono::hours{hour} + std::chrono::minutes{minute} +
                    std::chrono::seconds{second};
  return LocalTime::from_local(std::chrono::local_time<Nanos>{wall.time_since_epoch()});
}

std::int64_t unix_seconds(const LocalTime& t) {
  return std::chrono::floor<std::chrono::seconds>(t.utc).time_since_epoch().count();
}

// ---- One event -----------------------------------------------------------------------------

struct Participants {
  std::vector<std::string> attendees;  // the organizer first, then the people invited
  bool declined = false;
};

// The organizer's and the attendees' addresses (rooms and resources left out); declined when an
// attendee with one of the user's addresses declined.
Participants participants_of(ICalComponent* comp, const std::set<std::string>& user) {
  Participants out;
  if (Ref<ICalProperty> organizer{i_cal_component_get_first_property(comp, I_CAL_ORGANIZER_PROPERTY)}) {
    if (const gchar* v = i_cal_property_get_organizer(organizer.get()); v && *v) out.attendees.emplace_back(v);
  }
  for (Ref<ICalProperty> p{i_cal_component_get_first_property(comp, I_CAL_ATTENDEE_PROPERTY)}; p;
       p.reset(i_cal_component_get_next_property(comp, I_CAL_ATTENDEE_PROPERTY))) {
    const gchar* value = i_cal_property_get_attendee(p.get());
    if (!value || !*value) continue;
    Ref<ICalParameter> partstat{i_cal_property_get_first_parameter(p.get(), I_CAL_PARTSTAT_PARAMETER)};
    if (partstat && i_cal_parameter_get_partstat(partstat.get()) == I_CAL_PARTSTAT_DECLINED &&
        user.contains(address_key(value)))
      out.declined = true;
    Ref<ICalParameter> cutype{i_cal_property_get_first_parameter(p.get(), I_CAL_CUTYPE_PARAMETER)};
    const auto kind = cutype ? i_cal_parameter_get_cutype(cutype.get()) : I_CAL_CUTYPE_INDIVIDUAL;
    if (kind == I_CAL_CUTYPE_ROOM || kind == I_CAL_CUTYPE_RESOURCE) continue;
    out.attendees.emplace_back(value);
  }
  return out;
}

// Location, description and link, those present, joined with spaces.
std::string conferencing_text(ICalComponent* comp) {
  std::string text;
  auto add = [&](const gchar* v) {
    if (!v || !*v) return;
    if (!text.empty()) text += ' ';
    text += v;
  };
  add(i_cal_component_get_location(comp));
  add(i_cal_component_get_description(comp));
  if (Ref<ICalProperty> url{i_cal_component_get_first_property(comp, I_CAL_URL_PROPERTY)})
    add(i_cal_property_get_url(url.get()));
  return text;
}

struct DayRead {
  std::string source_uid;
  std::set<std::string> user;  // the user's addresses, as address_key gives them
  LocalTime day_start, day_end;
  std::vector<CalendarEvent> events;
};

void add_instance(DayRead& read, ICalComponent* comp, ICalTime* instance_start, ICalTime* instance_end) {
  const char* uid = i_cal_component_get_uid(comp);
  auto start = local_time_of(instance_start);
  auto end = local_time_of(instance_end);
  if (!start) {
    eds_logger()->warn("calendar event {} has a start that cannot be read; skipping", uid ? uid : "");
    return;
  }
  if (!end || end->utc < start->utc) end = start;
  if (!on_day(start->utc, end->utc, read.day_start.utc, read.day_end.utc)) return;

  Ref<ICalTime> dtstart{i_cal_component_get_dtstart(comp)};
  Ref<ICalTime> recurrence_id{i_cal_component_get_recurrenceid(comp)};
  // A moved occurrence keeps the id of the occurrence it replaces.
  auto occurrence = local_time_of(recurrence_id.get());
  if (!occurrence) occurrence = start;

  CalendarEvent e;
  e.provider = ProviderKind::Apple;
  e.id = std::format("{}/{}@{}", read.source_uid, uid ? uid : "", unix_seconds(*occurrence));
  const gchar* summary = i_cal_component_get_summary(comp);
  e.title = summary ? summary : "";
  e.start = *start;
  e.end = *end;
  e.all_day = dtstart && i_cal_time_is_date(dtstart.get());
  e.cancelled = i_cal_component_get_status(comp) == I_CAL_STATUS_CANCELLED;
  auto people = participants_of(comp, read.user);
  e.declined = people.declined;
  e.evidence = classify(people.attendees, conferencing_text(comp), e.title);
  read.events.push_back(std::move(e));
}

gboolean on_instance(ICalComponent* comp, ICalTime* start, ICalTime* end, gpointer data, GCancellable*, GError**) {
  add_instance(*static_cast<DayRead*>(data), comp, start, end);
  return TRUE;
}

// The calendar's occurrences on the day. Blocks without a limit of its own; owns everything it
// touches, so it may outlive its caller (see `within`).
Result<std::vector<CalendarEvent>> read_calendar(const Ref<ESource>& source, const std::string& name,
                                                 std::set<std::string> user, LocalTime day_start, LocalTime day_end) {
  GError* e = nullptr;
  Ref<EClient> client{e_cal_client_connect_sync(source.get(), E_CAL_CLIENT_SOURCE_TYPE_EVENTS,
                                                static_cast<guint32>(kAnswerWithin.count()), nullptr, &e)};
  if (!client) return fail(error_of(e).context(std::format("open calendar {}", name)));
  auto* cal = E_CAL_CLIENT(client.get());

  DayRead read{take_text(e_source_dup_uid(source.get())), std::move(user), day_start, day_end, {}};
  gchar* own = nullptr;
  if (e_client_get_backend_property_sync(client.get(), E_CAL_BACKEND_PROPERTY_CAL_EMAIL_ADDRESS, &own, nullptr,
                                         nullptr)) {
    std::string address = take_text(own);
    if (!address.empty()) read.user.insert(address_key(address));
  }

  // The store reads dates and floating times in UTC; a day more on each side catches every
  // occurrence whose local time falls on the day, and the exact test is made here.
  const auto from = std::chrono::floor<std::chrono::seconds>(day_start.utc - std::chrono::days{1});
  const auto to = std::chrono::ceil<std::chrono::seconds>(day_end.utc + std::chrono::days{1});
  // Instance generation does not report a failing store, so the store answers a query first.
  GSList* found = nullptr;
  const std::string query =
      std::format("(occur-in-time-range? (make-time \"{:%Y%m%dT%H%M%SZ}\") (make-time \"{:%Y%m%dT%H%M%SZ}\"))", from, to);
  if (!e_cal_client_get_object_list_sync(cal, query.c_str(), &found, nullptr, &e))
    return fail(error_of(e).context(std::format("read calendar {}", name)));
  g_slist_free_full(found, g_object_unref);

  e_cal_client_generate_instances_sync(cal, std::chrono::system_clock::to_time_t(from),
                                       std::chrono::system_clock::to_time_t(to), nullptr, on_instance, &read);
  return std::move(read.events);
}

}  // namespace

Result<void> request_access() {
  auto registry = shared_registry();
  if (!registry) return fail(registry.error().context("the desktop calendar service (Evolution Data Server) is not running"));
  return {};
}

Result<std::vector<CalendarEvent>> EdsProvider::events_for_day(Date date) {
  const auto [start, end] = NIMBREL_TRY(day_bounds(date));
  auto registry = shared_registry();
  if (!registry) return fail(registry.error().context("calendar access not granted"));
  const auto identities = identity_addresses(*registry);

  std::vector<CalendarEvent> events;
  SourceList calendars{e_source_registry_list_enabled(*registry, E_SOURCE_EXTENSION_CALENDAR)};
  for (GList* l = calendars.list; l; l = l->next) {
    Ref<ESource> source{E_SOURCE(g_object_ref(l->data))};
    const std::string name = take_text(e_source_dup_display_name(source.get()));
    auto found = NIMBREL_TRY(within<std::vector<CalendarEvent>>(
        std::format("read calendar {}", name),
        [source = std::move(source), name, identities, start, end]() -> Result<std::vector<CalendarEvent>> {
          return read_calendar(source, name, identities, start, end);
        }));
    std::ranges::move(found, std::back_inserter(events));
  }
  return events;
}

}  // namespace nimbrel::calendar::eds
