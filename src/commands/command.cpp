/*
 * Builds a table row for a command without a working handler: its arguments are still checked,
 * then it answers with an error.
 */
#include "commands/command.hpp"

#include <format>

namespace nimbrel::commands {

// Both the row and its handler keep only a view of the name, so the text must outlive them.
Command later(std::string_view name, std::vector<ArgSpec> args, bool async) {
  return {name, std::move(args), async, [name](const Context&, Args&) -> Answer {
            return std::unexpected(std::format("command {} is not available yet", name));
          }};
}

}  // namespace nimbrel::commands
