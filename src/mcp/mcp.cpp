/*
 * Offers saved meeting spans to MCP clients as two tools, one that searches and one that reads. A
 * call is routed by tool name, its arguments are checked by hand, and the span reader then
 * supplies the data, which goes back as text. Bad arguments and reader failures become RPC errors.
 * The serving functions at the end bind the port, publish it while the server runs and withdraw it
 * afterwards.
 */
#include "mcp/mcp.hpp"

#include <thread>

#include "core/json_describe.hpp"
#include "core/log.hpp"
#include "core/program_version.hpp"
#include "mcp/mcp_json.hpp"

namespace nimbrel::mcp {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Looked up on first use rather than at program start; a static local is initialized once even
// when several threads arrive together.
std::shared_ptr<spdlog::logger> mcp_logger() {
  static const auto l = log::get("nimbrel::mcp");
  return l;
}

// The page size named in this text is not derived from kPageSize, so a change to one needs the
// same change in the other.
constexpr std::string_view kSearchDescription =
    "Search saved meeting spans by a case-insensitive substring of their title or notes, or list all spans "
    "when no query is given. Results are newest first, 20 per page. To page through older spans, pass the "
    "previous response's next_cursor back as `cursor`.";
constexpr std::string_view kReadDescription =
    "Read a single meeting span by its id, returning the span metadata plus the transcript lines it covers.";
constexpr std::string_view kInstructions =
    "Nimbrel meeting spans. Use search_spans to find meetings by title or notes (or list all of them), then "
    "read_span to fetch a span's full transcript.";

// Neither field is listed as required and both accept null, which matches how optional_text reads
// them. The ordered JSON type keeps the keys in the order written here.
ojson search_schema() {
  auto nullable_text = [](std::string_view description) {
    return ojson{{"description", description}, {"type", ojson::array({"string", "null"})}, {"default", nullptr}};
  };
  return ojson{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
               {"title", "SearchArgs"},
               {"type", "object"},
               {"properties",
                {{"query", nullable_text("Case-insensitive substring matched against each span's title and notes.\n"
                                         "Omit to list all spans.")},
                 {"cursor", nullable_text("Opaque pagination cursor copied from a previous response's `next_cursor`.\n"
                                          "Omit for the first (newest) page.")}}}};
}

ojson read_schema() {
  return ojson{{"$schema", "https://json-schema.org/draft/2020-12/schema"},
               {"title", "ReadArgs"},
               {"type", "object"},
               {"properties", {{"id", {{"description", "The span id, as returned by `search_spans`."}, {"type", "string"}}}}},
               {"required", ojson::array({"id"})}};
}

// Shared by the argument checks so that each mismatch carries the same code and prefix; `why`
// completes the sentence.
RpcError bad_arguments(const std::string& why) {
  return RpcError{rpc::kInvalidParams, "failed to deserialize parameters: " + why};
}

// The argument object of a call (absent or null arguments read as an empty object).
std::expected<json, RpcError> argument_object(const json& arguments, std::string_view record) {
  if (arguments.is_null()) return json::object();
  // Arrays, strings, numbers and booleans stop here, so the field lookups that follow can rely on
  // having an object.
  if (!arguments.is_object())
    return std::unexpected(bad_arguments("invalid type: " + describe_json(arguments, JsonDescribeStyle::tools) + ", expected struct " + std::string(record)));
  return arguments;
}

// An optional text field: absent or null is none.
std::expected<std::optional<std::string>, RpcError> optional_text(const json& args, const char* key) {
  // {} and {"query": null} both give none, {"query": ""} gives an empty string that is passed on
  // as a value, and {"query": 5} is an error.
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::unexpected(bad_arguments("invalid type: " + describe_json(*it, JsonDescribeStyle::tools) + ", expected a string"));
  return it->get<std::string>();
}

}  // namespace

Result<ojson> StoreSpans::search_spans(const std::optional<std::string>& query,
                                      const std::optional<std::string>& cursor, std::size_t page_size) {
  // The views borrow the caller's strings and are valid only during this call. An absent value
  // stays absent rather than turning into empty text.
  return ojson(NIMBREL_TRY(store_->search_spans(query ? std::optional<std::string_view>(*query) : std::nullopt,
                                                cursor ? std::optional<std::string_view>(*cursor) : std::nullopt,
                                                page_size)));
}

Result<std::optional<SpanDetail>> StoreSpans::get_span_detail(const std::string& id) {
  return store_->get_span_detail(id);
}

std::vector<Tool> Mcp::tools() const {
  return {Tool{"read_span", std::string(kReadDescription), read_schema()},
          Tool{"search_spans", std::string(kSearchDescription), search_schema()}};
}

// The names compared here must match those listed by tools(), or a client would be offered a tool
// that can't be called.
std::expected<ToolResult, RpcError> Mcp::call(std::string_view name, const json& arguments) {
  if (name == "search_spans") return search_spans(arguments);
  if (name == "read_span") return read_span(arguments);
  return std::unexpected(RpcError{rpc::kInvalidParams, "tool not found"});
}

std::expected<ToolResult, RpcError> Mcp::search_spans(const json& arguments) {
  auto args = argument_object(arguments, "SearchArgs");
  if (!args) return std::unexpected(args.error());
  auto query = optional_text(*args, "query");
  if (!query) return std::unexpected(query.error());
  auto cursor = optional_text(*args, "cursor");
  if (!cursor) return std::unexpected(cursor.error());

  auto page = spans_->search_spans(*query, *cursor, kPageSize);
  // The arguments were already accepted at this point, so a failure of the reader is reported as
  // an internal error, not as invalid parameters.
  if (!page) return std::unexpected(RpcError{rpc::kInternalError, page.error().message()});
  return ToolResult{pretty_json(*page), false};
}

std::expected<ToolResult, RpcError> Mcp::read_span(const json& arguments) {
  auto args = argument_object(arguments, "ReadArgs");
  if (!args) return std::unexpected(args.error());
  auto id = args->find("id");
  if (id == args->end()) return std::unexpected(bad_arguments("missing field `id`"));
  if (!id->is_string()) return std::unexpected(bad_arguments("invalid type: " + describe_json(*id, JsonDescribeStyle::tools) + ", expected a string"));

  auto detail = spans_->get_span_detail(id->get<std::string>());
  if (!detail) return std::unexpected(RpcError{rpc::kInternalError, detail.error().message()});
  // Two layers are tested in turn: the Result for a failed read, then the optional for an unknown
  // id. An unknown id is an ordinary tool result with its flag set to true, not an RPC error.
  if (!*detail) return ToolResult{"no span with id " + id->get<std::string>(), true};
  return ToolResult{span_detail_text(**detail), false};
}

ServerInfo server_info() { return ServerInfo{"nimbrel", kVersion, std::string(kInstructions)}; }

// The factory holds its own reference to the reader, and every Mcp it makes shares that one
// reader.
std::unique_ptr<Server> build_server(std::shared_ptr<SpanReader> spans) {
  return std::make_unique<Server>(server_info(), [spans] { return std::make_unique<Mcp>(spans); }, "/mcp");
}

// Publishes the port after a successful bind and nullopt at the end on both paths, so a failed
// bind publishes nullopt alone. An empty `publish` is allowed.
Result<> serve(std::shared_ptr<SpanReader> spans, std::uint16_t port, const PortPublisher& publish) {
  auto server = build_server(std::move(spans));
  auto bound = server->bind(port);
  Result<> outcome;
  if (bound) {
    mcp_logger()->info("MCP server listening on http://127.0.0.1:{}/mcp", *bound);
    // The port passed on is the one bind returned, not the one asked for.
    if (publish) publish(*bound);
    outcome = server->serve();
  } else {
    outcome = fail(bound.error());
  }
  if (publish) publish(std::nullopt);
  // Names the requested port, since a failed bind has no other to show.
  if (!outcome) mcp_logger()->warn("MCP server failed on port {}: {}", port, outcome.error().message());
  return outcome;
}

void spawn_server(std::shared_ptr<SpanReader> spans, std::uint16_t port, PortPublisher publish) {
  // The thread owns copies of all it needs because the caller returns at once. Nothing joins it,
  // so whatever `publish` refers to must stay valid as long as the thread runs. The result is
  // dropped because serve has already logged a failure.
  std::thread([spans = std::move(spans), port, publish = std::move(publish)] {
    (void)serve(spans, port, publish);
  }).detach();
}

void spawn_server(std::shared_ptr<Store> store, std::uint16_t port, PortPublisher publish) {
  spawn_server(std::make_shared<StoreSpans>(std::move(store)), port, std::move(publish));
}

}  // namespace nimbrel::mcp
