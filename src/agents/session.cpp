#include "agents/session.hpp"

#include <thread>

#include "agents/agent_process.hpp"
#include "agents/publish.hpp"
#include "agents/rpc_peer.hpp"
#include "agents/session_driver.hpp"
#include "agents/session_handlers.hpp"
#include "core/log.hpp"

namespace nimbrel::agents {

namespace {

std::shared_ptr<spdlog::logger> session_logger() { return log::get("nimbrel::agents::session"); }

struct Live {
  Receiver<SessionCmd> commands;
  std::shared_ptr<SessionSignal> signal;
  PromptQueue queue;
};

// Runs the connection and the driver; the error that ended the session, if any.
std::optional<RpcError> run_connection(SessionContext& session, const std::shared_ptr<SessionContext>& shared,
                                       SpawnParams& params, Live& live, const SessionSettings& settings) {
  auto tail = std::make_shared<StderrTail>();
  RpcPeer peer(std::shared_ptr<Wake>(live.signal, &live.signal->wake));
  register_handlers(peer, shared);
  AgentLaunch launch = settings.shell.empty() ? build_acp_agent(params.agent) : build_acp_agent(params.agent, settings.shell);
  if (auto connected = peer.connect(launch, tail); !connected) return internal_error(connected.error().message());
  DriverInputs inputs{peer,
                      session,
                      params.agent.id,
                      params.name,
                      params.name_source,
                      params.template_id,
                      params.mcp_url,
                      std::move(params.initial),
                      params.acp_session_id,
                      live.commands,
                      *live.signal,
                      live.queue,
                      *tail};
  auto driven = drive(inputs);
  // The agent goes (with everything it started) before the session is announced dead.
  peer.close();
  if (!driven) return driven.error();
  return std::nullopt;
}

void session_task(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, SpawnParams params, SessionLog log,
                  SessionSettings settings, Live live, StateCell cell) {
  auto session = std::make_shared<SessionContext>(app, state, log, params.span_id, params.session_id, params.cwd, cell);

  if (auto error = run_connection(*session, session, params, live, settings)) {
    std::string text = readable_error(error->message, error->data);
    session_logger()->warn("agent session for span {} failed: {}", params.span_id, text);
    set_status(*app, log, params.span_id, params.session_id, *cell, SessionState::Error, text);
  }
  // "dead" also for a session deleted while live (its entry is gone already), but not when a
  // newer task under the same ids took the entry over: the session is live there. It goes out
  // under the sessions lock, so a restart's "starting" can only follow it.
  state->agents->retire(params.span_id, params.session_id, *live.signal, [&] {
    set_status(*app, log, params.span_id, params.session_id, *cell, SessionState::Dead);
  });
}

}  // namespace

void spawn(std::shared_ptr<AppHandle> app, std::shared_ptr<AppState> state, SpawnParams params, SessionLog log,
           SessionSettings settings) {
  auto [tx, rx] = make_channel<SessionCmd>(kCommandCapacity);
  auto cell = std::make_shared<Locked<SessionState>>(SessionState::Starting);
  Live live{std::move(rx), std::make_shared<SessionSignal>(), std::make_shared<Locked<std::deque<std::string>>>()};
  state->agents->insert(SessionHandle{params.span_id, params.session_id, params.agent.id, params.name, std::move(tx),
                                      cell, live.queue, live.signal});
  set_status(*app, log, params.span_id, params.session_id, *cell, SessionState::Starting);
  std::thread(session_task, std::move(app), std::move(state), std::move(params), std::move(log), std::move(settings),
              std::move(live), std::move(cell))
      .detach();
}

}  // namespace nimbrel::agents
