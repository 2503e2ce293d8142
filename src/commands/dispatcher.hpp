#pragma once
// The command dispatcher: the single handler of the page's commands. It matches the name
// against one table of every command, takes the command's page arguments, and runs its handler
// on the delivering thread (synchronous commands) or as a task on the pool (asynchronous ones).
//
// `commands::Dispatcher` implements `CommandHandler`. One table of all 55 commands: each area's
// file (`commands/AREA.cpp`) exports its rows (`AREA::rows()`: name, page arguments by key and
// type, `kSync` or `kAsync`, the row's function), and `commands/table.cpp` only joins them in this
// order: app, config, transcript, spans, storage, capture, models, calendar, agents. Arguments are
// taken in table order and the first one that cannot be taken answers "invalid args `KEY` for
// command `NAME`: DETAIL" without calling the handler. Synchronous commands run and answer on the
// delivering thread; the seven asynchronous ones run as tasks on the `TaskPool`. An unknown name
// returns false (the shell answers "Command X not found").
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "commands/command.hpp"
#include "core/command_handler.hpp"
#include "core/task_pool.hpp"

namespace nimbrel::commands {

// The table of every page command: the areas' rows joined (table.cpp).
const std::vector<Command>& command_table();
// The table entry of a name (exact, case-sensitive), or null.
const Command* find_command(std::string_view name);

// Takes the command's arguments and runs its handler on the calling thread.
Answer run_command(const Context& context, const Command& command, const nlohmann::json& args);

class Dispatcher : public CommandHandler {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
             std::shared_ptr<TaskPool> pool, MachineServices machine);

  // Answers synchronous commands before returning; asynchronous ones from their task.
  bool handle(const std::string& name, const nlohmann::json& args, Responder respond) override;

  // Runs one command to its end and returns its answer as the page would get it (for tools
  // and tests); none when no command has that name. Asynchronous commands still run on the pool.
  std::optional<Answer> call(std::string_view name, const nlohmann::json& args);

 private:
  Context context_;
  std::shared_ptr<TaskPool> pool_;
};

}  // namespace nimbrel::commands
