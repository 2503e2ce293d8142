#pragma once
// The MCP tool handler (`Mcp`) and the endpoint through which AI assistants on this machine
// find and read meeting spans: http://127.0.0.1:PORT/mcp with two read-only tools,
// `search_spans` and `read_span`. The protocol itself is in mcp_protocol.hpp; this file holds
// the tools and the server task.
//
// Start-up entry: `spawn_server(store, port)` starts the server on a thread of its own and
// returns at once. The thread binds 127.0.0.1:port, logs "MCP server listening on ..." and
// serves until the process ends; when binding or serving fails it logs the warning
// "MCP server failed on port {}: {}" and ends, and the program goes on without the endpoint.
// It publishes the port it listens on once bound, and that it is not running when it ends, so
// that agents are handed the address that answers (not a port the settings changed since).
//
// The MCP server publishes the port it bound into `AppState::mcp_port` (none before it has bound
// and after it failed); agent sessions are handed that address, never the configured port.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "mcp/mcp_protocol.hpp"
#include "store/store.hpp"

namespace nimbrel::mcp {

// What the tools read from the transcript store: a page of spans, already written as its JSON
// record (`spans`, `next_cursor`), and one span with its lines.
class SpanReader {
 public:
  virtual ~SpanReader() = default;
  virtual Result<nlohmann::ordered_json> search_spans(const std::optional<std::string>& query,
                                                      const std::optional<std::string>& cursor,
                                                      std::size_t page_size) = 0;
  // None when no span has the id.
  virtual Result<std::optional<SpanDetail>> get_span_detail(const std::string& id) = 0;
};

// The transcript store as the tools read it.
class StoreSpans final : public SpanReader {
 public:
  explicit StoreSpans(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  Result<nlohmann::ordered_json> search_spans(const std::optional<std::string>& query,
                                              const std::optional<std::string>& cursor,
                                              std::size_t page_size) override;
  Result<std::optional<SpanDetail>> get_span_detail(const std::string& id) override;

 private:
  std::shared_ptr<Store> store_;
};

inline constexpr std::size_t kPageSize = 20;

// The MCP tool handler: the tools of one session. Holds the shared reader and nothing else, so calls may run at once.
class Mcp final : public ToolHandler {
 public:
  explicit Mcp(std::shared_ptr<SpanReader> spans) : spans_(std::move(spans)) {}

  std::vector<Tool> tools() const override;
  std::expected<ToolResult, RpcError> call(std::string_view name, const nlohmann::json& arguments) override;

  std::expected<ToolResult, RpcError> search_spans(const nlohmann::json& arguments);
  std::expected<ToolResult, RpcError> read_span(const nlohmann::json& arguments);

 private:
  std::shared_ptr<SpanReader> spans_;
};

// The server's self-description in its answer to `initialize`.
ServerInfo server_info();

// An unbound server on the path "/mcp" whose sessions each get an `Mcp` over `spans`.
std::unique_ptr<Server> build_server(std::shared_ptr<SpanReader> spans);

// Told the port the server listens on once it is bound, and none when it has stopped (or never
// bound). Called on the server's thread.
using PortPublisher = std::function<void(std::optional<std::uint16_t>)>;

// Binds 127.0.0.1:port (0: any free port) and serves until the process ends. Failures are
// logged as the warning "MCP server failed on port {}: {}" and end the call; they are also
// returned.
Result<> serve(std::shared_ptr<SpanReader> spans, std::uint16_t port, const PortPublisher& publish = {});

// Runs `serve` on a detached thread of its own and returns at once.
void spawn_server(std::shared_ptr<SpanReader> spans, std::uint16_t port, PortPublisher publish = {});

// The start-up entry: serves the shared store at 127.0.0.1:port (from the configuration's
// `mcp_port`) on a thread of its own; returns at once. See the top of this file.
void spawn_server(std::shared_ptr<Store> store, std::uint16_t port, PortPublisher publish = {});

}  // namespace nimbrel::mcp
