// The MCP endpoint over real HTTP: transport refusals, sessions, JSON-RPC framing and the two
// tools' argument and error handling (against a fake span reader; the store-backed server is
// exercised by the Node client tests in tests/mcp/).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <utility>
#include <vector>
#include <mutex>
#include <thread>

#include <httplib.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "core/json_string.hpp"
#include "core/log.hpp"
#include "mcp/mcp.hpp"
#include "mcp/mcp_json.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_env.hpp"

using namespace nimbrel;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

// Answers from fixed data and remembers the arguments of the last search.
struct FakeSpans : mcp::SpanReader {
  // Requests reach the reader on the server's threads, not the test's, so the records below are
  // written under this lock. Tests read them without it, after the reply to the request has come
  // back.
  std::mutex mu;
  // Optional rather than plain text, so that an argument left out (nullopt) can be told from one
  // given as an empty string.
  std::optional<std::string> last_query, last_cursor;
  std::size_t last_page_size = 0;
  // Counts calls that reached the reader, which lets the batch test show that a refused request
  // was never run.
  int searches = 0;

  // Records its arguments before it looks at the cursor, so a search that then fails is counted
  // and remembered too. A cursor passes when it holds a colon: "2025-03-14:2" does, "yesterday"
  // gives the error "bad cursor: yesterday".
  Result<ojson> search_spans(const std::optional<std::string>& query, const std::optional<std::string>& cursor,
                             std::size_t page_size) override {
    std::lock_guard lock(mu);
    ++searches;
    last_query = query;
    last_cursor = cursor;
    last_page_size = page_size;
    if (cursor && !cursor->contains(':')) return fail("bad cursor: " + *cursor);
    // ojson keeps members in the order they are written here, and the tools test relies on "spans"
    // coming first in the text.
    return ojson{{"spans", ojson::array({ojson{{"id", "2025-03-14T093015.250"}, {"title", "Standup"}}})},
                 {"next_cursor", nullptr}};
  }
  // The id picks one of the three outcomes a reader can have: "broken" is a failed read, "long"
  // and the Standup id are found, and anything else is a successful read that found nothing.
  Result<std::optional<SpanDetail>> get_span_detail(const std::string& id) override {
    // The context goes in front of the message, so the client sees text that starts with "read
    // day".
    if (id == "broken") return fail(Error::msg("stream did not contain valid UTF-8").context("read day"));
    auto at = parse_rfc3339("2025-03-14T09:30:15.250+01:00").value();
    if (id == "long") {
      // About one mebibyte of transcript.
      std::vector<TranscriptLine> lines(1024, TranscriptLine{at, 1000, std::string(1000, 'x'), std::nullopt});
      // 1024 lines of 1000 characters are 1,024,000 bytes of text; ids, times and indentation
      // around each line bring the JSON answer to about 1.1 MB. The lines are moved into the
      // detail, not copied again.
      return std::optional<SpanDetail>{SpanDetail{
          Span{id, "Long", at, at.plus_ms(60'000), at, "", false, SpanSource::User, std::nullopt}, std::move(lines)}};
    }
    // An empty optional is not an error: the tool turns it into a normal result marked as an
    // error, "no span with id ...".
    if (id != "2025-03-14T093015.250") return std::optional<SpanDetail>{};
    return std::optional<SpanDetail>{
        SpanDetail{Span{id, "Standup", at, at.plus_ms(60'000), at, "", false, SpanSource::User, std::nullopt}, {}}};
  }
};

// Runs one server on a thread of its own for as long as the object lives. The order of the members
// matters: the constructor hands spans to build_server while it initialises server, so spans has
// to be declared, and thereby built, first.
struct Running {
  std::shared_ptr<FakeSpans> spans = std::make_shared<FakeSpans>();
  std::unique_ptr<mcp::Server> server;
  std::thread thread;
  std::uint16_t port = 0;

  // Serves the fake spans, or another reader.
  explicit Running(std::shared_ptr<mcp::SpanReader> reader = nullptr)
      : server(mcp::build_server(reader ? std::move(reader) : spans)) {
    // Binding happens on the calling thread and before the serving thread starts. A failed bind
    // can then simply throw, since no running thread is left behind whose destructor would end the
    // process. Port 0 asks for any free port, so tests can run side by side.
    auto bound = server->bind(0);
    if (!bound) throw std::runtime_error(bound.error().describe());
    port = *bound;
    // serve() holds this thread until stop() is called; its result is dropped on purpose, as the
    // tests judge the server by its replies.
    thread = std::thread([this] { (void)server->serve(); });
    // The constructor returns only after this wait, so a test may send its first request at once.
    server->wait_until_ready();
  }
  // The stop has to come before the join: serve() would otherwise keep the thread running and the
  // join would not return. Without the join, destroying a thread that is still joinable would
  // terminate the program.
  ~Running() {
    server->stop();
    thread.join();
  }
};

struct Reply {
  int status = 0;
  // A discarded value when the reply had no body or one that is not JSON; check is_discarded() or
  // the status before indexing it.
  json body;
  httplib::Headers headers;
};

class McpHttp : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so each one gets its own server, port and empty
  // session table. The tests that count sessions depend on that.
  Running srv;

  // Names both media types, since a request whose Accept leaves out JSON is refused with 406.
  httplib::Headers base_headers() const {
    return {{"Accept", "application/json, text/event-stream"}};
  }

  // Sends one request to /mcp on a new connection. Headers given by the caller replace the base
  // ones of the same name, and a method outside the four below leaves the result empty, which ends
  // in the exception.
  Reply send(const std::string& method, const std::string& body, httplib::Headers headers = {},
             const std::string& content_type = "application/json") {
    httplib::Client cli("127.0.0.1", srv.port);
    auto all = base_headers();
    // Headers is a multimap, so inserting alone would add a second Accept next to the base one.
    // The case that sends only "text/event-stream" would then still offer JSON and not be refused.
    for (auto& h : headers) all.erase(h.first);
    all.insert(headers.begin(), headers.end());
    httplib::Result r;
    if (method == "POST") r = cli.Post("/mcp", all, body, content_type);
    else if (method == "GET") r = cli.Get("/mcp", all);
    else if (method == "DELETE") r = cli.Delete("/mcp", all);
    else if (method == "PUT") r = cli.Put("/mcp", all, body, content_type);
    if (!r) throw std::runtime_error("request failed");
    // With exceptions turned off, parse gives a discarded value for an empty or non-JSON body, so
    // a 202 or a plain-text refusal does not throw here.
    Reply out{r->status, json::parse(r->body, nullptr, false), r->headers};
    return out;
  }

  // An empty session sends no Mcp-Session-Id header at all, which is what "initialize" and the
  // tests without a session need; an empty header value would be a different request.
  Reply post(const json& msg, const std::string& session = {}, httplib::Headers extra = {}) {
    if (!session.empty()) extra.emplace("Mcp-Session-Id", session);
    return send("POST", msg.dump(), extra);
  }

  static json request(int id, std::string method, json params = json::object()) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", std::move(method)}, {"params", std::move(params)}};
  }

  // Goes through the whole handshake: "initialize", the id from the reply's header, then the
  // "initialized" notification under that id. The version decides what the session accepts later,
  // for instance batches with 2025-03-26 but not with 2025-06-18. On failure it returns an empty
  // string.
  std::string open_session(const std::string& version = "2025-06-18") {
    auto r = post(request(1, "initialize",
                          {{"protocolVersion", version},
                           {"capabilities", json::object()},
                           {"clientInfo", {{"name", "test"}, {"version", "1"}}}}));
    EXPECT_EQ(r.status, 200);
    auto it = r.headers.find("Mcp-Session-Id");
    if (it == r.headers.end()) {
      // ASSERT macros return without a value, so they cannot be used in a function that returns a
      // string; this records the failure and the caller goes on with no session.
      ADD_FAILURE() << "no session id";
      return {};
    }
    post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, it->second);
    return it->second;
  }
};

TEST_F(McpHttp, InitializeOpensASessionAndNegotiatesTheVersion) {
  // A version the server knows is answered with itself; one it does not know, such as 2099-01-01,
  // is answered with 2025-06-18 and not with an error.
  struct Case {
    std::string asked, answered;
  } cases[] = {{"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
               {"2099-01-01", "2025-06-18"}};
  for (const auto& c : cases) {
    auto r = post(request(7, "initialize", {{"protocolVersion", c.asked}, {"capabilities", json::object()}}));
    ASSERT_EQ(r.status, 200) << c.asked;
    EXPECT_EQ(r.body["id"], 7);
    EXPECT_EQ(r.body["result"]["protocolVersion"], c.answered) << c.asked;
    EXPECT_EQ(r.body["result"]["capabilities"], json({{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(r.body["result"]["serverInfo"]["name"], "nimbrel");
    // The program's own version, the project's in CMakeLists.txt.
    EXPECT_EQ(r.body["result"]["serverInfo"]["version"], "0.3.3");
    EXPECT_EQ(r.body["result"]["instructions"],
              "Nimbrel meeting spans. Use search_spans to find meetings by title or notes (or list all of them), "
              "then read_span to fetch a span's full transcript.");
    auto id = r.headers.find("Mcp-Session-Id");
    ASSERT_NE(id, r.headers.end());
    EXPECT_GE(id->second.size(), 32u);
  }
  // Each of the four initialize requests above carried no session id and so opened a session of
  // its own.
  EXPECT_EQ(srv.server->endpoint().session_count(), 4u);
}

// Each row is sent as it stands and differs from an accepted request in the one point its name
// gives. The two rows with status 200 are the counterpart: the server's own Origin, and localhost
// with the right port as Host, must not be caught by the same checks.
TEST_F(McpHttp, TransportRefusals) {
  std::string session = open_session();
  std::string port = std::to_string(srv.port);
  // A valid request, used as the body wherever a header is what should cause the refusal.
  json list = request(2, "tools/list");
  struct Case {
    std::string name, method, body;
    httplib::Headers headers;
    std::string content_type;
    int status;
    // Set where the refusal is a JSON-RPC error object; nullopt where only the HTTP status is
    // checked.
    std::optional<int> code;
  } cases[] = {
      {"bad JSON", "POST", "{\"jsonrpc\":", {{"Mcp-Session-Id", session}}, "application/json", 400, -32700},
      {"not a message", "POST", "42", {{"Mcp-Session-Id", session}}, "application/json", 400, -32600},
      {"no jsonrpc member", "POST", R"({"id":1,"method":"ping"})", {{"Mcp-Session-Id", session}}, "application/json",
       400, -32600},
      {"missing session", "POST", list.dump(), {}, "application/json", 400, -32000},
      {"unknown session", "POST", list.dump(), {{"Mcp-Session-Id", "feedfacefeedfacefeedfacefeedface"}},
       "application/json", 404, -32001},
      {"foreign Origin", "POST", list.dump(), {{"Mcp-Session-Id", session}, {"Origin", "http://evil.example"}},
       "application/json", 403, std::nullopt},
      {"Origin of another local port", "POST", list.dump(),
       {{"Mcp-Session-Id", session}, {"Origin", "http://localhost:1"}}, "application/json", 403, std::nullopt},
      {"null Origin", "POST", list.dump(), {{"Mcp-Session-Id", session}, {"Origin", "null"}}, "application/json", 403,
       std::nullopt},
      {"foreign Host", "POST", list.dump(), {{"Mcp-Session-Id", session}, {"Host", "evil.example:" + port}},
       "application/json", 403, std::nullopt},
      {"Host without the port", "POST", list.dump(), {{"Mcp-Session-Id", session}, {"Host", "localhost"}},
       "application/json", 403, std::nullopt},
      {"foreign Host on GET", "GET", "", {{"Host", "attacker.example"}}, "", 403, std::nullopt},
      {"own Origin", "POST", list.dump(), {{"Mcp-Session-Id", session}, {"Origin", "http://localhost:" + port}},
       "application/json", 200, std::nullopt},
      {"localhost Host", "POST", list.dump(), {{"Mcp-Session-Id", session}, {"Host", "localhost:" + port}},
       "application/json", 200, std::nullopt},
      {"wrong content type", "POST", list.dump(), {{"Mcp-Session-Id", session}}, "text/plain", 415, std::nullopt},
      {"JSON not accepted", "POST", list.dump(), {{"Mcp-Session-Id", session}, {"Accept", "text/event-stream"}},
       "application/json", 406, std::nullopt},
      {"unsupported protocol version header", "POST", list.dump(),
       {{"Mcp-Session-Id", session}, {"MCP-Protocol-Version", "1999-01-01"}}, "application/json", 400, -32000},
      {"batch in a version without batches", "POST", json::array({list}).dump(), {{"Mcp-Session-Id", session}},
       "application/json", 400, -32600},
      {"initialize inside a session", "POST",
       request(3, "initialize", {{"protocolVersion", "2025-06-18"}}).dump(), {{"Mcp-Session-Id", session}},
       "application/json", 400, -32600},
      {"GET opens no stream", "GET", "", {{"Mcp-Session-Id", session}}, "", 405, std::nullopt},
      {"PUT", "PUT", "{}", {{"Mcp-Session-Id", session}}, "application/json", 405, std::nullopt},
      {"DELETE without session", "DELETE", "", {}, "", 400, std::nullopt},
      {"DELETE of an unknown session", "DELETE", "", {{"Mcp-Session-Id", "nope"}}, "", 404, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = send(c.method, c.body, c.headers, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.name;
    // The body is indexed only when a code is expected, because a refusal without one need not be
    // JSON and a discarded value cannot be indexed.
    if (c.code) {
      EXPECT_EQ(r.body["error"]["code"], *c.code) << c.name;
    }
  }
}

TEST_F(McpHttp, BodiesOverOneMebibyteAreRefused) {
  std::string session = open_session();
  json big = request(9, "ping");
  // The padding alone is as long as the limit, so the members around it push the body over.
  big["params"]["pad"] = std::string(mcp::kMaxBody, 'x');
  EXPECT_EQ(post(big, session).status, 413);
  json fits = request(9, "ping");
  // The message around the padding takes about 60 bytes, so leaving 200 keeps the whole body just
  // below the limit. The limit counts the full body, not the padding.
  fits["params"]["pad"] = std::string(mcp::kMaxBody - 200, 'x');
  EXPECT_EQ(post(fits, session).status, 200);
}

TEST_F(McpHttp, RequestsNotificationsAndErrors) {
  std::string session = open_session();
  // These errors belong to a request that was well framed, so they come with HTTP 200 and the code
  // in the body, unlike the transport refusals, which show in the status.
  struct Case {
    std::string name;
    json msg;
    int status;
    json expect;  // result, or error code as a number
  } cases[] = {
      {"ping", request(1, "ping"), 200, json::object()},
      {"string id is echoed", {{"jsonrpc", "2.0"}, {"id", "abc"}, {"method", "ping"}}, 200, json::object()},
      {"unknown method", request(2, "prompts/list"), 200, -32601},
      {"notification", {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}}, 202, nullptr},
      {"client response", {{"jsonrpc", "2.0"}, {"id", 5}, {"result", json::object()}}, 202, nullptr},
      {"params not an object", {{"jsonrpc", "2.0"}, {"id", 3}, {"method", "tools/list"}, {"params", {1, 2}}}, 200,
       -32602},
      {"tools/call without a name", request(4, "tools/call"), 200, -32602},
  };
  for (const auto& c : cases) {
    auto r = post(c.msg, session);
    EXPECT_EQ(r.status, c.status) << c.name;
    // 202 means there was nothing to answer: the body is empty and parses to a discarded value, so
    // the checks on id and result have to be skipped.
    if (c.status == 202) {
      EXPECT_TRUE(r.body.is_discarded()) << c.name;
      continue;
    }
    // Compared as JSON values, so the id "abc" must come back as a string and 1 as a number.
    EXPECT_EQ(r.body["id"], c.msg["id"]) << c.name;
    // The type of the expected value selects the check: -32601 is looked up as an error code, an
    // object is compared with the result.
    if (c.expect.is_number()) {
      EXPECT_EQ(r.body["error"]["code"], c.expect) << c.name;
    } else {
      EXPECT_EQ(r.body["result"], c.expect) << c.name;
    }
  }
}

TEST_F(McpHttp, BatchesInProtocolVersionsThatAllowThem) {
  std::string session = open_session("2025-03-26");
  // Five entries give four answers, because the notification gets none. The others are a good
  // request, an unknown method, a number that is no message, and an initialize, which is not
  // allowed inside a batch. The answers keep the order of the entries, so answer 1 belongs to
  // "nope", the third entry.
  json batch = json::array({request(1, "ping"), {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}},
                            request(2, "nope"), 17,
                            request(3, "initialize", {{"protocolVersion", "2025-03-26"}})});
  auto r = post(batch, session);
  ASSERT_EQ(r.status, 200);
  ASSERT_TRUE(r.body.is_array());
  ASSERT_EQ(r.body.size(), 4u);
  EXPECT_EQ(r.body[0]["result"], json::object());
  EXPECT_EQ(r.body[1]["error"]["code"], -32601);
  EXPECT_EQ(r.body[2]["error"]["code"], -32600);
  EXPECT_EQ(r.body[3]["error"]["code"], -32600);

  // With nothing to answer the reply is 202 and not an empty array, while a batch that is itself
  // empty is refused.
  auto only_notes = post(json::array({{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}}), session);
  EXPECT_EQ(only_notes.status, 202);
  EXPECT_EQ(post(json::array(), session).status, 400);
}

// A NUL byte ends the value for the JSON library; what follows it is trailing input all the same.
TEST_F(McpHttp, ANulByteAfterTheBodyIsAParseError) {
  std::string session = open_session();
  const std::string ping = request(1, "ping").dump();
  // The length is given because a string built from the literal alone would stop at the NUL and
  // add nothing: 8 is the NUL plus the seven letters of "garbage".
  auto r = send("POST", ping + std::string("\0garbage", 8), {{"Mcp-Session-Id", session}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"]["code"], -32700);
  // The position counts from one, so the NUL that directly follows the value is at ping.size() +
  // 1.
  EXPECT_EQ(r.body["error"]["message"],
            "Parse error: parse error at byte " + std::to_string(ping.size() + 1) +
                ": trailing input after the JSON value (a NUL byte)");
  // The same bytes without the tail are accepted, which shows that the tail caused the refusal and
  // that the session survived it.
  EXPECT_EQ(send("POST", ping, {{"Mcp-Session-Id", session}}).status, 200);
}

// A body nested far deeper than any message needs is answered with the parse error; the
// server does not overflow its stack on it and goes on serving.
TEST_F(McpHttp, DeeplyNestedBodiesAreParseErrors) {
  std::string session = open_session();
  // 65 is one level past the limit of 64; 200'000 is deep enough to stand for the input that would
  // exhaust the stack of a parser recursing once per level.
  const std::size_t levels[] = {65, 200'000};
  for (std::size_t n : levels) {
    // The brackets are balanced, so depth is the only reason to refuse this text.
    std::string deep = std::string(n, '[') + std::string(n, ']');
    // The nesting is tried as the value of a member, further down inside params, and as the whole
    // body, since the limit must hold wherever the depth begins.
    for (const auto& body : {R"({"jsonrpc":"2.0","id":1,"method":)" + deep + "}",
                             R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"a":)" + deep + "}}", deep}) {
      auto r = send("POST", body, {{"Mcp-Session-Id", session}});
      EXPECT_EQ(r.status, 400) << n;
      EXPECT_EQ(r.body["error"]["code"], -32700) << n;
      EXPECT_EQ(r.body["error"]["message"], "Parse error: nesting deeper than 64 levels") << n;
    }
  }
  // Also before any session exists.
  auto r = send("POST", R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":)" + std::string(200'000, '[') +
                            std::string(200'000, ']') + "}");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"]["code"], -32700);
  // Nesting the protocol's messages use is fine.
  json params = json::object();
  // Each pass wraps the object once more. Starting from an empty object, 60 passes give 61 levels,
  // and the message around them makes 62, just within the limit of 64.
  for (int i = 0; i < 60; ++i) params = json{{"a", params}};
  EXPECT_EQ(post(request(2, "ping", params), session).status, 200);
}

// JSON-RPC answers no notification, in a batch neither; "initialize" sent as one included.
TEST_F(McpHttp, NotificationsInABatchGetNoAnswer) {
  std::string session = open_session("2025-03-26");
  // Without an "id" this is a notification, whatever its method says; as a request inside a batch
  // the same method would be answered with an error.
  json init_note = {{"jsonrpc", "2.0"}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-03-26"}}}};
  json cancelled = {{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 1}}}};
  auto r = post(json::array({init_note, cancelled, request(9, "ping")}), session);
  ASSERT_EQ(r.status, 200);
  // Three entries, one answer: the request with id 9 is the only one that has an id.
  ASSERT_EQ(r.body.size(), 1u) << r.body;
  EXPECT_EQ(r.body[0]["id"], 9);
  EXPECT_EQ(post(json::array({init_note}), session).status, 202);
}

// A batch holds at most kMaxBatch messages, and its answers together at most kMaxBatchAnswer
// bytes: the requests past that budget are not run and each gets an error of its own.
TEST_F(McpHttp, BatchesAreCappedInEntriesAndAnswerSize) {
  std::string session = open_session("2025-03-26");
  // Builds a batch of n requests with the ids 0 to n - 1.
  auto pings = [](std::size_t n) {
    json batch = json::array();
    for (std::size_t i = 0; i < n; ++i) batch.push_back(request(static_cast<int>(i), "ping"));
    return batch;
  };
  auto full = post(pings(mcp::kMaxBatch), session);
  ASSERT_EQ(full.status, 200);
  // A batch exactly at the cap is answered in full.
  EXPECT_EQ(full.body.size(), mcp::kMaxBatch);

  // One message more and the batch is refused as a whole: the reply is a single error object, not
  // an array with an error per entry.
  auto over = post(pings(mcp::kMaxBatch + 1), session);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body["error"]["code"], -32600);
  EXPECT_EQ(over.body["error"]["message"], "Invalid Request: a batch may hold at most 100 messages");

  // About 1.1 MB of answer per call: the budget of 16 MiB holds 14 of them.
  auto read_long = [](int id) {
    return request(id, "tools/call", {{"name", "read_span"}, {"arguments", {{"id", "long"}}}});
  };
  // A client of its own instead of post(), because the test needs the length of the raw body and
  // Reply keeps only the parsed one.
  httplib::Client cli("127.0.0.1", srv.port);
  auto single = cli.Post("/mcp", {{"Mcp-Session-Id", session}}, read_long(100).dump(), "application/json");
  ASSERT_TRUE(single);
  const std::size_t one = single->body.size();  // ids 100 to 129 all have three digits
  // The array costs one opening bracket, and each answer its own size plus one byte for the comma
  // or closing bracket after it. So n answers fit when 1 + n * (one + 1) <= kMaxBatchAnswer. With
  // 16 MiB this gives 14 as long as one + 1 lies between 1,118,482 and 1,198,372 bytes.
  const std::size_t fits = (mcp::kMaxBatchAnswer - 1) / (one + 1);
  ASSERT_EQ(fits, 14u);
  json reads = json::array();
  for (int i = 0; i < 30; ++i) reads.push_back(read_long(100 + i));
  // A notification among the requests: 32 entries go out and 31 answers are expected, also when
  // the budget is already used up.
  reads.push_back({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}});
  // Taken just before the batch, so that the comparison at the end covers this batch alone.
  const int searches_before = srv.spans->searches;
  // Placed after the reads that exhaust the budget, so this small search must be refused as well.
  // It is the entry whose execution can be seen from here, through the fake's counter.
  reads.push_back(request(999, "tools/call", {{"name", "search_spans"}}));
  auto raw = cli.Post("/mcp", {{"Mcp-Session-Id", session}}, reads.dump(), "application/json");
  ASSERT_TRUE(raw);
  ASSERT_EQ(raw->status, 200);
  // The budget limits the real answers; the room above it is 200 bytes for each of the 31 entries,
  // for the errors that are still written after it is spent.
  EXPECT_LE(raw->body.size(), mcp::kMaxBatchAnswer + 31 * 200);  // the refusals are small
  json answers = json::parse(raw->body);
  ASSERT_EQ(answers.size(), 31u);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    const auto& a = answers[i];
    // Refused or not, answers stay in the order of the requests: the first 30 have ids 100 to 129,
    // the last has 999.
    EXPECT_EQ(a["id"], i < 30 ? json(100 + i) : json(999));
    if (a.contains("result")) {
      // answered equals i only as long as no refusal came earlier. If entry 14 were refused and
      // entry 15 answered, answered would be 14 at i = 15 and this would fail.
      EXPECT_EQ(answered, i) << "an answer after a refusal";
      ++answered;
    } else {
      EXPECT_EQ(a["error"]["code"], -32603);
      EXPECT_EQ(a["error"]["message"],
                "the answers of one batch are limited to 16 MiB; send this request again on its own");
    }
  }
  EXPECT_EQ(answered, fits);
  EXPECT_EQ(srv.spans->searches, searches_before);  // refused requests are not run
}

// A request is judged by its one Host header; two of them are refused (RFC 9112).
TEST_F(McpHttp, TwoHostHeadersAreRefused) {
  std::string session = open_session();
  const std::string own = "127.0.0.1:" + std::to_string(srv.port);
  const std::string body = request(1, "ping").dump();
  // Writes the request by hand on a plain socket, so that the Host lines go out exactly as given
  // and in that order, and returns the status line of the reply.
  auto raw = [&](const std::string& hosts) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(srv.port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // "Connection: close" makes the server end the connection after its reply, which is what ends
    // the read loop below; on a connection kept open, read would wait for more.
    std::string req = "POST /mcp HTTP/1.1\r\n" + hosts + "Content-Type: application/json\r\nMcp-Session-Id: " + session +
                      "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    // Only the first line is wanted. If the reply has no line end, find gives npos and substr
    // returns all of it, so an empty or cut reply shows up in the comparison.
    return reply.substr(0, reply.find("\r\n"));
  };
  EXPECT_EQ(raw("Host: " + own + "\r\n"), "HTTP/1.1 200 OK");
  // Two equal Host headers are refused as well; the rule is about their number, not about whether
  // they disagree.
  EXPECT_EQ(raw("Host: " + own + "\r\nHost: " + own + "\r\n"), "HTTP/1.1 400 Bad Request");
  // Both orders are tried, so a server that looked at only the first or only the last Host would
  // fail one of the two.
  EXPECT_EQ(raw("Host: " + own + "\r\nHost: evil.example\r\n"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(raw("Host: evil.example\r\nHost: " + own + "\r\n"), "HTTP/1.1 400 Bad Request");
}

// Past 1024 sessions the one used longest ago is dropped; using a session keeps it.
TEST_F(McpHttp, TheLeastRecentlyUsedSessionIsDroppedPast1024) {
  httplib::Client cli("127.0.0.1", srv.port);
  // More than a thousand requests follow; keeping one connection open saves a new one for each,
  // and no-delay sends the small requests without waiting to fill a packet.
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  json init = request(1, "initialize", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}});
  // Opens a session without the "initialized" notification that open_session() sends, so each call
  // is a single request. It returns an empty string when there is no reply.
  auto open = [&] {
    auto r = cli.Post("/mcp", init.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 200);
    return r ? r->get_header_value("Mcp-Session-Id") : std::string();
  };
  // A ping counts as a use of its session, so each successful check here also changes which
  // session will be dropped next.
  auto ping = [&](const std::string& session) {
    auto r = cli.Post("/mcp", {{"Mcp-Session-Id", session}}, request(2, "ping").dump(), "application/json");
    return r ? r->status : -1;
  };
  std::vector<std::string> ids;
  for (int i = 0; i < 1024; ++i) ids.push_back(open());
  ASSERT_EQ(srv.server->endpoint().session_count(), 1024u);
  // The ping moves ids[0] to the recent end, which leaves ids[1] as the one used longest ago.
  EXPECT_EQ(ping(ids[0]), 200);  // the oldest is now the most recently used

  // The 1025th session: the count stays at 1024 because one old session leaves for it.
  std::string newest = open();
  EXPECT_EQ(srv.server->endpoint().session_count(), 1024u);
  EXPECT_EQ(ping(ids[1]), 404);  // the least recently used one went
  // These pings also renew ids[2], so ids[3] is now the one used longest ago, and the next open
  // drops that one.
  for (const auto& id : {ids[0], ids[2], ids[1023], newest}) EXPECT_EQ(ping(id), 200);

  open();
  EXPECT_EQ(ping(ids[3]), 404);  // then the next oldest
  EXPECT_EQ(ping(ids[2]), 200);
}

TEST_F(McpHttp, DeleteEndsTheSession) {
  std::string session = open_session();
  EXPECT_EQ(post(request(1, "ping"), session).status, 200);
  // The first DELETE ends the session. From then on its id is treated like one that never existed,
  // so a ping and a second DELETE both get 404.
  EXPECT_EQ(send("DELETE", "", {{"Mcp-Session-Id", session}}).status, 200);
  auto after = post(request(2, "ping"), session);
  EXPECT_EQ(after.status, 404);
  EXPECT_EQ(send("DELETE", "", {{"Mcp-Session-Id", session}}).status, 404);
}

TEST_F(McpHttp, ToolsListAndCall) {
  std::string session = open_session();
  auto list = post(request(1, "tools/list"), session);
  ASSERT_EQ(list.status, 200);
  // A reference into list.body, so list has to stay alive while the tools are checked.
  auto& tools = list.body["result"]["tools"];
  ASSERT_EQ(tools.size(), 2u);
  // The order is fixed, read_span before search_spans; the checks here and in the schema test go
  // by position.
  EXPECT_EQ(tools[0]["name"], "read_span");
  EXPECT_EQ(tools[1]["name"], "search_spans");
  EXPECT_EQ(tools[0]["inputSchema"]["required"], json::array({"id"}));
  EXPECT_EQ(tools[1]["inputSchema"]["properties"]["query"]["default"], nullptr);

  auto call = post(request(2, "tools/call", {{"name", "read_span"}, {"arguments", {{"id", "2025-03-14T093015.250"}}}}),
                   session);
  ASSERT_EQ(call.status, 200);
  auto& result = call.body["result"];
  EXPECT_EQ(result["isError"], false);
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  // The result comes as text alone, with no second, structured copy beside it.
  EXPECT_FALSE(result.contains("structuredContent"));
  // The text is itself a JSON document, indented by two spaces and with its members in a fixed
  // order. ts_end is the fake's start plus 60'000 ms, and times keep the offset they were given,
  // +01:00.
  EXPECT_EQ(result["content"][0]["text"],
            "{\n  \"span\": {\n    \"id\": \"2025-03-14T093015.250\",\n    \"title\": \"Standup\",\n"
            "    \"ts_start\": \"2025-03-14T09:30:15.250+01:00\",\n    \"ts_end\": \"2025-03-14T09:31:15.250+01:00\",\n"
            "    \"created_at\": \"2025-03-14T09:30:15.250+01:00\",\n    \"notes\": \"\",\n    \"open\": false\n  },\n"
            "  \"lines\": []\n}");
}

// The tools themselves, called directly.
TEST(McpTools, ArgumentsResultsAndErrors) {
  auto spans = std::make_shared<FakeSpans>();
  mcp::Mcp tools(spans);
  // There are two ways to fail. Bad arguments and failed reads are protocol errors with a code:
  // -32602 for arguments, -32603 for the store. A span that does not exist is a successful call
  // whose result has is_error set, and a malformed id such as "hello" counts as just that. Members
  // a tool does not know, like "extra", are ignored.
  struct Case {
    std::string name, tool;
    json arguments;
    std::optional<int> code;       // protocol error expected
    std::string text_prefix;       // error message or tool text prefix
    bool is_error = false;
  } cases[] = {
      {"unknown tool", "delete_span", json::object(), -32602, "tool not found"},
      {"id is a number", "read_span", {{"id", 5}}, -32602, "failed to deserialize parameters: invalid type: integer `5`"},
      {"id missing", "read_span", json::object(), -32602, "failed to deserialize parameters: missing field `id`"},
      {"no arguments for read_span", "read_span", nullptr, -32602, "failed to deserialize parameters: "},
      {"arguments not an object", "search_spans", json::array(), -32602, "failed to deserialize parameters: "},
      {"query not text", "search_spans", {{"query", true}}, -32602, "failed to deserialize parameters: "},
      {"cursor not text", "search_spans", {{"cursor", 3}}, -32602, "failed to deserialize parameters: "},
      {"store failure", "read_span", {{"id", "broken"}}, -32603, "read day"},
      {"bad cursor", "search_spans", {{"cursor", "yesterday"}}, -32603, "bad cursor: yesterday"},
      {"no such span", "read_span", {{"id", "2025-03-14T093015.251"}, {"extra", 1}}, std::nullopt,
       "no span with id 2025-03-14T093015.251", true},
      {"malformed id", "read_span", {{"id", "hello"}}, std::nullopt, "no span with id hello", true},
      {"span found", "read_span", {{"id", "2025-03-14T093015.250"}}, std::nullopt, "{\n  \"span\": {", false},
      {"search", "search_spans", nullptr, std::nullopt, "{\n  \"spans\": [\n", false},
  };
  for (const auto& c : cases) {
    auto r = tools.call(c.tool, c.arguments);
    if (c.code) {
      // Has to be an ASSERT: it leaves the test before error() is read on a result that holds a
      // value.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().code, *c.code) << c.name;
      EXPECT_TRUE(r.error().message.starts_with(c.text_prefix)) << c.name << ": " << r.error().message;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message;
      EXPECT_EQ(r->is_error, c.is_error) << c.name;
      EXPECT_TRUE(r->text.starts_with(c.text_prefix)) << c.name << ": " << r->text;
    }
  }
}

TEST(McpTools, SearchPassesQueryAndCursorThrough) {
  auto spans = std::make_shared<FakeSpans>();
  mcp::Mcp tools(spans);
  // No arguments, an empty object and explicit nulls all reach the reader as nullopt, while an
  // empty query stays an empty string.
  struct Case {
    json arguments;
    std::optional<std::string> query, cursor;
  } cases[] = {
      {nullptr, std::nullopt, std::nullopt},
      {json::object(), std::nullopt, std::nullopt},
      {{{"query", nullptr}, {"cursor", nullptr}}, std::nullopt, std::nullopt},
      {{{"query", ""}}, std::string(""), std::nullopt},
      {{{"query", "Plan"}, {"cursor", "2025-03-14:2"}, {"other", 1}}, std::string("Plan"), std::string("2025-03-14:2")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(tools.search_spans(c.arguments)) << c.arguments;
    // One fake serves all cases; each call overwrites what the last one recorded, so these are the
    // values of the present case.
    EXPECT_EQ(spans->last_query, c.query) << c.arguments;
    EXPECT_EQ(spans->last_cursor, c.cursor) << c.arguments;
    // The page size comes from the tool itself; none of the arguments sets it.
    EXPECT_EQ(spans->last_page_size, 20u);
  }
}

TEST(McpTools, SchemasAndDescriptions) {
  mcp::Mcp tools(std::make_shared<FakeSpans>());
  auto list = tools.tools();
  ASSERT_EQ(list.size(), 2u);
  // A reference into list, which must outlive it.
  const auto& search = list[1].input_schema;
  EXPECT_EQ(search["type"], "object");
  // Both arguments may be left out, so the schema has no "required" member at all rather than an
  // empty one.
  EXPECT_FALSE(search.contains("required"));
  EXPECT_EQ(search["properties"]["query"]["type"], ojson::array({"string", "null"}));
  EXPECT_EQ(search["properties"]["query"]["description"],
            "Case-insensitive substring matched against each span's title and notes.\nOmit to list all spans.");
  EXPECT_EQ(search["properties"]["cursor"]["description"],
            "Opaque pagination cursor copied from a previous response's `next_cursor`.\n"
            "Omit for the first (newest) page.");
  const auto& read = list[0].input_schema;
  // ojson keeps its members as a sequence and compares them in order, so this also fixes that
  // "description" comes before "type".
  EXPECT_EQ(read["properties"]["id"], ojson({{"description", "The span id, as returned by `search_spans`."},
                                             {"type", "string"}}));
  EXPECT_TRUE(list[1].description.starts_with("Search saved meeting spans by a case-insensitive substring"));
  EXPECT_EQ(list[0].description,
            "Read a single meeting span by its id, returning the span metadata plus the transcript lines it covers.");
}

// The fast writer gives the same text as nlohmann's dump.
TEST(McpJson, SameTextAsTheLibraryDump) {
  ojson values[] = {
      ojson::object(),
      ojson::array(),
      "plain",
      "quote \" backslash \\ slash / tab \t newline \n return \r bell \x07 nul-free \x1f del \x7f",
      "Grüße, 東京, emoji \xF0\x9F\x98\x80, \u2028",
      ojson{{"spans", ojson::array()}, {"next_cursor", nullptr}},
      ojson{{"span", {{"id", "2025-03-14T093015.250"}, {"open", false}, {"notes", ""}}},
            {"lines", ojson::array({ojson{{"t", "2025-03-14T09:30:15.250+01:00"}, {"d", 1500}, {"text", "Hi"}},
                                    ojson{{"d", std::uint64_t(18446744073709551615u)}, {"n", -3}, {"f", 1.5}},
                                    ojson::array({ojson::array(), ojson::object(), true})})}},
  };
  for (const auto& v : values) {
    EXPECT_EQ(mcp::pretty_json(v), v.dump(2)) << v.dump();
    std::string s;
    // Strings are also given to the string writer directly. It has no indentation, so its text is
    // compared with the compact dump.
    if (v.is_string()) {
      nimbrel::append_json_string(s, v.get<std::string>());
      EXPECT_EQ(s, v.dump());
    }
  }
}

TEST(McpJson, InvalidUtf8BecomesReplacementCharacters) {
  // Each byte that belongs to no valid sequence becomes one U+FFFD, the bytes EF BF BD: one for a
  // lone FF, two for the overlong pair, three for the surrogate and two for the cut character.
  // Literals are split as in "\xFF" "b" because a hex escape would otherwise take the following b
  // as another digit.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},          // overlong
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
      {"cut \xE6\x9D", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    std::string s;
    nimbrel::append_json_string(s, c.in);
    EXPECT_EQ(s, c.out);
    // Whatever the input was, the output must be a JSON string that parses.
    EXPECT_FALSE(json::parse(s, nullptr, false).is_discarded());
  }
}

// Long texts are scanned sixteen bytes at a time and written in slices of 4096 bytes: every
// kind of byte that needs a look, at positions around block and slice boundaries, comes out as
// the library writes it, also when appended after earlier text.
TEST(McpJson, LongTextsAcrossBlockAndSliceBoundaries) {
  // Bytes that need an escape, DEL, which the library writes as it is, and characters of two,
  // three and four bytes.
  const std::string specials[] = {"\"", "\\", "\n", "\x01", "\x7f", "\xC3\xA9", "\xE6\x9D\xB1", "\xF0\x9F\x98\x80"};
  // Lengths just below, at and just above one block of 16, the same around one slice of 4096, and
  // one that spans several slices.
  for (std::size_t length : {15u, 16u, 17u, 4095u, 4096u, 10000u})
    for (const auto& special : specials)
      for (std::size_t at : {0u, 1u, 14u, 15u, 16u, 4093u, 4094u, 4095u, 4096u}) {
        // insert throws for a position past the end; a position equal to the length is allowed and
        // puts the special at the very end.
        if (at > length) continue;
        std::string text(length, 'a');
        // At 4093 the four-byte character takes bytes 4093 to 4096 and so lies across the slice
        // boundary; at 4095 the two- and three-byte ones do as well.
        text.insert(at, special);
        // Text that is already there must stay untouched, since the writer appends.
        std::string got = "prefix";
        nimbrel::append_json_string(got, text);
        ASSERT_EQ(got, "prefix" + json(text).dump()) << "length " << length << ", at " << at;
      }
  // A cut sequence right at a slice boundary is replaced; the bytes after it are kept.
  std::string text = std::string(4095, 'a') + "\xE6\x9D" + "bc";
  // In the text above, E6 is byte 4095, the last of the first slice, and 9D is byte 4096, the
  // first of the next. Each becomes a replacement character of its own, and "bc" must follow
  // unharmed.
  std::string got;
  nimbrel::append_json_string(got, text);
  EXPECT_EQ(got, "\"" + std::string(4095, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD" "bc\"");
}

// A span with its lines is written as the library writes its JSON record.
TEST(McpJson, SpanDetailTextMatchesTheRecord) {
  auto at = parse_rfc3339("2025-03-14T09:30:15.250+01:00").value();
  // The values are picked so that a mix-up shows: the three times all differ, the title needs
  // escaped quotes and the notes an escaped line break.
  Span user{"2025-03-14T093015.250", "Standup \"daily\"", at, at.plus_ms(90'000), at.plus_ms(1), "line one\nline two",
            false, SpanSource::User, std::nullopt};
  // The same span with the other source, open, and with an event id, so the optional member is
  // covered both present and absent.
  Span calendar = user;
  calendar.open = true;
  calendar.source = SpanSource::Calendar;
  calendar.event_id = "cal\\event 1";
  // Covers a language given and left out, an empty text, the largest duration 64 bits can hold,
  // and a text longer than one slice of 4096 that ends in two characters needing escapes.
  std::vector<TranscriptLine> lines = {
      {at, 1500, "Hello, \xC3\xA9t\xC3\xA9 \xE6\x9D\xB1\xE4\xBA\xAC", std::string("fr")},
      {at.plus_ms(1500), 0, "", std::nullopt},
      {at.plus_ms(2000), 18446744073709551615u, std::string(5000, 'x') + "\t\x1f", std::string("en")},
  };
  for (const auto& detail : {SpanDetail{user, {}}, SpanDetail{user, lines}, SpanDetail{calendar, lines}}) {
    // The conversion of SpanDetail to JSON is the reference; the text writer has to follow it
    // member by member, so a member added to one must be added to the other.
    ojson record = detail;
    EXPECT_EQ(mcp::span_detail_text(detail), record.dump(2));
  }
}

// Read errors of the real store reach the client as internal errors with the store's message:
// a search over a day file that cannot be opened, and a span read of a day that is a folder.
TEST(McpTools, StoreReadErrorsAreInternalErrors) {
  nimbrel::testing::TempDir tmp;
  const std::filesystem::path& dir = tmp.path();
  auto store = Store::create(dir);
  // The line is written first because it creates the day file that the next statement takes hold
  // of.
  ASSERT_TRUE(store->append(parse_rfc3339("2025-03-13T09:00:00Z")->in_local_zone(), 10, "a line", std::nullopt));
  // For as long as this object lives, opening the file is refused; the search below has to run
  // within that time.
  nimbrel::testing::LeasedFile unreadable(dir / "2025-03-13.jsonl");
  // A folder where a day file should be.
  std::filesystem::create_directory(dir / "2025-03-14.jsonl");
  mcp::Mcp tools(std::make_shared<mcp::StoreSpans>(store));

  auto search = tools.call("search_spans", json::object());
  ASSERT_FALSE(search);
  EXPECT_EQ(search.error().code, -32603);
  // The store's message arrives unchanged, with nothing put in front.
  EXPECT_EQ(search.error().message, nimbrel::testing::LeasedFile::kRefused);
  // The date in the id selects the day to read, here the one that is a folder.
  auto read = tools.call("read_span", {{"id", "2025-03-14T090000.000"}});
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().code, -32603);
  EXPECT_EQ(read.error().message, "Is a directory (os error 21)");
}

// An entry named like a day that is not a file (a FIFO, a socket, a folder) hides no span: over
// HTTP, search_spans lists the spans of every other day, and read_span of that day fails alone.
TEST(McpServe, AnEntryThatIsNoFileHidesNoSpan) {
  // Each kind of entry with the error that reading its day should give.
  const std::pair<const nimbrel::testing::EntryKind*, std::string> kinds[] = {
      {&nimbrel::testing::kFifoEntry, "not a regular file"},
      {&nimbrel::testing::kSocketEntry, "not a regular file"},
      {&nimbrel::testing::kFolderEntry, "Is a directory (os error 21)"},
  };
  for (const auto& [kind, error] : kinds) {
    SCOPED_TRACE(std::string("a ") + kind->name + " named like a day");
    nimbrel::testing::TempDir tmp;
    auto store = Store::create(tmp.path());
    // One day on each side of the entry, so a listing that stopped at the entry would miss one of
    // the two spans whichever way it went.
    for (const char* text : {"2025-12-02T09:00:00Z", "2025-12-04T09:00:00Z"}) {
      auto at = parse_rfc3339(text)->in_local_zone();
      ASSERT_TRUE(store->append(at, 10, "a line", std::nullopt));
      ASSERT_TRUE(store->create_span_with(at, at, std::string("Meeting ") + text, "", SpanSource::User, std::nullopt));
    }
    // Made after the store has written its own days and before the server starts, so it is there
    // for every request.
    kind->make(tmp.path() / "2025-12-03.jsonl");
    // Serves the real store; the fake that Running also holds is not used.
    Running served(std::make_shared<mcp::StoreSpans>(store));

    httplib::Client client("127.0.0.1", served.port);
    const httplib::Headers accept{{"Accept", "application/json, text/event-stream"}};
    // Throws when no reply came, so callers may use the returned result without checking it.
    auto call = [&](int id, const std::string& method, const json& params, const std::string& session) {
      auto headers = accept;
      if (!session.empty()) headers.emplace("Mcp-Session-Id", session);
      auto r = client.Post("/mcp", headers,
                           json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}}.dump(),
                           "application/json");
      if (!r) throw std::runtime_error("request failed");
      return r;
    };
    auto opened = call(1, "initialize",
                       {{"protocolVersion", "2025-06-18"},
                        {"capabilities", json::object()},
                        {"clientInfo", {{"name", "test"}, {"version", "1"}}}},
                       "");
    ASSERT_TRUE(opened->has_header("Mcp-Session-Id"));
    const std::string session = opened->get_header_value("Mcp-Session-Id");
    auto headers = accept;
    headers.emplace("Mcp-Session-Id", session);
    client.Post("/mcp", headers, json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump(),
                "application/json");

    auto search = json::parse(call(2, "tools/call", {{"name", "search_spans"}, {"arguments", json::object()}}, session)->body);
    ASSERT_TRUE(search.contains("result")) << search.dump();
    EXPECT_EQ(search["result"]["isError"], false);
    // The tool's answer is JSON inside a text member of the JSON reply, so it takes a second
    // parse.
    auto page = json::parse(search["result"]["content"][0]["text"].get<std::string>());
    ASSERT_EQ(page["spans"].size(), 2u) << page.dump();
    // Spans come newest first: December 4, then December 2, with nothing for the day between them.
    EXPECT_EQ(page["spans"][0]["title"], "Meeting 2025-12-04T09:00:00Z");
    EXPECT_EQ(page["spans"][1]["title"], "Meeting 2025-12-02T09:00:00Z");
    EXPECT_EQ(page["next_cursor"], nullptr);

    auto read = json::parse(
        call(3, "tools/call", {{"name", "read_span"}, {"arguments", {{"id", "2025-12-03T090000.000"}}}}, session)->body);
    // The parentheses are needed because the macro would otherwise split its arguments at the
    // commas inside the braces.
    EXPECT_EQ(read["error"], (json{{"code", -32603}, {"message", error}})) << read.dump();
  }
}

TEST(McpServe, PortAlreadyTakenIsAWarningNotACrash) {
  // Hold a port with a plain listening socket.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves the port at 0, so the system picks a free one; it is read back below
  // with getsockname.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  auto port = ntohs(addr.sin_port);

  // Comes before the sink is added, and at level warn, so that the warning the test looks for is
  // let through.
  log::init("nimbrel::mcp=warn");
  auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
  log::get("nimbrel::mcp")->sinks().push_back(sink);

  std::vector<std::optional<std::uint16_t>> published;
  // Runs on the test's own thread: with the port taken, serve() returns its error at once instead
  // of serving. The socket is closed only afterwards, since it has to hold the port during the
  // call.
  auto r = mcp::serve(std::make_shared<FakeSpans>(), port, [&](auto p) { published.push_back(p); });
  ::close(fd);
  ASSERT_FALSE(r);
  // Never bound: only "not running" is published.
  EXPECT_EQ(published, (std::vector<std::optional<std::uint16_t>>{std::nullopt}));
  EXPECT_EQ(r.error().message(), "Address already in use (os error 98)");
  auto logged = sink->last_formatted();
  ASSERT_FALSE(logged.empty());
  // Searched for and not compared, because the formatted line has more around the message.
  EXPECT_NE(logged.back().find("MCP server failed on port " + std::to_string(port) +
                               ": Address already in use (os error 98)"),
            std::string::npos)
      << logged.back();
  // Takes off the sink added above, which is the last one, so later tests do not log into it.
  log::get("nimbrel::mcp")->sinks().pop_back();
}

TEST(McpServe, PublishesThePortItListensOn) {
  // Port 0 binds any free port: the published one, not the one asked for, is the one that answers.
  std::promise<std::optional<std::uint16_t>> bound;
  // The callback can be called again after the first time, and setting a promise twice throws. The
  // flag lets only the first call through, and later ones no longer touch bound, which is gone
  // once the test has ended. It changes its own copy of the flag, hence mutable.
  mcp::spawn_server(std::make_shared<FakeSpans>(), 0, [&bound, first = true](auto port) mutable {
    if (std::exchange(first, false)) bound.set_value(port);
  });
  auto future = bound.get_future();
  // A limit on the wait, so a server that never reports a port fails the test instead of hanging
  // it.
  ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto port = future.get();
  // An empty value would mean "not running", and 0 was only the request for a free port; neither
  // is a port to connect to.
  ASSERT_TRUE(port && *port != 0);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(*port);
  // A plain connection is enough here: it succeeds only if something is listening on the published
  // port.
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

}  // namespace
