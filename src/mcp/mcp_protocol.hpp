#pragma once
// A small Model Context Protocol server: JSON-RPC 2.0 over the streamable HTTP transport, with
// sessions kept in memory. It knows nothing of what its tools do; a `ToolHandler` made per
// session lists and runs them.
//
// Transport rules it follows:
// - One endpoint path. POST carries one JSON-RPC message (or, for protocol versions that allow
//   them, a batch); requests are answered with a JSON body, input holding only notifications
//   and responses with 202 and no body. GET opens no event stream and is answered with 405;
//   DELETE ends the session.
// - `initialize` opens a session; its answer carries the session id in `Mcp-Session-Id`, which
//   every later request must send: without it 400, with an id that is not (or no longer) known
//   404.
// - Every request's Host must be 127.0.0.1:PORT or localhost:PORT, and an Origin header, when
//   present, must be http://127.0.0.1:PORT or http://localhost:PORT; otherwise 403 (protection
//   against DNS rebinding and foreign web pages). A request with two Host headers gets 400.
// - Bodies over `kMaxBody` bytes are refused with 413; bodies nested deeper than
//   json_depth::kMaxDepth get the parse error.
// - A batch holds at most `kMaxBatch` messages (else 400). Its answers together stay within
//   `kMaxBatchAnswer` bytes: once the next answer would not fit, that request and every later
//   one of the batch is not run and gets an error of its own instead. Notifications (and
//   responses) in a batch get no answer.
//
// Sessions live in a map under one mutex (at most 1024; the least recently used is dropped past
// that); each holds its negotiated version and a `ToolHandler` from the factory. Tool calls run
// outside the lock on httplib's worker threads (pool of 8 growing to 256, one per open connection).
//
// `mcp_protocol`: a small Model Context Protocol server on cpp-httplib, independent of the tools.
// `Server` binds 127.0.0.1 (SO_REUSEADDR only, so a taken port fails) and serves one path;
// `Endpoint` does the work per request: Host/Origin check (403; two Host headers 400) in the
// pre-routing hook for every request, 1 MiB body limit (413), bodies read by `json_depth::parse`
// (nesting past 64 levels is the parse error -32700), JSON-RPC 2.0 framing (batches only for
// protocol versions before 2025-06-18, at most 100 messages, answers within 16 MiB: the requests
// past that budget are not run and get -32603 each), sessions (`Mcp-Session-Id`; missing 400,
// unknown 404; DELETE ends one; GET 405, no event stream). Requests are answered with one JSON
// body; notifications with 202, and in a batch with nothing.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nimbrel::mcp {

// JSON-RPC error codes used by the server and its tools.
namespace rpc {
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
// Transport-level refusals (no session, unknown session, bad header).
inline constexpr int kBadRequest = -32000;
inline constexpr int kSessionNotFound = -32001;
}  // namespace rpc

inline constexpr std::size_t kMaxBody = 1024 * 1024;
inline constexpr std::size_t kMaxBatch = 100;
inline constexpr std::size_t kMaxBatchAnswer = 16 * 1024 * 1024;

// The protocol versions the server speaks, newest first. A client asking for another one is
// answered with the newest.
inline constexpr std::string_view kProtocolVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

// One tool as clients see it in the tool listing.
struct Tool {
  std::string name;
  std::string description;
  nlohmann::ordered_json input_schema;
};

// The result of a tool that ran: one text item, flagged as an error or not.
struct ToolResult {
  std::string text;
  bool is_error = false;
};

// A JSON-RPC error object (code and message, no data).
struct RpcError {
  int code;
  std::string message;
};

// The tools of one session. Calls of one session may arrive on several threads at once, so an
// implementation must be safe to call concurrently.
class ToolHandler {
 public:
  virtual ~ToolHandler() = default;
  // The tools, in the order they are listed.
  virtual std::vector<Tool> tools() const = 0;
  // Runs a tool; `arguments` is null when the call carried none. An unknown name is an RpcError.
  virtual std::expected<ToolResult, RpcError> call(std::string_view name, const nlohmann::json& arguments) = 0;
};

// Makes the handler of a new session.
using HandlerFactory = std::function<std::unique_ptr<ToolHandler>()>;

// What the server says of itself in its answer to `initialize`.
struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;
};

// The endpoint's protocol logic: checks, sessions and JSON-RPC dispatch for one HTTP request.
// Thread-safe; the HTTP library calls it from its worker threads.
class Endpoint {
 public:
  Endpoint(ServerInfo info, HandlerFactory factory, std::size_t max_sessions = 1024);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The port clients reach the server on; Host and Origin are checked against it.
  void set_port(std::uint16_t port);

  // Refuses requests with a foreign Host or Origin (403) or two Host headers (400). Returns
  // true when it answered.
  bool refuse_foreign(const httplib::Request& req, httplib::Response& res) const;
  // Serves one request to the endpoint path (any method).
  void handle(const httplib::Request& req, httplib::Response& res);

  std::size_t session_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The HTTP server around an `Endpoint`, on 127.0.0.1 at one path.
class Server {
 public:
  Server(ServerInfo info, HandlerFactory factory, std::string path = "/mcp");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds the listener to 127.0.0.1 at `port` (0: a free port chosen by the system). Returns the
  // bound port, or the system's bind error.
  Result<std::uint16_t> bind(std::uint16_t port);
  // Serves on the bound listener until `stop` is called. Fails when nothing is bound or the
  // listener breaks.
  Result<> serve();
  // Ends `serve` (from any thread).
  void stop();
  // Blocks until `serve` accepts connections.
  void wait_until_ready() const;

  std::uint16_t port() const { return port_; }
  Endpoint& endpoint() { return *endpoint_; }

 private:
  std::unique_ptr<Endpoint> endpoint_;
  std::unique_ptr<httplib::Server> http_;
  std::uint16_t port_ = 0;
  bool bound_ = false;
};

}  // namespace nimbrel::mcp
