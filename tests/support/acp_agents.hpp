#pragma once
// Live agent sessions against real agents in tests: a home whose login shell finds "node", the
// test agents of tests/acp/ (one on the official ACP SDK, one hand-written), the shared state a
// session runs with, and waiting for the session's broadcast events.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agents_state.hpp"
#include "agents/publish.hpp"
#include "agents/session.hpp"
#include "app/app_state.hpp"
#include "tests/support/fake_agents.hpp"
#include "tests/support/fake_app_handle.hpp"

namespace nimbrel::testing {

// The test agents' folder in the source tree.
inline std::filesystem::path acp_test_dir() { return std::filesystem::path(NIMBREL_SOURCE_DIR) / "tests" / "acp"; }

class AcpSessions {
 public:
  static constexpr const char* kSpan = "2025-03-01T143005.042";

  AcpSessions() : app(std::make_shared<FakeAppHandle>()), state(std::make_shared<AppState>()) {
    home.command("node", "exec /usr/bin/node \"$@\"");
    state->app_dir = home.scratch() / "app";
    agents::attach(*state);
  }

  // The agent on the SDK (tests/acp/agent.mjs), with the journal of what it received.
  AgentDef sdk_agent(decltype(AgentDef::env) extra = {}) const {
    extra.emplace_back("ACP_JOURNAL", journal().string());
    return AgentDef{"test-agent", "Test Agent", "node", {(acp_test_dir() / "agent.mjs").string()}, std::move(extra)};
  }
  // The hand-written agent (tests/acp/scripted_agent.mjs) in one of its modes.
  AgentDef scripted_agent(std::vector<std::string> args) const {
    args.insert(args.begin(), (acp_test_dir() / "scripted_agent.mjs").string());
    return AgentDef{"scripted", "Scripted", "node", std::move(args), {}};
  }

  // The hand-written agent that writes what no agent on the SDK would
  // (tests/acp/hostile_agent.mjs).
  AgentDef hostile_agent(decltype(AgentDef::env) env = {}) const {
    return AgentDef{"hostile", "Hostile", "node", {(acp_test_dir() / "hostile_agent.mjs").string()}, std::move(env)};
  }

  std::filesystem::path journal() const { return home.scratch() / "journal.jsonl"; }
  // The requests the SDK agent received, as {method, params}.
  std::vector<nlohmann::json> received() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(journal());
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  agents::SessionLog log(const std::string& session_id) const {
    return *agents::session_log(*state, kSpan, session_id);
  }

  agents::SpawnParams params(const std::string& session_id, AgentDef agent) const {
    agents::SpawnParams p;
    p.span_id = kSpan;
    p.session_id = session_id;
    p.agent = std::move(agent);
    p.name = "Standup";
    p.cwd = home.scratch().string();
    return p;
  }

  void spawn(agents::SpawnParams p) {
    std::string id = p.session_id;
    agents::spawn(app, state, std::move(p), log(id));
  }

  // The "agent:update" payloads of one session so far.
  std::vector<nlohmann::json> updates(const std::string& session_id) const {
    std::vector<nlohmann::json> out;
    for (const auto& [name, payload] : app->events())
      if (name == "agent:update" && payload["session_id"] == session_id) out.push_back(payload);
    return out;
  }
  // The events of one session so far, with "at" left out.
  std::vector<nlohmann::json> events(const std::string& session_id) const {
    std::vector<nlohmann::json> out;
    for (auto& u : updates(session_id)) out.push_back(u["event"]);
    return out;
  }
  // The states the session went through.
  std::vector<std::string> states(const std::string& session_id) const {
    std::vector<std::string> out;
    for (auto& e : events(session_id))
      if (e["type"] == "status") out.push_back(e["state"]);
    return out;
  }

  // Waits (at most a minute) until `done` holds for the session's events; false at the limit.
  template <class Pred>
  bool wait_for(const std::string& session_id, Pred done) const {
    using namespace std::chrono_literals;
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      if (done(events(session_id))) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Waits until the session's last state is `state` (counting `count` such states).
  bool wait_state(const std::string& session_id, const std::string& state, std::size_t count = 1) const {
    return wait_for(session_id, [&](const std::vector<nlohmann::json>& events) {
      std::size_t seen = 0;
      for (auto& e : events)
        if (e["type"] == "status" && e["state"] == state) ++seen;
      return seen >= count;
    });
  }
  // Waits until a message chunk holding `text` arrived.
  bool wait_chunk(const std::string& session_id, const std::string& text) const {
    return wait_for(session_id, [&](const std::vector<nlohmann::json>& events) {
      for (auto& e : events)
        if (e["type"] == "message_chunk" && e["text"].get<std::string>().find(text) != std::string::npos) return true;
      return false;
    });
  }
  // Waits until the session has ended (it reported "dead").
  bool wait_dead(const std::string& session_id) const { return wait_state(session_id, "dead"); }

  bool send(const std::string& session_id, agents::SessionCmd cmd) {
    return state->agents->send(kSpan, session_id, std::move(cmd));
  }

  FakeAgentHome home;
  std::shared_ptr<FakeAppHandle> app;
  std::shared_ptr<AppState> state;
};

}  // namespace nimbrel::testing
