/*
 * Speaks JSON-RPC 2.0 with an agent process, one message per line, in both directions. `request`
 * files a `PendingCall` under a fresh id and sends the message; incoming lines go through
 * `take_line` to `take_message`, which either completes the call with that id and rings `wake_`,
 * or runs a registered handler and answers. `mutex_` guards the id counter, the calls in flight
 * and the end of the transport. The handler maps are read without it, so handlers must be
 * registered before `connect`.
 */
#include "agents/rpc_peer.hpp"

#include <exception>

#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace nimbrel::agents {

namespace {

std::shared_ptr<spdlog::logger> rpc_peer_logger() { return log::get("nimbrel::agents"); }

// A line as a log shows it: at most 200 bytes, never a broken character.
std::string excerpt(std::string_view line) {
  if (line.size() <= 200) return utf8::sanitize(line);
  // The cut can fall inside a multi-byte character, so cleaning has to come after it.
  return utf8::sanitize(line.substr(0, 200)) + "…";
}

// Without indentation the text holds no raw line feed, which one message per line depends on.
// Invalid UTF-8 is replaced, where the default handler would throw.
std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

Json error_json(const RpcError& error) {
  Json out = {{"code", error.code}, {"message", error.message}};
  if (error.data) out["data"] = *error.data;
  return out;
}

// Starts from an internal error and takes over only members of the expected type: a "code" that is
// a string keeps `kInternalError`, while a valid "message" beside it is still used. A value that
// is no object is kept whole as `data`.
RpcError error_from(const Json& value) {
  RpcError error{kInternalError, "Internal error", std::nullopt};
  if (!value.is_object()) {
    error.data = value;
    return error;
  }
  if (auto c = value.find("code"); c != value.end() && c->is_number_integer()) error.code = c->get<int>();
  if (auto m = value.find("message"); m != value.end() && m->is_string()) error.message = m->get<std::string>();
  if (auto d = value.find("data"); d != value.end()) error.data = *d;
  return error;
}

}  // namespace

RpcError internal_error(std::string text) { return RpcError{kInternalError, "Internal error", Json(std::move(text))}; }

// The data is written as JSON, so a string keeps its quotes: Internal error: "no answer yet".
std::string display_text(const RpcError& error) {
  std::string text = error.message.empty() ? std::to_string(error.code) : error.message;
  if (error.data) text += ": " + error.data->dump(2, ' ', false, Json::error_handler_t::replace);
  return text;
}

bool PendingCall::ready() const {
  std::lock_guard lock(mutex_);
  return result_.has_value();
}

// Before the answer this returns a stand-by error that looks like a real one; `ready` tells the
// two apart.
RpcResult PendingCall::result() const {
  std::lock_guard lock(mutex_);
  return result_ ? *result_ : RpcResult(std::unexpected(internal_error("no answer yet")));
}

void PendingCall::fulfil(RpcResult result) {
  std::lock_guard lock(mutex_);
  // The first result stays; later ones are ignored.
  if (!result_) result_ = std::move(result);
}

RpcPeer::RpcPeer(std::shared_ptr<Wake> wake) : wake_(std::move(wake)) {}

// The process callbacks hold a bare `this`, so they must be finished before the members are
// destroyed.
RpcPeer::~RpcPeer() { close(); }

void RpcPeer::on_request(std::string method, RequestHandler handler) {
  // A second handler for the same method replaces the first.
  request_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

void RpcPeer::on_notification(std::string method, NotificationHandler handler) {
  notification_handlers_.insert_or_assign(std::move(method), std::move(handler));
}

Result<void> RpcPeer::connect(const AgentLaunch& launch, std::shared_ptr<StderrTail> tail) {
  AgentProcess::Callbacks callbacks{
      [this](std::string line) { take_line(std::move(line)); },
      [this](TransportEnd end) {
        {
          // The lock ends before the ring, so a woken thread can call `ended` without waiting for
          // this one.
          std::lock_guard lock(mutex_);
          end_ = std::move(end);
        }
        wake_->ring();
      },
  };
  // When the start fails, the error is returned here and `process_` stays empty, so later sends
  // give false.
  process_ = NIMBREL_TRY(AgentProcess::start(launch, std::move(tail), std::move(callbacks)));
  return {};
}

void RpcPeer::close() {
  // The process is killed and its threads (a handler running on one included) are done before
  // the pointer they read goes.
  if (process_) process_->close();
  process_.reset();
}

std::optional<TransportEnd> RpcPeer::ended() const {
  std::lock_guard lock(mutex_);
  return end_;
}

// False before `connect` and after `close`, as well as when the line cannot be written.
bool RpcPeer::send(const Json& message) { return process_ && process_->write_line(compact(message)); }

std::shared_ptr<PendingCall> RpcPeer::request(std::string_view method, Json params, std::function<void()> on_answer) {
  auto call = std::make_shared<PendingCall>(std::string(method));
  std::int64_t id;
  {
    std::lock_guard lock(mutex_);
    id = next_id_++;
    // Filed before sending: the answer can arrive on another thread before `send` returns, and it
    // would be dropped if its id were unknown.
    in_flight_.emplace(id, InFlight{call, std::move(on_answer)});
  }
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}};
  if (!send(message)) {
    {
      std::lock_guard lock(mutex_);
      // Nothing will answer this id, so the entry is taken out and the caller gets a call that is
      // already completed. On this path `on_answer` is not run and `wake_` is not rung.
      in_flight_.erase(id);
    }
    call->fulfil(std::unexpected(internal_error("the agent's input is closed")));
  }
  return call;
}

bool RpcPeer::notify(std::string_view method, Json params) {
  return send(Json{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
}

// The id goes back as it came, number or string, since the agent matches its request by it. The
// message holds either "result" or "error", not both.
void RpcPeer::answer(const Json& id, RpcResult result) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}};
  if (result) message["result"] = std::move(*result);
  else message["error"] = error_json(result.error());
  send(message);
}

void RpcPeer::take_line(std::string line) {
  if (line.find_first_not_of(" \t\r") == std::string::npos) return;
  // Read with the nesting bound: a deep line is refused whole (an answer among it stays
  // unanswered, as an unreadable one does), before anything copies, writes or walks it.
  auto message = json_depth::parse_ordered(line);
  // A line nested too deeply is told from other parse failures by its message text, so this test
  // depends on `too_deep` giving the same text as the parser.
  if (!message && message.error().message() == json_depth::too_deep().message()) {
    rpc_peer_logger()->warn("agent wrote a line {}, skipped: {}", message.error().message(), excerpt(line));
    return;
  }
  if (!message || !message->is_object()) {
    rpc_peer_logger()->warn("agent wrote a line that is not a protocol message, skipped: {}", excerpt(line));
    return;
  }
  take_message(std::move(*message));
}

void RpcPeer::take_message(Json message) {
  auto method = message.find("method");
  auto id = message.find("id");
  // An id that is null or a fraction counts as none, so a message with a method and such an id is
  // handled as a notification.
  bool has_id = id != message.end() && (id->is_number_integer() || id->is_string());
  if (method == message.end()) {
    // An answer to one of the program's requests.
    if (!has_id || !id->is_number_integer()) {
      rpc_peer_logger()->warn("agent sent an answer to no request of ours, skipped: {}", excerpt(compact(message)));
      return;
    }
    // The entry is moved out under the lock and used after its release, so `on_answer` may itself
    // call `request`, which takes the same lock.
    InFlight waiting;
    {
      std::lock_guard lock(mutex_);
      auto it = in_flight_.find(id->get<std::int64_t>());
      // Also the way out for a second answer to the same id, as the first one removed the entry.
      if (it == in_flight_.end()) return;
      waiting = std::move(it->second);
      in_flight_.erase(it);
    }
    // Runs before the call is completed, so its effects are in place by the time `ready` turns
    // true.
    if (waiting.on_answer) waiting.on_answer();
    auto& call = waiting.call;
    // An error wins when both members are present; an answer with neither counts as a null result.
    if (auto e = message.find("error"); e != message.end()) call->fulfil(std::unexpected(error_from(*e)));
    else if (auto r = message.find("result"); r != message.end()) call->fulfil(std::move(*r));
    else call->fulfil(Json(nullptr));
    // Rung after the result is stored; a thread woken earlier could find the call still not ready.
    wake_->ring();
    return;
  }
  if (!method->is_string()) return;
  std::string name = method->get<std::string>();
  // Static, so the reference below stays valid; handlers get an empty object when the message has
  // no "params".
  static const Json kNoParams = Json::object();
  auto p = message.find("params");
  const Json& params = p == message.end() ? kNoParams : *p;
  if (!has_id) {
    auto h = notification_handlers_.find(name);
    if (h == notification_handlers_.end()) return;
    // A notification has no answer to carry the failure, so it is logged and the next lines are
    // still read.
    try {
      h->second(params);
    } catch (const std::exception& e) {
      rpc_peer_logger()->warn("agent notification {} failed: {}", name, e.what());
    }
    return;
  }
  auto h = request_handlers_.find(name);
  if (h == request_handlers_.end()) {
    // An unknown request is answered, unlike an unknown notification, because the agent may be
    // waiting for it.
    answer(*id, std::unexpected(RpcError{kMethodNotFound, "Method not found", Json(name)}));
    return;
  }
  RpcResult result;
  try {
    result = h->second(params);
  } catch (const std::exception& e) {
    // The exception's text travels as the error's data, so a handler that throws still leaves the
    // agent with an answer.
    result = std::unexpected(internal_error(e.what()));
  }
  answer(*id, std::move(result));
}

}  // namespace nimbrel::agents
