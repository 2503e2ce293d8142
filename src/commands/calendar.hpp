#pragma once
// Calendar commands: the account list, connecting and disconnecting accounts, an immediate
// sync, the events of a day and the meetings waiting as pending spans. They broadcast
// "calendar:status" (the account list), "calendar:events" (a date whose events changed),
// "calendar:pending" (the pending list) and "spans:changed".
//
// Locks: the configuration lock only to read or change the accounts, across Config::save and
// while the account list is built (the engine's provider lock inside it); never across a
// source, sign-in or secret-store call. The connect cancel flag's lock only to swap, take or
// compare the flag.
//
// `commands/calendar`: the ten calendar commands. Connects run on the pool and record the account
// last (`record_account`: the kind's accounts replaced by one enabled account at the end, saved,
// then "calendar:status"); `calendar_connect` swaps its own cancel flag into `connect_cancel`,
// raising an older one, and on its end empties the slot only if it still holds its own.
// `calendar_list_events` answers a cached day at once and refreshes it in a pool task that emits
// "calendar:events" only when the day changed. `calendar_sync_now` runs a pass whatever
// `calendar_auto_spans` says; save and discard of a pending meeting always re-send
// "calendar:pending".
#include <string>
#include <vector>

#include "calendar/engine.hpp"
#include "calendar/event.hpp"
#include "commands/command.hpp"

namespace nimbrel::commands::calendar {

using nimbrel::calendar::AccountStatus;
using nimbrel::calendar::CalendarEvent;
using nimbrel::calendar::ProviderKind;
using nimbrel::calendar::engine::PendingSpan;

// One row per kind (apple, google, microsoft, ics): whether its source is installed, and the
// label and switch of its first stored account (none and on without one).
std::vector<AccountStatus> calendar_list_accounts(AppState& state);

// The last step of both connects: the kind's stored accounts replaced by one enabled account
// at the end of the list, saved; then "calendar:status".
Result<std::vector<AccountStatus>> record_account(AppHandle& app, AppState& state, ProviderKind kind,
                                                  std::string label);

// Connects an account of a kind (not ics). Raises the flag of any connect still waiting for
// its browser, so that one ends with "connect cancelled".
Result<std::vector<AccountStatus>> calendar_connect(AppHandle& app, AppState& state, const std::string& provider);
// Connects the feed at a pasted address. Cannot be cancelled.
Result<std::vector<AccountStatus>> calendar_connect_ics(AppHandle& app, AppState& state, const std::string& url);
// Raises the flag of the connect waiting for its browser, if any.
void calendar_connect_cancel(AppState& state);
// Removes the kind's source, its secret and its stored accounts.
Result<std::vector<AccountStatus>> calendar_disconnect(AppHandle& app, AppState& state, const std::string& provider);

// Fetches the week again and runs one automatic-span pass (whatever the automatic-span
// setting says); then "spans:changed" and "calendar:pending" for what changed.
Result<void> calendar_sync_now(AppHandle& app, AppState& state);
// The events of a date ("%Y-%m-%d"): the cached ones at once, refreshed in the background
// ("calendar:events" with the date when they changed), else a fetch.
Result<std::vector<CalendarEvent>> calendar_list_events(const Context& context, const std::string& date);

Result<std::vector<PendingSpan>> calendar_pending(AppState& state);
// Saves a pending meeting as a span now ("spans:changed" when one was made), then
// "calendar:pending".
Result<void> calendar_save_pending(AppHandle& app, AppState& state, const std::string& event_id);
// Drops a pending meeting for good, then "calendar:pending".
Result<void> calendar_discard_pending(AppHandle& app, AppState& state, const std::string& event_id);

std::vector<Command> rows();

}  // namespace nimbrel::commands::calendar
