#pragma once
// The one entry through which the shell hands a page request to the back end.
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/answer.hpp"

namespace nimbrel {

// Answers a request once: its reply (a JSON value with keys in the order the answer gives them,
// or JSON text already written), or the failure text.
using Responder = std::function<void(Answer)>;

class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  // Takes a request from the page (called on the thread that delivered it). Returns false when
  // no command has that name; the shell then answers "Command {name} not found" itself.
  virtual bool handle(const std::string& name, const nlohmann::json& args, Responder respond) = 0;
};

}  // namespace nimbrel
