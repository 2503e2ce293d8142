#pragma once
// The command dispatcher: the single handler of the page's commands. It matches the name
// against one table of every command, takes the command's page arguments, and runs its handler
// on the delivering thread (synchronous commands) or as a task on the pool (asynchronous ones).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "commands/args.hpp"
#include "core/command_handler.hpp"
#include "core/task_pool.hpp"

namespace nimbrel::commands {

// A command's answer: its result as JSON (key order kept), or its failure text.
using Answer = std::expected<nlohmann::ordered_json, std::string>;

// What a handler is handed besides its page arguments.
struct Context {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
};

enum Given : std::uint8_t { kNone = 0, kHandle = 1, kState = 2 };

struct Command {
  std::string_view name;
  std::uint8_t given;          // kHandle and/or kState
  std::vector<ArgSpec> args;   // page arguments, in the order they are taken
  bool async;
  std::function<Answer(const Context&, Args&)> run;
};

// The table of every page command.
const std::vector<Command>& command_table();
// The table entry of a name (exact, case-sensitive), or null.
const Command* find_command(std::string_view name);

// The answer of a command whose part of the application is not built yet.
Answer not_available(std::string_view name);

// Shows a file in the file manager; fails with "file no longer exists: PATH" when the path
// (links followed) cannot be read, or with the opener's text.
Answer agent_reveal_output(AppHandle& app, const std::string& path);

// Takes the command's arguments and runs its handler on the calling thread.
Answer run_command(const Context& context, const Command& command, const nlohmann::json& args);

class Dispatcher : public CommandHandler {
 public:
  Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
             std::shared_ptr<TaskPool> pool);

  // Answers synchronous commands before returning; asynchronous ones from their task.
  bool handle(const std::string& name, const nlohmann::json& args, Responder respond) override;

  // Runs one command to its end and returns its answer with key order kept (for tools and
  // tests); none when no command has that name. Asynchronous commands still run on the pool.
  std::optional<Answer> call(std::string_view name, const nlohmann::json& args);

 private:
  Context context_;
  std::shared_ptr<TaskPool> pool_;
};

}  // namespace nimbrel::commands
