#pragma once
// Waiting in tests for what other threads do: polls a condition until it holds or a time
// limit passes.
#include <chrono>
#include <functional>
#include <thread>

namespace nimbrel::testing {

// Whether `what` came to hold within `limit` (checked every 5 ms).
inline bool eventually(const std::function<bool()>& what, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!what()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace nimbrel::testing
