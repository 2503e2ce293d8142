#pragma once
// The calendar source of the user's desktop calendars: every enabled calendar of Evolution Data
// Server (the desktop's calendar store, which holds the calendars of the accounts configured
// in the desktop's settings), read through libecal, whose headers stay in eds.cpp. No network
// traffic of its own and no sign-in; its stored kind is "apple", which the cache, the event
// keys and the page rely on.
//
// Threads and locks: no state and no locks. Each call opens its own connection to the
// desktop's source registry and its own calendar clients; calls may run on several threads at
// once. The registry and each calendar are read on a short-lived thread of their own, waited
// for at most 10 s: libecal's calls cannot be cut short reliably, so one that does not answer
// in time is left to end on its own (it holds its own references; the D-Bus call's time-out
// ends it) while the call fails. The calendar clients deliver part of their work through
// GLib's default main context, so it must be running (the window's main loop, in the program).
//
// `eds` (`eds::EdsProvider`, kind "apple"; libecal stays in `eds.cpp`): the desktop's calendars in
// Evolution Data Server. The source registry is opened once, on the first call that reaches it, and
// kept for the process (libedataserver leaks part of every registry it drops; a registry follows
// the service's restarts); a call that cannot reach it fails with "calendar access not granted" and
// the next tries again. Each call reads every enabled calendar (`e_cal_client_connect_sync`, a
// range query that reports a failing calendar, then `e_cal_client_generate_instances_sync` over the
// day widened by a day on each side, since the store reads dates and floating times in UTC; the
// exact overlap test is made here). Each read runs on a short-lived thread waited for 10 s: a
// calendar that fails or stays silent fails the whole day. Ids are "SOURCE-UID/UID@start" (a moved
// occurrence keeps its RECURRENCE-ID's seconds); declined means an attendee with one of the user's
// addresses (the calendar's own, the registry's mail identities) declined. The clients need GLib's
// default main loop running (the window's, in the program). `request_access` only checks that the
// registry answers. `tests/support/eds_session.hpp` runs a test again under `dbus-run-session` with
// fresh XDG folders, where the bus starts the registry and the calendar factory.
#include <chrono>
#include <vector>

#include "calendar/event.hpp"
#include "core/error.hpp"

namespace nimbrel::calendar::eds {

// How long the registry, and each calendar, may take to open and to answer.
inline constexpr std::chrono::seconds kAnswerWithin{10};

// Whether the desktop's calendar service can be reached (a reachable registry is full access).
// Fails with "the desktop calendar service (Evolution Data Server) is not running" over the
// reason. Blocks up to 10 s.
Result<void> request_access();

class EdsProvider final : public CalendarProvider {
 public:
  // Contacts nothing: access is checked at the first fetch.
  EdsProvider() = default;

  ProviderKind kind() const override { return ProviderKind::Apple; }
  // Every occurrence on the date's window in every enabled calendar, recurring events expanded
  // by the calendar store. Fails with "calendar access not granted" when the registry cannot be
  // reached, and for the whole day when one calendar cannot be opened or read, or does not
  // answer within 10 s ("open calendar NAME", "read calendar NAME"): never a partial list.
  //
  // Ids: the calendar's source UID, "/", the event's UID, "@", and the occurrence's original
  // start (the RECURRENCE-ID of a moved occurrence) in whole Unix seconds. An event is declined
  // when an attendee with one of the user's addresses (the calendar's own, and those of the
  // mail identities of the registry) declined it.
  Result<std::vector<CalendarEvent>> events_for_day(Date date) override;
};

}  // namespace nimbrel::calendar::eds
