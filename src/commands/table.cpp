// The table of every page command: each area's rows, joined in this order: application,
// settings, transcript, spans, storage, capture, models, calendar, agents.
#include "commands/agents.hpp"
#include "commands/app.hpp"
#include "commands/calendar.hpp"
#include "commands/capture.hpp"
#include "commands/settings.hpp"
#include "commands/dispatcher.hpp"
#include "commands/models.hpp"
#include "commands/spans.hpp"
#include "commands/storage.hpp"
#include "commands/transcript.hpp"

namespace nimbrel::commands {

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = [] {
    std::vector<Command> all;
    for (auto area_rows : {app::rows, config::rows, transcript::rows, spans::rows, storage::rows, capture::rows,
                           models::rows, calendar::rows, agents::rows})
      for (auto& row : area_rows()) all.push_back(std::move(row));
    return all;
  }();
  return table;
}

}  // namespace nimbrel::commands
