#pragma once
// The GLib main loop as seen from any thread: whether this thread runs it, posting work to it
// and waiting for a result from it.
#include <functional>
#include <future>

namespace nimbrel::shell {

// Whether this thread owns the default main context.
bool on_main_thread();

// Runs a function on the main thread: at once when called there, else from the main loop (which
// may not run yet: the function then waits for it).
void post_to_main(std::function<void()> fn);

// Runs a function on the main loop and waits for its result.
template <class T>
T run_on_main(std::function<T()> fn) {
  std::promise<T> promise;
  auto future = promise.get_future();
  post_to_main([&] { promise.set_value(fn()); });
  return future.get();
}

}  // namespace nimbrel::shell
