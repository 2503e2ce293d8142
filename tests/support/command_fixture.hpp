#pragma once
// A dispatcher on fresh folders with a fake shell, for command tests.
#include <chrono>
#include <filesystem>
#include <format>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agents/agents_state.hpp"
#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/machine.hpp"
#include "core/task_pool.hpp"
#include "recording/capture_control.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::testing {

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() {
    state = std::make_shared<AppState>();
    state->app_dir = tmp.path() / "app";
    state->capture = std::make_shared<recording::CaptureControl>();
    agents::attach(*state);
    app = std::make_shared<FakeAppHandle>();
    pool = std::make_shared<TaskPool>();
    dispatcher = std::make_unique<commands::Dispatcher>(state, app, pool, commands::machine_services());
  }

  // Runs a command through the dispatcher's entry (waiting for an asynchronous one) and returns
  // what the page would receive: the JSON result, or the failure text.
  std::expected<nlohmann::json, std::string> invoke(const std::string& name,
                                                    const nlohmann::json& args = nlohmann::json::object()) {
    auto promise = std::make_shared<std::promise<std::expected<nlohmann::json, std::string>>>();
    auto future = promise->get_future();
    bool handled = dispatcher->handle(name, args, [promise](auto answer) {
      if (answer) promise->set_value(nlohmann::json(answer->json()));
      else promise->set_value(std::unexpected(answer.error()));
    });
    if (!handled) return std::unexpected(std::format("Command {} not found", name));
    if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready)
      return std::unexpected(std::string("no answer"));
    return future.get();
  }

  // The failure text of a command that must fail.
  std::string failure(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = invoke(name, args);
    if (r) return "unexpected success: " + r->dump();
    return r.error();
  }

  // The ordered JSON text of a command that must succeed.
  std::string ok_text(const std::string& name, const nlohmann::json& args = nlohmann::json::object()) {
    auto r = dispatcher->call(name, args);
    if (!r) return "not found";
    if (!*r) return "failed: " + r->error();
    return (*r)->dump();
  }

  TempDir tmp;
  std::shared_ptr<AppState> state;
  std::shared_ptr<FakeAppHandle> app;
  std::shared_ptr<TaskPool> pool;
  std::unique_ptr<commands::Dispatcher> dispatcher;
};

}  // namespace nimbrel::testing
