#pragma once
// Calendar commands: accounts, connecting and disconnecting, syncing, the day's events and the
// spans waiting for a decision. Not built yet: each answers that it is not available.
#include <vector>

#include "commands/command.hpp"

namespace nimbrel::commands::calendar {

// calendar_list_accounts, calendar_connect, calendar_connect_ics, calendar_connect_cancel,
// calendar_disconnect, calendar_sync_now, calendar_list_events, calendar_pending,
// calendar_save_pending, calendar_discard_pending.
std::vector<Command> rows();

}  // namespace nimbrel::commands::calendar
