#pragma once
// One page command as a row of the command table: its name, its page arguments, where it runs
// and its handler; and `reply`, the one conversion of a handler's result into the command's
// answer. Each area's file (commands/AREA.cpp) exports its own rows; table.cpp joins them.
//
// A handler is a free function with typed parameters returning a Result (or a value when it
// cannot fail); its row takes the arguments and hands the result to `reply`:
//   {"load_transcript", {{"date", Text}}, kSync,
//    [](const Context& c, Args& a) { return reply(load_transcript(*c.state->store, a.text(0))); }},
//
// Handlers are free functions with typed parameters returning `Result<T>` (or a value when they
// cannot fail); the row hands the result to `commands::reply`, the one conversion into an `Answer`
// (core/answer.hpp): a value as `ordered_json` (none and `Result<void>` as null), a `JsonText`
// (JSON already written) as it is, an `Error` as its outermost message (`commands::err`):
// `{"purge_day", {{"date", Text}}, kSync, [](const Context& c, Args& a) { return
// reply(purge_day(*c.state->store, a.text(0))); }}`. `Dispatcher::call` gives the answer directly
// (tests, `nimbrel-invoke`), `handle` passes it to the `Responder`; `Reply::dump()` is the JSON
// text either way.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "commands/args.hpp"
#include "commands/err.hpp"
#include "commands/machine.hpp"
#include "core/answer.hpp"
#include "core/error.hpp"
#include "core/task_pool.hpp"

namespace nimbrel::commands {

// What a handler is handed besides its page arguments.
struct Context {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  // The pool asynchronous commands run on, for work a command starts and does not wait for. Not
  // owned (a task must never hold the last reference: the pool's end waits for its tasks); the
  // pool outlives the dispatcher, and its end runs what was queued.
  TaskPool* pool = nullptr;
  // The machine's microphones and model downloads.
  std::shared_ptr<const MachineServices> machine;
};

// Where a command runs: on the delivering thread, or as a task on the pool (a handler that
// blocks, e.g. on the folder picker or the network).
inline constexpr bool kSync = false;
inline constexpr bool kAsync = true;

struct Command {
  std::string_view name;
  std::vector<ArgSpec> args;  // page arguments, in the order they are taken
  bool async;
  std::function<Answer(const Context&, Args&)> run;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

template <class T>
Reply reply_value(T value) {
  if constexpr (std::is_same_v<T, JsonText> || std::is_same_v<T, nlohmann::ordered_json>)
    return Reply(std::move(value));
  else if constexpr (is_optional<T>::value)
    return value ? reply_value(std::move(*value)) : Reply(nullptr);
  else
    return Reply(nlohmann::ordered_json(std::move(value)));
}
}  // namespace detail

// A handler's result as the command's answer: a value as JSON (keys in order; none, and the
// success of a Result<void>, give null), written JSON text as it is, an error as its outermost
// message.
template <class T>
Answer reply(Result<T> result) {
  if (!result) return std::unexpected(err(std::move(result.error())));
  if constexpr (std::is_void_v<T>)
    return Reply(nullptr);
  else
    return detail::reply_value(std::move(*result));
}

// The same for a handler that cannot fail.
template <class T>
  requires(!detail::is_result<T>::value)
Answer reply(T value) {
  return detail::reply_value(std::move(value));
}

}  // namespace nimbrel::commands
