// The desktop calendar source against a real Evolution Data Server on a private session bus: a
// calendar the test creates and fills through libecal (a weekly meeting with one moved
// occurrence, an all-day event, a cancelled event, an invitation the user's identity declined, an
// event without length at midnight),
// ids, times and flags as the engine receives them; a calendar that cannot be opened fails the
// whole day; a calendar holding an event whose rule makes libical fault fails its day and leaves
// the program and the other sources' events; without the service, access is refused.
#include "calendar/eds.hpp"

#include <libecal/libecal.h>
#include <libedataserver/libedataserver.h>

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <thread>

#include "calendar/engine.hpp"
#include "core/local_time.hpp"
#include "tests/support/fake_calendar_provider.hpp"
#include "tests/support/eds_session.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/store_fixture.hpp"

namespace {

using namespace nimbrel;
using namespace nimbrel::calendar;
using nimbrel::testing::eds_session_mode;
using nimbrel::testing::run_in_eds_session;
using nimbrel::testing::write_source;
using store_test::day;

constexpr const char* kCalendarUid = "nimbrel-test-calendar";

const char* const kCalendarSource =
    "[Data Source]\nDisplayName=Work\nEnabled=true\nParent=local-stub\n\n"
    "[Calendar]\nBackendName=local\nColor=#3465a4\n";
const char* const kIdentitySource =
    "[Data Source]\nDisplayName=Me\nEnabled=true\nParent=\n\n"
    "[Mail Identity]\nAddress=Me@Example.com\nName=Me\n";

// The meeting and its moved occurrence, in Prague time.
const char* const kWeekly =
    "BEGIN:VEVENT\nUID:weekly\nSUMMARY:Weekly sync\n"
    "DTSTART;TZID=Europe/Prague:20250303T100000\nDTEND;TZID=Europe/Prague:20250303T110000\n"
    "RRULE:FREQ=WEEKLY\nORGANIZER:mailto:boss@example.com\n"
    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.com\n"
    "ATTENDEE;CUTYPE=ROOM:mailto:room-4@example.com\nEND:VEVENT\n";
const char* const kWeeklyMoved =
    "BEGIN:VEVENT\nUID:weekly\nSUMMARY:Weekly sync (moved)\n"
    "RECURRENCE-ID;TZID=Europe/Prague:20250310T100000\n"
    "DTSTART;TZID=Europe/Prague:20250310T140000\nDTEND;TZID=Europe/Prague:20250310T150000\n"
    "ORGANIZER:mailto:boss@example.com\nATTENDEE;PARTSTAT=ACCEPTED:mailto:me@example.com\nEND:VEVENT\n";
const char* const kOthers[] = {
    "BEGIN:VEVENT\nUID:conference\nSUMMARY:Conference\nDTSTART;VALUE=DATE:20250310\n"
    "DTEND;VALUE=DATE:20250311\nEND:VEVENT\n",
    "BEGIN:VEVENT\nUID:review\nSUMMARY:Design review\nDTSTART:20250310T160000Z\nDTEND:20250310T170000Z\n"
    "STATUS:CANCELLED\nLOCATION:https://meet.google.com/abc-defg-hij\nEND:VEVENT\n",
    "BEGIN:VEVENT\nUID:budget\nSUMMARY:Budget\nDTSTART:20250310T120000Z\nDTEND:20250310T130000Z\n"
    "ORGANIZER:mailto:cfo@example.com\nATTENDEE;PARTSTAT=DECLINED:MAILTO:me@example.com\n"
    "ATTENDEE;PARTSTAT=ACCEPTED:mailto:cfo@example.com\nEND:VEVENT\n",
    // No length, at midnight: on the day that starts then.
    "BEGIN:VEVENT\nUID:midnight\nSUMMARY:Reminder\nDTSTART;TZID=Europe/Prague:20250312T000000\n"
    "DTEND;TZID=Europe/Prague:20250312T000000\nEND:VEVENT\n",
};

void check_gerror(GError* e, const char* what) {
  ASSERT_EQ(e, nullptr) << what << ": " << (e ? e->message : "");
}

// The test's own connection to the session's source registry, opened at the first call (which
// starts the registry) and kept for the process, as the program keeps its own: libedataserver
// leaks part of every registry that is dropped. None when it cannot be opened.
ESourceRegistry* test_registry() {
  static ESourceRegistry* const registry = [] {
    GError* e = nullptr;
    ESourceRegistry* opened = e_source_registry_new_sync(nullptr, &e);
    EXPECT_EQ(e, nullptr) << "registry: " << (e ? e->message : "");
    if (e) g_error_free(e);
    return opened;
  }();
  return registry;
}

// Creates each event of `texts` in the calendar through libecal, then, when given, `moved` as a
// change of that one occurrence. The first call starts the session's registry and calendar
// factory, and waits for them as long as the session may run: the program's own calls wait 10 s,
// which the services' first start on a loaded machine may take.
void create_events(std::initializer_list<const char*> texts, const char* moved = nullptr) {
  ESourceRegistry* registry = test_registry();
  ASSERT_NE(registry, nullptr);
  GError* e = nullptr;
  ESource* source = e_source_registry_ref_source(registry, kCalendarUid);
  ASSERT_NE(source, nullptr);
  EClient* client = e_cal_client_connect_sync(source, E_CAL_CLIENT_SOURCE_TYPE_EVENTS, 120, nullptr, &e);
  check_gerror(e, "connect");
  auto* cal = E_CAL_CLIENT(client);
  for (const char* text : texts) {
    ICalComponent* comp = i_cal_component_new_from_string(text);
    ASSERT_NE(comp, nullptr) << text;
    gchar* uid = nullptr;
    e_cal_client_create_object_sync(cal, comp, E_CAL_OPERATION_FLAG_NONE, &uid, nullptr, &e);
    check_gerror(e, text);
    g_free(uid);
    g_object_unref(comp);
  }
  if (moved) {
    ICalComponent* comp = i_cal_component_new_from_string(moved);
    e_cal_client_modify_object_sync(cal, comp, E_CAL_OBJ_MOD_THIS, E_CAL_OPERATION_FLAG_NONE, nullptr, &e);
    check_gerror(e, "move one occurrence");
    g_object_unref(comp);
  }
  g_object_unref(client);
  g_object_unref(source);
}

// A calendar whose back end does not exist.
void add_broken_calendar() {
  ESourceRegistry* registry = test_registry();
  ASSERT_NE(registry, nullptr);
  GError* e = nullptr;
  ESource* source = e_source_new(nullptr, nullptr, &e);
  check_gerror(e, "new source");
  e_source_set_display_name(source, "Broken");
  e_source_set_parent(source, "local-stub");
  auto* ext = e_source_get_extension(source, E_SOURCE_EXTENSION_CALENDAR);
  e_source_backend_set_backend_name(E_SOURCE_BACKEND(ext), "nimbrel-no-such-backend");
  e_source_registry_commit_source_sync(registry, source, nullptr, &e);
  check_gerror(e, "commit source");
  g_object_unref(source);
}

std::string line(const CalendarEvent& e) {
  return std::format("{} {} {} {}{}{}{} {}", e.id, format_rfc3339(e.start), format_rfc3339(e.end), e.title,
                     e.all_day ? " all-day" : "", e.declined ? " declined" : "", e.cancelled ? " cancelled" : "",
                     evidence_name(e.evidence));
}

std::vector<std::string> lines_of(Date date) {
  eds::EdsProvider provider;
  auto events = provider.events_for_day(date);
  EXPECT_TRUE(events) << events.error().describe();
  if (!events) return {};
  std::ranges::stable_sort(*events, {}, [](const CalendarEvent& e) { return e.start.utc; });
  std::vector<std::string> out;
  for (const auto& e : *events) {
    EXPECT_EQ(e.provider, ProviderKind::Apple);
    out.push_back(line(e));
  }
  return out;
}

// Runs inside the private session (see DesktopCalendar.AgainstTheService).
TEST(DesktopCalendarSession, ReadsTheCalendar) {
  if (eds_session_mode() != "service") GTEST_SKIP() << "runs inside its own session";
  // The program's window runs GLib's default main loop, which the calendar clients rely on.
  std::thread([] { g_main_loop_run(g_main_loop_new(nullptr, FALSE)); }).detach();
  write_source(kCalendarUid, kCalendarSource);
  write_source("nimbrel-test-identity", kIdentitySource);
  ASSERT_NO_FATAL_FAILURE(create_events({kWeekly, kOthers[0], kOthers[1], kOthers[2], kOthers[3]}, kWeeklyMoved));
  if (HasFatalFailure()) return;
  // Connecting only finds the service; a provider contacts nothing until it fetches.
  ASSERT_TRUE(eds::request_access());

  const std::string cal = kCalendarUid;
  EXPECT_EQ(lines_of(day("2025-03-10")),
            (std::vector<std::string>{
                cal + "/conference@1741561200 2025-03-10T00:00:00+01:00 2025-03-11T00:00:00+01:00 Conference all-day "
                      "hold",
                cal + "/budget@1741608000 2025-03-10T13:00:00+01:00 2025-03-10T14:00:00+01:00 Budget declined meeting",
                cal + "/weekly@1741597200 2025-03-10T14:00:00+01:00 2025-03-10T15:00:00+01:00 Weekly sync (moved) "
                      "meeting",
                cal + "/review@1741622400 2025-03-10T17:00:00+01:00 2025-03-10T18:00:00+01:00 Design review cancelled "
                      "meeting",
            }));
  // The next week's occurrence stays where the rule puts it; the room is no person, so the
  // organizer and one attendee make the meeting.
  EXPECT_EQ(lines_of(day("2025-03-17")),
            (std::vector<std::string>{cal + "/weekly@1742202000 2025-03-17T10:00:00+01:00 2025-03-17T11:00:00+01:00 "
                                            "Weekly sync meeting"}));
  EXPECT_TRUE(lines_of(day("2025-03-11")).empty());
  EXPECT_EQ(lines_of(day("2025-03-12")),
            (std::vector<std::string>{cal + "/midnight@1741734000 2025-03-12T00:00:00+01:00 2025-03-12T00:00:00+01:00 "
                                            "Reminder hold"}));

  // One calendar that cannot be opened fails the whole day, once the program's registry has
  // the service's word of the new calendar.
  add_broken_calendar();
  if (HasFatalFailure()) return;
  eds::EdsProvider provider;
  std::optional<Result<std::vector<CalendarEvent>>> broken;
  ASSERT_TRUE(nimbrel::testing::eventually([&] {
    broken.emplace(provider.events_for_day(day("2025-03-10")));
    return !*broken;
  })) << "the day is still read without the broken calendar";
  EXPECT_EQ(broken->error().message(), "open calendar Broken") << broken->error().describe();
}

// A yearly rule with BYWEEKNO=-53 from early January: libical faults as it makes the rule's
// iterator. The calendar store files the event; its calendar factory (a process of Evolution
// Data Server's own) then faults on the day's range query, and the day fails whole before any
// occurrence would be expanded in the program.
const char* const kWeekNoFault =
    "BEGIN:VEVENT\nUID:week-fault\nSUMMARY:Fault\nDTSTART:20240101T031349Z\nDTEND:20240101T041349Z\n"
    "RRULE:FREQ=YEARLY;BYWEEKNO=-53\nEND:VEVENT\n";

// Runs inside the private session (see DesktopCalendar.AFaultingRule).
TEST(DesktopCalendarSession, AFaultingRule) {
  if (eds_session_mode() != "fault") GTEST_SKIP() << "runs inside its own session";
  std::thread([] { g_main_loop_run(g_main_loop_new(nullptr, FALSE)); }).detach();
  write_source(kCalendarUid, kCalendarSource);
  ASSERT_NO_FATAL_FAILURE(create_events({kOthers[1], kWeekNoFault}));
  ASSERT_TRUE(eds::request_access());

  // The desktop calendar's day fails whole, or (with a libical that no longer faults) lists the
  // review; either way the program lives.
  eds::EdsProvider provider;
  auto desktop = provider.events_for_day(day("2025-03-10"));
  if (desktop)
    EXPECT_TRUE(std::ranges::any_of(*desktop, [](const CalendarEvent& ev) { return ev.id.ends_with("/review@1741622400"); }));
  else
    EXPECT_EQ(desktop.error().message(), "read calendar Work") << desktop.error().describe();

  // The engine lists the other sources' events.
  auto google = std::make_shared<nimbrel::testing::FakeCalendarProvider>(ProviderKind::Google);
  CalendarEvent standup;
  standup.id = "standup";
  standup.title = "Stand-up";
  standup.start = LocalTime::from_local(std::chrono::local_days{day("2025-03-10")} + std::chrono::hours(9));
  standup.end = standup.start;
  google->set_events(day("2025-03-10"), {standup});
  engine::Engine engine;
  engine.set_provider(google);
  engine.set_provider(std::make_shared<eds::EdsProvider>());
  auto listed = engine.events_for_day({ProviderKind::Apple, ProviderKind::Google}, day("2025-03-10"),
                                      LocalTime::from_local(std::chrono::local_days{day("2025-03-11")}));
  ASSERT_TRUE(listed) << listed.error().describe();
  EXPECT_TRUE(std::ranges::any_of(*listed, [](const CalendarEvent& ev) { return ev.id == "standup"; }));
}

TEST(DesktopCalendar, AFaultingRule) {
  if (!eds_session_mode().empty()) GTEST_SKIP();
  // Above the 120 s the services' first start is given, so a start that outlasts it says so.
  auto run = run_in_eds_session("DesktopCalendarSession.AFaultingRule", "fault", "Europe/Prague", true,
                                std::chrono::seconds(280));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(DesktopCalendarSession, WithoutTheService) {
  if (eds_session_mode() != "no-bus") GTEST_SKIP() << "runs inside its own session";
  eds::EdsProvider provider;
  auto events = provider.events_for_day(day("2025-03-10"));
  ASSERT_FALSE(events);
  EXPECT_EQ(events.error().message(), "calendar access not granted");
  auto access = eds::request_access();
  ASSERT_FALSE(access);
  EXPECT_EQ(access.error().message(), "the desktop calendar service (Evolution Data Server) is not running");
}

TEST(DesktopCalendar, AgainstTheService) {
  if (!eds_session_mode().empty()) GTEST_SKIP();
  // Above the session's own waits (120 s for the services' first start, 120 s for the broken
  // calendar to reach the program's registry), so a wait that fails tells its reason; below
  // CTest's limit.
  auto run = run_in_eds_session("DesktopCalendarSession.ReadsTheCalendar", "service", "Europe/Prague", true,
                                std::chrono::seconds(280));
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

TEST(DesktopCalendar, WithoutTheService) {
  if (!eds_session_mode().empty()) GTEST_SKIP();
  auto run = run_in_eds_session("DesktopCalendarSession.WithoutTheService", "no-bus", "Europe/Prague", false);
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
}

}  // namespace
