/*
 * Carries one agent conversation from the handshake to its end on a single thread. The set-up
 * requests go out one after the other, and each wait for an answer also takes in commands; then a
 * loop handles a stop, a finished turn, the agent's end or one command per pass. At most one turn
 * runs, held in `turn_`, while later prompts wait in the shared queue; the end of a turn starts
 * the next one or, after an error or a cancel, drops them all. Both waiting loops read the wake
 * count before they check anything, so that a ring during the checks is not slept through.
 */
#include "agents/session_driver.hpp"

#include <filesystem>
#include <format>
#include <variant>

#include "agents/publish.hpp"
#include "core/log.hpp"

namespace nimbrel::agents {

namespace {

std::shared_ptr<spdlog::logger> session_driver_logger() { return log::get("nimbrel::agents::session"); }

struct Stopped {};

class Driver {
 public:
  explicit Driver(DriverInputs& in) : in_(in), s_(in.session) {}

  std::expected<void, RpcError> run() {
    // Three outcomes: an error, false for a stop during set-up, which ends as a success, and true
    // to go on.
    auto set_up = setup();
    if (!set_up) return std::unexpected(set_up.error());
    if (!*set_up) return {};
    return main_loop();
  }

 private:
  // ---- set-up ----------------------------------------------------------------------------

  // Waits for the answer to a set-up request, taking prompts into the queue meanwhile. None
  // when Stop came or the command channel closed; an error when the agent ended first.
  std::optional<RpcResult> await_setup(const PendingCall& call) {
    for (;;) {
      auto seen = in_.signal.wake.count();
      // Checked first, so an answer that is already there wins over a stop or an exit.
      if (call.ready()) return call.result();
      if (in_.signal.stop) return std::nullopt;
      // Empties the channel before sleeping, since several commands may lie behind one change of
      // the count. A cancel is taken and dropped here, as no turn runs yet.
      for (;;) {
        auto cmd = in_.commands.try_recv();
        if (!cmd && cmd.error() == RecvError::closed) return std::nullopt;
        if (!cmd) break;
        if (cmd->kind == SessionCmd::Kind::Prompt) in_.queue->lock()->push_back(std::move(cmd->text));
      }
      // The error fills the optional, so callers test twice: an empty optional is a stop, an
      // unexpected value inside it is a failure.
      if (auto end = in_.peer.ended()) return std::unexpected(internal_error(setup_exit_text(call.method(), *end)));
      in_.signal.wake.wait(seen);
    }
  }

  // The transport's own error is used alone. Otherwise the text names the request, as in "response
  // to `initialize` never received: the agent exited", with the agent's error lines below it.
  std::string setup_exit_text(const std::string& method, const TransportEnd& end) {
    if (end.error) return *end.error;
    std::string text = std::format("response to `{}` never received: the agent exited", method);
    for (const auto& line : in_.tail.snapshot()) text += "\n" + line;
    return text;
  }

  // False when stopped during set-up.
  std::expected<bool, RpcError> setup() {
    Json init = {{"protocolVersion", 1},
                 {"clientCapabilities", {{"fs", {{"readTextFile", true}, {"writeTextFile", true}}}, {"terminal", false}}}};
    auto answer = await_setup(*in_.peer.request("initialize", std::move(init)));
    if (!answer) return false;
    if (!*answer) return std::unexpected(answer->error());
    // An answer that is no object counts as one without capabilities; `agentCapabilities` of
    // another kind is caught by the is_object() tests below.
    const Json caps = answer->value().is_object() ? answer->value().value("agentCapabilities", Json::object()) : Json::object();
    mcp_servers_ = Json::array();
    if (in_.mcp_url && caps.is_object()) {
      auto mcp = caps.value("mcpCapabilities", Json::object());
      if (mcp.is_object() && mcp.value("http", false) == true)
        mcp_servers_.push_back(
            Json{{"type", "http"}, {"name", "nimbrel"}, {"url", *in_.mcp_url}, {"headers", Json::array()}});
    }
    // An agent that cannot load gets "session/new" even when there is a session to resume;
    // `loaded_` then stays false, so an initial prompt is still sent.
    bool can_load = caps.is_object() && caps.value("loadSession", false) == true;
    if (in_.resume_id && can_load) {
      // The replay ends with the answer: the flag goes on the reader, before the update the
      // agent may write right behind the answer is handled there.
      s_.loading = true;
      auto loaded = await_setup(*in_.peer.request(
          "session/load", Json{{"sessionId", *in_.resume_id}, {"cwd", s_.cwd}, {"mcpServers", mcp_servers_}},
          [&session = s_] { session.loading = false; }));
      // Cleared here too, because the callback runs only for an answer that arrives: after a stop,
      // an exit or a failed write the flag would stay set.
      s_.loading = false;
      if (!loaded) return false;
      if (!*loaded) return std::unexpected(loaded->error());
      acp_id_ = *in_.resume_id;
      loaded_ = true;
    } else {
      auto created = await_setup(*in_.peer.request("session/new", Json{{"cwd", s_.cwd}, {"mcpServers", mcp_servers_}}));
      if (!created) return false;
      if (!*created) return std::unexpected(created->error());
      const Json& result = created->value();
      // The key is tested before `[]`, which is undefined on a const Json object that lacks it.
      if (!result.is_object() || !result.contains("sessionId") || !result["sessionId"].is_string())
        return std::unexpected(internal_error("the agent's answer to session/new has no sessionId"));
      acp_id_ = result["sessionId"].get<std::string>();
    }
    // Needs `acp_id_`, which the meta line records, so it comes after both branches above.
    write_meta_when_new();
    // Prompts queued during set-up stay behind the initial one; turn_end() starts them in order.
    if (in_.initial && !loaded_) {
      // "running" goes out before the prompt: the agent's first updates are handled on the
      // reader and may come at once.
      push(UserMessageEvent{in_.initial->user_text});
      status(SessionState::Running);
      send_turn(initial_prompt_blocks(in_.initial->user_text, in_.initial->meeting, in_.initial->transcript, s_.span_id));
    } else if (!start_queued()) {
      status(SessionState::Idle);
    }
    return true;
  }

  void write_meta_when_new() {
    std::error_code ec;
    // An existing log keeps its meta line. If the test itself fails, it reads as false and the
    // write is tried; a failed write is only logged and the session goes on.
    if (std::filesystem::exists(s_.log.path(), ec)) return;
    Meta meta{in_.agent_id, in_.name, in_.name_source, in_.template_id, s_.cwd,
              in_.initial ? in_.initial->user_text : std::string(), acp_id_};
    if (auto written = s_.log.write_meta(meta); !written)
      session_driver_logger()->warn("agent log meta write failed: {}", written.error().message());
  }

  // ---- the loop --------------------------------------------------------------------------

  std::expected<void, RpcError> main_loop() {
    for (;;) {
      auto seen = in_.signal.wake.count();
      if (in_.signal.stop) return {};
      // Comes before the test for the agent's end, so a turn answered just before the exit still
      // ends with its own result.
      if (turn_ && turn_->ready()) {
        turn_end();
        continue;
      }
      if (auto end = in_.peer.ended()) {
        agent_ended(*end);
        return {};
      }
      // One command per pass, so a stop, a finished turn and the agent's end are looked at again
      // before the next.
      auto cmd = in_.commands.try_recv();
      if (!cmd) {
        if (cmd.error() == RecvError::closed) return {};
        in_.signal.wake.wait(seen);
        continue;
      }
      switch (cmd->kind) {
        case SessionCmd::Kind::Stop:
          return {};
        case SessionCmd::Kind::Cancel:
          if (turn_) {
            // The turn stays in flight until the agent answers it; the flag then makes turn_end()
            // drop the queue whatever the answer says.
            cancel_requested_ = true;
            if (!in_.peer.notify("session/cancel", Json{{"sessionId", acp_id_}}))
              return std::unexpected(internal_error("the agent's input is closed"));
          }
          break;
        case SessionCmd::Kind::Prompt:
          if (turn_) {
            in_.queue->lock()->push_back(std::move(cmd->text));
          } else {
            // Held until the prompt is sent, so no other holder of this lock gets in between the
            // message, the new state and the send.
            auto queue = in_.queue->lock();
            start_turn(cmd->text);
          }
          break;
      }
    }
  }

  // Clears `turn_` and the cancel flag before anything new starts, since start_turn() fills
  // `turn_` again. With "a" and "b" queued, a good end starts "a" and leaves "b"; a failed or
  // cancelled one reports both as dropped and settles on Error or Idle.
  void turn_end() {
    RpcResult outcome = turn_->result();
    turn_.reset();
    bool cancelled = cancel_requested_;
    cancel_requested_ = false;
    std::optional<std::string> error;
    if (!outcome) error = display_text(outcome.error());
    std::vector<std::string> dropped;
    std::optional<std::string> next;
    {
      auto queue = in_.queue->lock();
      if (error || cancelled) {
        dropped.assign(queue->begin(), queue->end());
        queue->clear();
      } else if (!queue->empty()) {
        next = std::move(queue->front());
        queue->pop_front();
      }
    }
    if (!dropped.empty()) push(QueueClearedEvent{std::move(dropped)});
    if (next) start_turn(*next);
    else status(error ? SessionState::Error : SessionState::Idle, error);
  }

  void agent_ended(const TransportEnd& end) {
    // With a turn running, classify_exit() judges the exit from the error lines as well. While
    // idle only the transport's own error counts, so an exit without one sets no Error state.
    std::optional<std::string> text = turn_ ? classify_exit(end.error, true, in_.tail.snapshot()) : end.error;
    {
      auto queue = in_.queue->lock();
      if (!queue->empty()) {
        std::vector<std::string> dropped(queue->begin(), queue->end());
        queue->clear();
        push(QueueClearedEvent{std::move(dropped)});
      }
    }
    if (text) {
      session_driver_logger()->warn("agent session {} ended unexpectedly: {}", s_.session_id, *text);
      status(SessionState::Error, text);
    }
  }

  // Starts the oldest prompt that waited during set-up; false when none did.
  bool start_queued() {
    auto queue = in_.queue->lock();
    if (queue->empty()) return false;
    std::string text = std::move(queue->front());
    queue->pop_front();
    start_turn(text);
    return true;
  }

  // The "user_message", the "running" state and the send of one prompt.
  void start_turn(const std::string& text) {
    // Two of the three callers hold the queue's lock here, so nothing in this method should lock
    // it again.
    push(UserMessageEvent{text});
    status(SessionState::Running);
    send_turn(prompt_request(acp_id_, text)["prompt"]);
  }

  void send_turn(Json blocks) {
    // Never waits. If the write fails, the call comes back already answered with an error, and the
    // main loop treats it as a finished turn.
    turn_ = in_.peer.request("session/prompt", Json{{"sessionId", acp_id_}, {"prompt", std::move(blocks)}});
  }

  void push(const AgentEvent& event) {
    // The clearing of the queue is announced but not kept in the log.
    bool persist = !std::holds_alternative<QueueClearedEvent>(event);
    push_event(*s_.app, s_.log, s_.span_id, s_.session_id, event, persist);
  }

  void status(SessionState state, std::optional<std::string> error = std::nullopt) {
    set_status(*s_.app, s_.log, s_.span_id, s_.session_id, *s_.state_cell, state, std::move(error));
  }

  DriverInputs& in_;
  SessionContext& s_;
  std::string acp_id_;
  Json mcp_servers_ = Json::array();
  bool loaded_ = false;
  // Empty while no turn runs; this is how the loop tells whether a prompt starts now or waits.
  std::shared_ptr<PendingCall> turn_;
  bool cancel_requested_ = false;
};

}  // namespace

std::expected<void, RpcError> drive(DriverInputs& in) { return Driver(in).run(); }

Json initial_prompt_blocks(const std::string& user_text, const std::string& meeting, const std::string& transcript,
                           const std::string& span_id) {
  auto resource = [&](const char* file, const std::string& text) {
    return Json{{"type", "resource"},
                {"resource",
                 {{"uri", std::format("nimbrel://span/{}/{}", span_id, file)}, {"mimeType", "text/plain"}, {"text", text}}}};
  };
  return Json::array({Json{{"type", "text"}, {"text", user_text}}, resource("meeting.txt", meeting),
                      resource("transcript.txt", transcript)});
}

Json prompt_request(const std::string& acp_session_id, const std::string& text) {
  return Json{{"sessionId", acp_session_id}, {"prompt", Json::array({Json{{"type", "text"}, {"text", text}}})}};
}

}  // namespace nimbrel::agents
