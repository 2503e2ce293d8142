// mcp_bench: `tools/call read_span` over loopback against a store holding one 2,000-line span,
// with 1 and with 8 concurrent clients (each with its own session and kept-alive connection).
// Prints calls per second and latency percentiles. Target: at least 2,000 calls/s with 8
// clients. The allocator is set up as the program sets it at start (`keep_freed_memory`).
//
//   mcp_bench [calls-per-client]   (default 400)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "mcp/mcp.hpp"
#include "store/store.hpp"

using namespace nimbrel;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kLines = 2000;

// Writes one day file of kLines lines and marks them all as one span; returns its id.
std::string seed(const std::shared_ptr<Store>& store) {
  auto day = parse_day("2025-03-14").value();
  auto start = LocalTime::from_local(std::chrono::local_days{day} + std::chrono::hours(9));
  std::vector<Record> records;
  for (int i = 0; i < kLines; ++i) {
    Record r;
    r.t = start.plus_ms(static_cast<std::uint64_t>(i) * 3000);
    r.d = 2500;
    r.text = "Line " + std::to_string(i) + ": we went through the roadmap and agreed on the next steps for the release.";
    if (i == 0) r.lang = "en";
    records.push_back(std::move(r));
  }
  auto written = store::write_records_atomic(store::day_path(store->dir(), day), records);
  if (!written) throw std::runtime_error(written.error().describe());
  auto span = store->create_span_with(records.front().t, records.back().t, "Roadmap review", "", SpanSource::User,
                                      std::nullopt);
  if (!span) throw std::runtime_error(span.error().describe());
  return span->id;
}

struct Figures {
  double seconds = 0;
  std::vector<double> latencies_ms;
  std::size_t bytes = 0;
  int failures = 0;
};

void client_loop(std::uint16_t port, const std::string& span_id, int calls, Figures& out) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  httplib::Headers headers = {{"Accept", "application/json, text/event-stream"}};
  json init = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}};
  auto r = cli.Post("/mcp", headers, init.dump(), "application/json");
  if (!r || r->status != 200) {
    out.failures = calls;
    return;
  }
  headers.emplace("Mcp-Session-Id", r->get_header_value("Mcp-Session-Id"));
  headers.emplace("MCP-Protocol-Version", "2025-06-18");
  for (int i = 1; i <= calls; ++i) {
    json call = {{"jsonrpc", "2.0"},
                 {"id", i},
                 {"method", "tools/call"},
                 {"params", {{"name", "read_span"}, {"arguments", {{"id", span_id}}}}}};
    auto t0 = Clock::now();
    auto res = cli.Post("/mcp", headers, call.dump(), "application/json");
    auto t1 = Clock::now();
    if (!res || res->status != 200 || res->body.find("\"isError\":false") == std::string::npos) {
      ++out.failures;
      continue;
    }
    out.bytes = res->body.size();
    out.latencies_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
}

void run(std::uint16_t port, const std::string& span_id, int clients, int calls) {
  std::vector<Figures> figures(clients);
  std::vector<std::thread> threads;
  auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c)
    threads.emplace_back(client_loop, port, std::cref(span_id), calls, std::ref(figures[c]));
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - t0).count();

  std::vector<double> all;
  int failures = 0;
  for (auto& f : figures) {
    all.insert(all.end(), f.latencies_ms.begin(), f.latencies_ms.end());
    failures += f.failures;
  }
  std::ranges::sort(all);
  auto pct = [&](double p) {
    if (all.empty()) return 0.0;
    auto i = static_cast<std::size_t>(p * static_cast<double>(all.size() - 1));
    return all[i];
  };
  std::printf("read_span  clients=%d  calls=%zu  failures=%d  %.0f calls/s  p50=%.2f ms  p99=%.2f ms  max=%.2f ms  "
              "response=%zu bytes\n",
              clients, all.size(), failures, static_cast<double>(all.size()) / seconds, pct(0.50), pct(0.99),
              all.empty() ? 0.0 : all.back(), figures[0].bytes);
}

}  // namespace

int main(int argc, char** argv) {
  mcp::keep_freed_memory();
  int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 400;
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-mcp-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;

  auto store = Store::create(dir);
  std::string span_id = seed(store);
  auto server = mcp::build_server(std::make_shared<mcp::StoreSpans>(store));
  auto port = server->bind(0);
  if (!port) {
    std::fprintf(stderr, "mcp_bench: %s\n", port.error().describe().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server->serve(); });
  server->wait_until_ready();

  std::printf("span of %d lines, %d calls per client\n", kLines, calls);
  run(*port, span_id, 1, calls);
  run(*port, span_id, 8, calls);

  server->stop();
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
