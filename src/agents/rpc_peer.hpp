#pragma once
// JSON-RPC 2.0 over an agent's standard streams, one message per line: the program's requests
// and notifications to the agent, the agent's answers, and the agent's own requests and
// notifications, answered by handlers registered per method. A line that is not one JSON value
// (a login shell's greeting, a stray print) is logged and skipped; it never ends the connection.
//
// Threads and locks: the handlers run on the agent process's output reader, one message at a
// time, in the order the agent sent them; they must not wait for the program's own requests. The
// calls in flight are kept under one mutex, held only to add, fill or take an entry; nothing is
// called under it. Every answer and the end of the agent's side ring the `Wake` given at
// construction, so one thread can wait for any of them together with its other sources.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agents/agent_event.hpp"
#include "agents/agent_process.hpp"
#include "agents/agents_state.hpp"
#include "core/error.hpp"

namespace nimbrel::agents {

// A protocol error: a code, a message and optional data.
struct RpcError {
  int code = 0;
  std::string message;
  std::optional<Json> data;
};
inline constexpr int kInternalError = -32603;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;

// The internal error (-32603, "Internal error") carrying `text` as its data.
RpcError internal_error(std::string text);
// How a failed turn shows: the message (its code when the message is empty), then, when there
// is data, ": " and the data as JSON indented by two spaces.
std::string display_text(const RpcError& error);

using RpcResult = std::expected<Json, RpcError>;

// One request of the program waiting for its answer.
class PendingCall {
 public:
  explicit PendingCall(std::string method) : method_(std::move(method)) {}
  const std::string& method() const { return method_; }
  bool ready() const;
  // The answer once ready (the call keeps it).
  RpcResult result() const;
  void fulfil(RpcResult result);

 private:
  std::string method_;
  mutable std::mutex mutex_;
  std::optional<RpcResult> result_;
};

class RpcPeer {
 public:
  using RequestHandler = std::function<RpcResult(const Json& params)>;
  using NotificationHandler = std::function<void(const Json& params)>;

  explicit RpcPeer(std::shared_ptr<Wake> wake);
  ~RpcPeer();
  RpcPeer(const RpcPeer&) = delete;
  RpcPeer& operator=(const RpcPeer&) = delete;

  // Handlers, registered before `connect`. A request without a handler is answered with
  // "Method not found"; a notification without one is dropped.
  void on_request(std::string method, RequestHandler handler);
  void on_notification(std::string method, NotificationHandler handler);

  // Starts the agent process and reads from it; fails when it cannot be started.
  Result<void> connect(const AgentLaunch& launch, std::shared_ptr<StderrTail> tail);

  // Sends a request; never waits. A request that cannot be written is answered at once with
  // the internal error "the agent's input is closed". `on_answer`, when given, runs on the
  // output reader when the agent's answer arrives, before the call reads as ready and before
  // the next line is handled.
  std::shared_ptr<PendingCall> request(std::string_view method, Json params, std::function<void()> on_answer = {});
  // Sends a notification; false when the agent's input is closed.
  bool notify(std::string_view method, Json params);

  // How the agent's side ended, once it has.
  std::optional<TransportEnd> ended() const;

  // Kills the agent (its process group) and ends the reading; the calls in flight are left
  // unanswered.
  void close();

 private:
  void take_line(std::string line);
  void take_message(Json message);
  void answer(const Json& id, RpcResult result);
  bool send(const Json& message);

  std::shared_ptr<Wake> wake_;
  std::map<std::string, RequestHandler, std::less<>> request_handlers_;
  std::map<std::string, NotificationHandler, std::less<>> notification_handlers_;

  mutable std::mutex mutex_;
  std::int64_t next_id_ = 0;
  struct InFlight {
    std::shared_ptr<PendingCall> call;
    std::function<void()> on_answer;
  };
  std::map<std::int64_t, InFlight> in_flight_;
  std::optional<TransportEnd> end_;

  std::unique_ptr<AgentProcess> process_;
};

}  // namespace nimbrel::agents
