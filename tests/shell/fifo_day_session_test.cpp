// A FIFO in a day file's place (as `mkfifo ~/meetings/DAY.jsonl` makes one) and another where
// the tray icon is written: the test build (the real start-up and shell with the product page,
// in a virtual X server with a private D-Bus session) starts, replaces the icon's FIFO by the
// icon, answers the page and the MCP tools at once, the FIFO's day with "not a regular file"
// (a listing passes over it) and every other day as before, and SIGTERM then ends it. Nothing
// is written into the day's FIFO.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/probed_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// One session on the program's MCP endpoint over plain HTTP. A request that gets no answer
// gives none once the limit has passed, far above what a loaded machine needs.
class FifoDayMcp {
 public:
  explicit FifoDayMcp(std::uint16_t port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(30s);
    auto opened = client_.Post("/mcp", headers(), request("initialize", {{"protocolVersion", "2025-06-18"},
                                                                         {"capabilities", json::object()},
                                                                         {"clientInfo", {{"name", "test"}, {"version", "1"}}}})
                                                  .dump(),
                               "application/json");
    if (!opened || !opened->has_header("Mcp-Session-Id")) return;
    session_ = opened->get_header_value("Mcp-Session-Id");
    client_.Post("/mcp", headers(), json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}.dump(),
                 "application/json");
  }

  bool open() const { return !session_.empty(); }

  // The JSON-RPC answer to a tools/call; none when none came.
  std::optional<json> call_tool(const std::string& name, const json& arguments) {
    auto r = client_.Post("/mcp", headers(), request("tools/call", {{"name", name}, {"arguments", arguments}}).dump(),
                          "application/json");
    if (!r) return std::nullopt;
    return json::parse(r->body, nullptr, false);
  }

 private:
  httplib::Headers headers() const {
    httplib::Headers h{{"Accept", "application/json, text/event-stream"}};
    if (!session_.empty()) h.emplace("Mcp-Session-Id", session_);
    return h;
  }
  json request(const std::string& method, json params) {
    return {{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}};
  }

  httplib::Client client_;
  std::string session_;
  int id_ = 0;
};

}  // namespace

TEST(FifoDaySession, ThePageTheToolsAndSigtermAnswer) {
  if (nimbrel::test::rerun_outside_session("FifoDaySession.*", 280s)) return;
  nimbrel::testing::TempDir home;
  setenv("TZ", "UTC", 1);
  const fs::path meetings = home.path() / "meetings";
  const fs::path fifo = meetings / "2025-03-14.jsonl";
  std::string span_id;
  {
    auto store = nimbrel::Store::create(meetings);
    auto at = nimbrel::parse_rfc3339("2025-03-13T09:00:00Z")->in_local_zone();
    ASSERT_TRUE(store->append(at, 1000, "the other day", "en"));
    ASSERT_TRUE(store->append(at.plus_ms(60'000), 1000, "still the other day", std::nullopt));
    auto span = store->create_span_with(at, at.plus_ms(60'000), "Other day", "", nimbrel::SpanSource::User,
                                        std::nullopt);
    ASSERT_TRUE(span) << span.error().describe();
    span_id = span->id;
  }
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path app_dir = home.path() / ".local/share/com.quendalor.nimbrel";
  const fs::path icon = app_dir / "icons" / "nimbrel-tray.png";
  fs::create_directories(icon.parent_path());
  ASSERT_EQ(::mkfifo(icon.c_str(), 0600), 0);
  nimbrel::Config config;
  config.mcp_port = nimbrel::test::free_port();
  ASSERT_TRUE(config.save(app_dir));

  nimbrel::test::ProbedPage app(home.path(), {"fifo_day.js"});
  // The page's own start lists the spans and the probe loads both days, each on the main thread.
  auto report = app.report("fifo_day", 120s);
  EXPECT_TRUE(report) << app.log("fifo_day");
  if (report) {
    SCOPED_TRACE(report->dump(2));
    EXPECT_EQ((*report)["readable"]["value"].size(), 2u);
    EXPECT_EQ((*report)["fifo"], json({{"failed", "not a regular file"}}));
    EXPECT_EQ((*report)["spans"]["value"].size(), 1u);
    EXPECT_EQ((*report)["spans"]["value"][0]["title"], "Other day");
  }

  ASSERT_TRUE(nimbrel::test::wait_until([&] { return nimbrel::test::accepts_connections(config.mcp_port); }, 60s))
      << app.log();
  FifoDayMcp mcp(config.mcp_port);
  EXPECT_TRUE(mcp.open());
  const json not_regular = {{"code", -32603}, {"message", "not a regular file"}};
  auto search = mcp.call_tool("search_spans", json::object());
  EXPECT_TRUE(search) << "search_spans did not answer";
  if (search) {
    ASSERT_TRUE((*search)["result"].is_object()) << search->dump();
    auto page = json::parse((*search)["result"]["content"][0]["text"].get<std::string>());
    ASSERT_EQ(page["spans"].size(), 1u) << page.dump();
    EXPECT_EQ(page["spans"][0]["id"], span_id);
    auto read = mcp.call_tool("read_span", {{"id", span_id}});
    ASSERT_TRUE(read) << "read_span did not answer";
    ASSERT_TRUE((*read)["result"].is_object()) << read->dump();
    EXPECT_EQ((*read)["result"]["isError"], false);
    auto detail = json::parse((*read)["result"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(detail["span"]["title"], "Other day");
    EXPECT_EQ(detail["lines"].size(), 2u);
    auto fifo_read = mcp.call_tool("read_span", {{"id", "2025-03-14T090000.000"}});
    ASSERT_TRUE(fifo_read) << "read_span did not answer";
    EXPECT_EQ((*fifo_read)["error"], not_regular) << fifo_read->dump();
  }

  // The limit is far above what a loaded machine needs to end, and far below never.
  const auto signalled = std::chrono::steady_clock::now();
  EXPECT_EQ(app.end_with(SIGTERM, 20s), 0) << app.log();
  std::cout << "ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count()
            << " ms after SIGTERM\n";

  // The tray's icon took the FIFO's place.
  struct stat st{};
  ASSERT_EQ(::lstat(icon.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  if (S_ISREG(st.st_mode)) {
    EXPECT_TRUE(nimbrel::testing::read_file(icon).starts_with("\x89PNG")) << "no icon in its place";
  }
  EXPECT_EQ(app.log().find("tray install failed"), std::string::npos) << app.log();

  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  char byte = 0;
  EXPECT_LE(::read(fd, &byte, 1), 0) << "something was written into the FIFO";
  ::close(fd);
}
