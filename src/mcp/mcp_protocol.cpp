/*
 * Turns HTTP requests into JSON-RPC answers for sessions kept in memory. refuse_foreign checks
 * where a request comes from, and handle routes it by HTTP method. A POST has its headers checked
 * and its body parsed, then either opens a session or finds one, after which classify sorts each
 * message and dispatch answers it. Worker threads share the session map, which is touched only
 * under its mutex; tools run outside the lock on a session held by shared pointer. set_port has to
 * be called before clients can pass the Host check.
 */
#include "mcp/mcp_protocol.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <format>
#include <mutex>
#include <optional>
#include <random>
#include <unordered_map>

#include <httplib.h>

#include "core/json_depth.hpp"
#include "core/json_string.hpp"
#include "core/log.hpp"
#include "mcp/http_reply.hpp"
#include "mcp/mcp_json.hpp"

namespace nimbrel::mcp {

using json = nlohmann::json;

namespace {

std::shared_ptr<spdlog::logger> mcp_protocol_logger() {
  static const auto l = log::get("nimbrel::mcp");
  return l;
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a header value such as "application/json; charset=utf-8", lower case.
std::string media_type(std::string_view value) {
  // Without a ';' find gives npos and substr keeps the whole value. " Application/JSON ;
  // charset=utf-8" becomes "application/json", and an empty value stays empty.
  return lower(trim(value.substr(0, value.find(';'))));
}

// A request without Accept takes any type, as HTTP has it. Otherwise one matching entry is enough:
// in "text/event-stream, application/json" the first entry fails and the second matches.
bool accepts_json(const httplib::Request& req) {
  if (!req.has_header("Accept")) return true;
  const std::string accept = req.get_header_value("Accept");
  std::string_view rest = accept;
  while (true) {
    auto comma = rest.find(',');
    auto type = media_type(rest.substr(0, comma));
    if (type == "application/json" || type == "application/*" || type == "*/*") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// Four 32-bit draws of eight hex digits each make 32 characters. %08x keeps leading zeros so the
// length is fixed, and buf has a ninth byte for the terminator. The device is thread_local so that
// threads do not share one.
std::string new_session_id() {
  static thread_local std::random_device rd;
  std::string id;
  for (int i = 0; i < 4; ++i) {
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    id += buf;
  }
  return id;
}

// The steady clock does not jump when the system time is set, so the order of last use holds. The
// values are only compared with each other, so their unit does not matter.
std::int64_t now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// Versions are ISO dates, so text order is date order: "2025-03-26" sorts below the bound and
// allows batches, "2025-06-18" does not.
bool batches_allowed(std::string_view version) { return version < std::string_view("2025-06-18"); }

bool supported_version(std::string_view v) {
  return std::ranges::find(kProtocolVersions, v) != std::end(kProtocolVersions);
}

std::string negotiate(const std::string& requested) {
  return supported_version(requested) ? requested : std::string(kProtocolVersions[0]);
}

// One JSON-RPC message, sorted by kind.
struct Message {
  enum class Kind { Request, Notification, Response, Invalid } kind;
  json id;  // the request's id (null when unknown)
  // Filled only for requests and notifications.
  std::string method;
  json params;  // null when absent
  std::string problem;  // why an Invalid message is invalid
};

// Starts out as Invalid, so each early return only has to set the problem. With jsonrpc "2.0" and
// method "ping", an id of 7 makes a Request and no id at all makes a Notification.
Message classify(const json& m) {
  Message out{Message::Kind::Invalid, nullptr, {}, nullptr, {}};
  if (!m.is_object()) {
    out.problem = "Invalid Request: a message must be a JSON object";
    return out;
  }
  auto id = m.find("id");
  bool id_ok = id != m.end() && (id->is_string() || id->is_number_integer());
  // Taken before the other checks so that a refusal for another reason still carries the id the
  // client sent.
  if (id_ok) out.id = *id;
  auto version = m.find("jsonrpc");
  if (version == m.end() || *version != "2.0") {
    out.problem = "Invalid Request: jsonrpc must be \"2.0\"";
    return out;
  }
  // An id that is present but unusable, such as null or 1.5, is refused; treating it as absent
  // would turn the message into a notification and leave the client without an answer.
  if (id != m.end() && !id_ok) {
    out.problem = "Invalid Request: id must be a string or an integer";
    return out;
  }
  auto method = m.find("method");
  if (method == m.end()) {
    if (id_ok && (m.contains("result") || m.contains("error"))) {
      out.kind = Message::Kind::Response;
    } else {
      out.problem = "Invalid Request: no method";
    }
    return out;
  }
  if (!method->is_string()) {
    out.problem = "Invalid Request: method must be a string";
    return out;
  }
  out.method = method->get<std::string>();
  if (auto p = m.find("params"); p != m.end()) out.params = *p;
  out.kind = id_ok ? Message::Kind::Request : Message::Kind::Notification;
  return out;
}

}  // namespace

// version and handler are set before the session enters the map and are not replaced afterwards,
// so requests read them without the lock.
struct Session {
  std::string version;
  std::unique_ptr<ToolHandler> handler;
  std::atomic<std::int64_t> last_used{now_ticks()};
};

struct Endpoint::Impl {
  ServerInfo info;
  HandlerFactory factory;
  std::size_t max_sessions;
  // Stays 0 until set_port is called, and a Host naming the real port is refused until then.
  // Atomic because worker threads read it without the mutex.
  std::atomic<std::uint16_t> port{0};

  mutable std::mutex mu;  // guards sessions
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions;

  json initialize_result(const std::string& version) const {
    // nlohmann reads a braced list as an object only when every element is a pair starting with a
    // string, hence the doubled braces: {{"listChanged", false}} is an object, {"listChanged",
    // false} an array.
    json result = {{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", {{"name", info.name}, {"version", info.version}}}};
    if (!info.instructions.empty()) result["instructions"] = info.instructions;
    return result;
  }

  // The handler and the id are made before the lock is taken, so a slow factory does not hold up
  // requests of other sessions.
  std::string open_session(std::string version) {
    auto session = std::make_shared<Session>();
    session->version = std::move(version);
    session->handler = factory();
    std::string id = new_session_id();
    std::lock_guard lock(mu);
    // Making room before the insert keeps the map within max_sessions: at 1024 of 1024 one goes
    // and one comes. The constructor keeps the limit at 1 or more, so the map is not empty here
    // and min_element finds an entry.
    if (sessions.size() >= max_sessions) {
      // Too many sessions: forget the one used longest ago (its client gets 404 and may
      // initialise again).
      auto oldest = std::ranges::min_element(sessions, {}, [](const auto& kv) { return kv.second->last_used.load(); });
      mcp_protocol_logger()->info("MCP session {} dropped: too many sessions", oldest->first);
      sessions.erase(oldest);
    }
    sessions.emplace(id, std::move(session));
    return id;
  }

  // Looking a session up also marks it as used. The caller shares ownership, so a DELETE or an
  // eviction during a tool call only removes the map entry and the session lives until that call
  // ends.
  std::shared_ptr<Session> find_session(const std::string& id) const {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    it->second->last_used = now_ticks();
    return it->second;
  }

  bool close_session(const std::string& id) {
    std::lock_guard lock(mu);
    return sessions.erase(id) > 0;
  }

  // One serialised answer; `invalid_request` when it refuses a message that is no request at all.
  struct Answer {
    std::string text;
    bool invalid_request = false;
  };

  // The answer to one message of a session (nothing for notifications and responses).
  std::optional<Answer> dispatch(Session& session, const Message& m) {
    switch (m.kind) {
      case Message::Kind::Invalid:
        return Answer{dump(error_object(m.id, rpc::kInvalidRequest, m.problem)), true};
      case Message::Kind::Response:
      case Message::Kind::Notification:
        // notifications/initialized, cancellations and anything else: nothing to do, since
        // every request is answered before the HTTP response returns.
        return std::nullopt;
      case Message::Kind::Request:
        break;
    }
    auto error = [&](const RpcError& e) { return Answer{dump(error_object(m.id, e.code, e.message))}; };
    // Absent params are null here and pass; an array gets -32602.
    if (!m.params.is_null() && !m.params.is_object())
      return error({rpc::kInvalidParams, "Invalid params: params must be an object"});
    // Handled apart from the other methods so that a large text goes straight into the answer
    // without passing through a json value.
    if (m.method == "tools/call") {
      auto r = call_tool(session, m.params);
      if (!r) return error(r.error());
      return Answer{tool_answer(m.id, *r)};
    }
    auto result = call(session, m.method);
    if (!result) return error(result.error());
    return Answer{dump(json{{"jsonrpc", "2.0"}, {"id", m.id}, {"result", std::move(*result)}})};
  }

  std::expected<json, RpcError> call(Session& session, const std::string& method) {
    // An explicit empty object, since a default json would be written as null.
    if (method == "ping") return json::object();
    if (method == "initialize")
      return std::unexpected(RpcError{rpc::kInvalidRequest, "Invalid Request: the session is already initialised"});
    if (method == "tools/list") {
      json tools = json::array();
      // Copying the schema into json, which sorts its keys, does not keep the key order of the
      // tool's ordered_json.
      for (auto& t : session.handler->tools())
        tools.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", t.input_schema}});
      return json{{"tools", std::move(tools)}};
    }
    return std::unexpected(RpcError{rpc::kMethodNotFound, "Method not found: " + method});
  }

  // The object check has to come before value(), which throws on anything else, including the null
  // that stands for absent params. Missing arguments reach the handler as null.
  std::expected<ToolResult, RpcError> call_tool(Session& session, const json& params) {
    auto name = params.is_object() ? params.find("name") : params.end();
    if (!params.is_object() || name == params.end() || !name->is_string())
      return std::unexpected(RpcError{rpc::kInvalidParams, "Invalid params: tools/call needs a tool name"});
    json arguments = params.value("arguments", json());
    // An exception from a tool becomes a -32603 answer to this request alone, so the other
    // messages of a batch are still answered.
    try {
      return session.handler->call(name->get<std::string>(), arguments);
    } catch (const std::exception& e) {
      return std::unexpected(RpcError{rpc::kInternalError, e.what()});
    }
  }

  // The answer to a tool call, written directly: its text may run to hundreds of kilobytes.
  static std::string tool_answer(const json& id, const ToolResult& r) {
    std::string out;
    // Room for the escaped text in one go (pretty JSON escapes its quotes and line breaks,
    // roughly one byte in eight, and the escaping wants room for one slice's worst case on top),
    // so the large buffer is not regrown and copied.
    out.reserve(r.text.size() + r.text.size() / 4 + 32 * 1024);
    out += R"({"jsonrpc":"2.0","id":)";
    // The id may be a string with characters that need escaping, so it is serialised, not pasted
    // in.
    out += dump(id);
    out += R"(,"result":{"content":[{"type":"text","text":)";
    append_json_string(out, r.text);
    out += R"(}],"isError":)";
    out += r.is_error ? "true" : "false";
    out += "}}";
    return out;
  }

  // Headers are checked before the body is parsed, and initialize is picked out before the session
  // lookup because it has no session yet.
  void post(const httplib::Request& req, httplib::Response& res) {
    if (media_type(req.get_header_value("Content-Type")) != "application/json")
      return refuse(res, 415, rpc::kBadRequest, "Unsupported Media Type: Content-Type must be application/json");
    if (!accepts_json(req))
      return refuse(res, 406, rpc::kBadRequest, "Not Acceptable: the client must accept application/json");
    auto parsed = json_depth::parse(req.body);
    if (!parsed) return refuse(res, 400, rpc::kParseError, "Parse error: " + parsed.error().message());
    const json& body = *parsed;

    bool has_session_header = req.has_header("Mcp-Session-Id");
    // value() throws on an array, so the object test comes first. An initialize without an id is
    // not caught here; it goes on as a notification and needs a session like the rest.
    if (body.is_object() && body.value("method", json()) == "initialize" && body.contains("id")) {
      if (has_session_header)
        return refuse(res, 400, rpc::kInvalidRequest,
                      "Invalid Request: initialize opens a new session and must not carry Mcp-Session-Id");
      return initialize(body, res);
    }

    if (!has_session_header)
      return refuse(res, 400, rpc::kBadRequest, "Bad Request: Mcp-Session-Id header is required");
    std::string id = req.get_header_value("Mcp-Session-Id");
    auto session = find_session(id);
    if (!session) return refuse(res, 404, rpc::kSessionNotFound, "Session not found");
    // The header is optional, and any supported version passes even if it differs from the
    // negotiated one; what the session may do follows session.version.
    if (req.has_header("MCP-Protocol-Version") && !supported_version(req.get_header_value("MCP-Protocol-Version")))
      return refuse(res, 400, rpc::kBadRequest,
                    "Bad Request: Unsupported protocol version: " + req.get_header_value("MCP-Protocol-Version"));

    if (body.is_array()) return batch(*session, body, res);

    auto answer = dispatch(*session, classify(body));
    if (!answer) {
      res.status = 202;
      return;
    }
    // A message that is not even a request is refused at the HTTP level too.
    send_text(res, answer->invalid_request ? 400 : 200, std::move(answer->text));
  }

  // Messages are answered in order, one after another, and the answers are joined as text. Whether
  // batches are allowed depends on the version negotiated at initialize.
  void batch(Session& session, const json& body, httplib::Response& res) {
    if (!batches_allowed(session.version))
      return refuse(res, 400, rpc::kInvalidRequest,
                    "Invalid Request: batches are not supported in protocol version " + session.version);
    if (body.empty()) return refuse(res, 400, rpc::kInvalidRequest, "Invalid Request: empty batch");
    if (body.size() > kMaxBatch)
      return refuse(res, 400, rpc::kInvalidRequest,
                    std::format("Invalid Request: a batch may hold at most {} messages", kMaxBatch));
    std::string answers;  // "[" and the answers so far, each after a comma but the first
    bool over_budget = false;
    for (const auto& raw : body) {
      Message m = classify(raw);
      std::optional<Answer> a;
      // Tested before the budget, so an initialize request gets this refusal even when the budget
      // is spent.
      if (m.kind == Message::Kind::Request && m.method == "initialize") {
        a = Answer{dump(error_object(m.id, rpc::kInvalidRequest, "Invalid Request: initialize must not be part of a batch"))};
      } else if (m.kind == Message::Kind::Request && over_budget) {
        a = budget_refusal(m.id);
      } else {
        // The size is known only once the request has run, so the one that first goes over the
        // budget has run and its answer is replaced; later requests are not run. With 16000000
        // bytes gathered, an answer of 800000 makes 16800002, over the 16777216 allowed.
        a = dispatch(session, m);
        // Room for this answer, its separator and the closing bracket.
        if (a && m.kind == Message::Kind::Request && answers.size() + a->text.size() + 2 > kMaxBatchAnswer) {
          over_budget = true;
          a = budget_refusal(m.id);
        }
      }
      if (!a) continue;
      // An empty string doubles as the mark for no answer yet: two answers A and B grow it to [A,
      // then [A,B, and the bracket added at the end closes it.
      answers += answers.empty() ? "[" : ",";
      answers += a->text;
    }
    // Reached when the batch held only notifications and responses; an empty array would not be a
    // valid answer.
    if (answers.empty()) {
      res.status = 202;
      return;
    }
    send_text(res, 200, answers + "]");
  }

  // Carries the request's own id so the client can tell which one to send again.
  static Answer budget_refusal(const json& id) {
    return Answer{dump(error_object(id, rpc::kInternalError,
                                    std::format("the answers of one batch are limited to {} MiB; send this request "
                                                "again on its own",
                                                kMaxBatchAnswer / (1024 * 1024))))};
  }

  // post has matched the method and seen an id, so a message that is not a Request here is an
  // Invalid one with its problem set, such as a wrong jsonrpc or an id of null.
  void initialize(const json& body, httplib::Response& res) {
    Message m = classify(body);
    if (m.kind != Message::Kind::Request) return send_json(res, 400, error_object(m.id, rpc::kInvalidRequest, m.problem));
    const json& p = m.params;
    // contains() has to come before the lookup: operator[] on a const json must not be used with a
    // missing key. The message itself is a well-formed request, so this error goes out with status
    // 200.
    if (!p.is_object() || !p.contains("protocolVersion") || !p["protocolVersion"].is_string())
      return send_json(res, 200,
                       error_object(m.id, rpc::kInvalidParams, "Invalid params: initialize needs a protocolVersion"));
    std::string version = negotiate(p["protocolVersion"].get<std::string>());
    // Opened only after the parameters have passed, so a failed initialize neither takes a place
    // nor pushes out another session.
    std::string id = open_session(version);
    mcp_protocol_logger()->debug("MCP session {} opened (protocol {})", id, version);
    res.set_header("Mcp-Session-Id", id);
    send_json(res, 200, json{{"jsonrpc", "2.0"}, {"id", m.id}, {"result", initialize_result(version)}});
  }

  void del(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_header("Mcp-Session-Id"))
      return refuse(res, 400, rpc::kBadRequest, "Bad Request: Mcp-Session-Id header is required");
    std::string id = req.get_header_value("Mcp-Session-Id");
    // Erasing tells whether the id was there, so a second DELETE with the same id gets 404.
    if (!close_session(id)) return refuse(res, 404, rpc::kSessionNotFound, "Session not found");
    mcp_protocol_logger()->debug("MCP session {} closed", id);
    res.status = 200;
  }
};

Endpoint::Endpoint(ServerInfo info, HandlerFactory factory, std::size_t max_sessions)
    : impl_(std::make_unique<Impl>()) {
  impl_->info = std::move(info);
  impl_->factory = std::move(factory);
  // At least 1, because open_session looks for the oldest entry whenever the map is at its limit,
  // even if that limit were 0 and the map empty.
  impl_->max_sessions = std::max<std::size_t>(max_sessions, 1);
}

// Defined here because unique_ptr needs the complete Impl to destroy it, and the header only
// declares it.
Endpoint::~Endpoint() = default;

void Endpoint::set_port(std::uint16_t port) { impl_->port = port; }

std::size_t Endpoint::session_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

bool Endpoint::refuse_foreign(const httplib::Request& req, httplib::Response& res) const {
  const std::string port = std::to_string(impl_->port.load());
  const std::string hosts[] = {"127.0.0.1:" + port, "localhost:" + port};
  // Counted first because get_header_value returns a single value, and a second Host would go
  // unnoticed.
  if (req.get_header_value_count("Host") > 1) {
    refuse(res, 400, rpc::kBadRequest, "Bad Request: more than one Host header");
    return true;
  }
  std::string host = lower(req.get_header_value("Host"));
  if (std::ranges::find(hosts, host) == std::end(hosts)) {
    refuse(res, 403, rpc::kBadRequest, "Forbidden: Host not allowed");
    return true;
  }
  if (req.has_header("Origin")) {
    std::string origin = lower(req.get_header_value("Origin"));
    if (origin != "http://" + hosts[0] && origin != "http://" + hosts[1]) {
      refuse(res, 403, rpc::kBadRequest, "Forbidden: Origin not allowed");
      return true;
    }
  }
  return false;
}

// Does not check Host or Origin itself; refuse_foreign must have let the request through before.
void Endpoint::handle(const httplib::Request& req, httplib::Response& res) {
  if (req.method == "POST") return impl_->post(req, res);
  if (req.method == "DELETE") {
    // The HTTP library does not find the next request on a kept-alive connection after a
    // DELETE without Content-Length (as fetch sends it), so such a connection is not reused.
    res.set_header("Connection", "close");
    return impl_->del(req, res);
  }
  // No server-initiated event stream is offered, so GET (and anything else) is not allowed.
  res.set_header("Allow", "POST, DELETE");
  refuse(res, 405, rpc::kBadRequest, "Method Not Allowed");
}

}  // namespace nimbrel::mcp
