#include "commands/calendar.hpp"

namespace nimbrel::commands::calendar {

std::vector<Command> rows() {
  using enum ArgKind;
  return {
      later("calendar_list_accounts"),
      later("calendar_connect", {{"provider", Text}}, kAsync),
      later("calendar_connect_ics", {{"url", Text}}, kAsync),
      later("calendar_connect_cancel"),
      later("calendar_disconnect", {{"provider", Text}}),
      later("calendar_sync_now", {}, kAsync),
      later("calendar_list_events", {{"date", Text}}, kAsync),
      later("calendar_pending"),
      later("calendar_save_pending", {{"eventId", Text}}),
      later("calendar_discard_pending", {{"eventId", Text}}),
  };
}

}  // namespace nimbrel::commands::calendar
