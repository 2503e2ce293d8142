/*
 * Finds a command by name, takes its arguments and runs its handler, on the calling thread or on
 * the pool as its row says. The two entry points share run_command and differ in delivery: handle
 * passes the answer to a responder, call waits and returns it.
 */
#include "commands/dispatcher.hpp"

#include <exception>
#include <future>

#include "commands/err.hpp"
#include "core/log.hpp"
#include "core/memory_trim.hpp"

namespace nimbrel::commands {

const Command* find_command(std::string_view name) {
  // The pointer leads into the table itself, and queued tasks keep it, so the table must outlive
  // them.
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

// The context reads the pool pointer before the pool is moved, which needs context_ to be declared
// before pool_ in the class.
Dispatcher::Dispatcher(std::shared_ptr<AppState> state, std::shared_ptr<AppHandle> app,
                       std::shared_ptr<TaskPool> pool, MachineServices machine)
    : context_{std::move(app), std::move(state), pool.get(), std::make_shared<const MachineServices>(std::move(machine))},
      pool_(std::move(pool)) {}

Answer run_command(const Context& context, const Command& command, const nlohmann::json& args) {
  auto taken = take_args(command.name, command.args, args);
  // The handler does not run unless all its arguments could be taken.
  if (!taken) return std::unexpected(std::move(taken.error()));
  try {
    return command.run(context, *taken);
  } catch (...) {
    // A handler that throws must not take the delivering thread (or a worker) down with it.
    auto text = err(std::current_exception());
    log::get("nimbrel::commands")->error("command {} failed: {}", command.name, text);
    return std::unexpected(std::move(text));
  }
}

namespace {

// Answers, then lets the allocator give back what a large written answer used.
void answer_with(const Responder& respond, Answer answer) {
  // Measured before the answer is moved away; errors and values not yet written as text count as
  // 0.
  const std::size_t bytes = answer && answer->written() ? answer->written()->size() : 0;
  respond(std::move(answer));
  memory::after_answer(bytes);
}

}  // namespace

// False means an unknown name, and the responder is then never called.
bool Dispatcher::handle(const std::string& name, const nlohmann::json& args, Responder respond) {
  const Command* command = find_command(name);
  if (!command) return false;
  if (!command->async) {
    answer_with(respond, run_command(context_, *command, args));
    return true;
  }
  // The task keeps its own references to the state and the handle.
  pool_->spawn([context = context_, command, args, respond = std::move(respond)] {
    answer_with(respond, run_command(context, *command, args));
  });
  return true;
}

std::optional<Answer> Dispatcher::call(std::string_view name, const nlohmann::json& args) {
  const Command* command = find_command(name);
  if (!command) return std::nullopt;
  if (!command->async) return run_command(context_, *command, args);
  auto future =
      pool_->run([context = context_, command, &args] { return run_command(context, *command, args); });
  try {
    return future.get();
  } catch (...) {
    return Answer(std::unexpected(err(std::current_exception())));
  }
}

}  // namespace nimbrel::commands
