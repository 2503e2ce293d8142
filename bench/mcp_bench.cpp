// mcp_bench: the MCP endpoint serving the seeded folder of 1,000 days of 5,000 lines (made once
// in build/bench-data), called by 1 and by 8 client processes (each with its own session and
// kept-alive connection) for a few seconds each: `read_span` of a 4,000-line span, and paging
// through every span with `search_spans` (each page's cursor handed back). Prints calls per
// second, p50 and p99 of each, and this process's resident memory before the calls, at its
// highest during them and 10 s after the last.
//
//   mcp_bench [seconds-per-run]   (default 5)
//   mcp_bench --client PORT read|page SPAN-ID SECONDS OUT-FILE   (one client; run by the bench)
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "bench_folder.hpp"
#include "mcp/mcp.hpp"
#include "store/store.hpp"

extern char** environ;

using namespace nimbrel;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// One client process: calls the tool without pause for `seconds` and writes each call's latency
// in milliseconds, one a line, to `out` (a failed call writes "fail").
int client_main(std::uint16_t port, const std::string& kind, const std::string& span_id, double seconds,
                const std::string& out) {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  cli.set_read_timeout(std::chrono::seconds(600));
  httplib::Headers headers = {{"Accept", "application/json, text/event-stream"}};
  json init = {{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", {{"protocolVersion", "2025-06-18"}}}};
  auto r = cli.Post("/mcp", headers, init.dump(), "application/json");
  if (!r || r->status != 200) return 1;
  headers.emplace("Mcp-Session-Id", r->get_header_value("Mcp-Session-Id"));
  headers.emplace("MCP-Protocol-Version", "2025-06-18");
  std::ofstream file(out);
  std::optional<std::string> cursor;
  const auto end = Clock::now() + std::chrono::duration<double>(seconds);
  for (int i = 1; Clock::now() < end; ++i) {
    json arguments = json::object();
    if (kind == "read") {
      arguments["id"] = span_id;
    } else if (cursor) {
      arguments["cursor"] = *cursor;
    }
    json call = {{"jsonrpc", "2.0"},
                 {"id", i},
                 {"method", "tools/call"},
                 {"params", {{"name", kind == "read" ? "read_span" : "search_spans"}, {"arguments", arguments}}}};
    auto t0 = Clock::now();
    auto res = cli.Post("/mcp", headers, call.dump(), "application/json");
    auto t1 = Clock::now();
    if (!res || res->status != 200 || res->body.find("\"isError\":false") == std::string::npos) {
      file << "fail\n";
      continue;
    }
    if (kind == "page") {
      // The page is the tool's text: find its next_cursor.
      auto text = json::parse(res->body)["result"]["content"][0]["text"].get<std::string>();
      auto next = json::parse(text)["next_cursor"];
      cursor = next.is_null() ? std::nullopt : std::optional<std::string>(next.get<std::string>());
    }
    file << std::chrono::duration<double, std::milli>(t1 - t0).count() << "\n";
  }
  return 0;
}

struct Run {
  std::size_t calls = 0;
  int failures = 0;
  double seconds = 0, p50 = 0, p99 = 0, max = 0;
};

Run run_clients(std::uint16_t port, const std::string& kind, const std::string& span_id, int clients, double seconds) {
  const fs::path scratch = fs::temp_directory_path() / ("nimbrel-mcp-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  std::vector<pid_t> pids;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  const auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    std::vector<std::string> args = {self, "--client", std::to_string(port), kind, span_id, std::to_string(seconds),
                                     (scratch / std::to_string(c)).string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) == 0) pids.push_back(pid);
  }
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  Run run;
  run.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::vector<double> all;
  for (int c = 0; c < clients; ++c) {
    std::ifstream in(scratch / std::to_string(c));
    for (std::string line; std::getline(in, line);) {
      if (line == "fail") {
        ++run.failures;
      } else {
        all.push_back(std::stod(line));
      }
    }
  }
  fs::remove_all(scratch);
  std::ranges::sort(all);
  auto pct = [&](double p) { return all.empty() ? 0.0 : all[static_cast<std::size_t>(p * static_cast<double>(all.size() - 1))]; };
  run.calls = all.size();
  run.p50 = pct(0.50);
  run.p99 = pct(0.99);
  run.max = all.empty() ? 0.0 : all.back();
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "--client")
    return client_main(static_cast<std::uint16_t>(std::atoi(argv[2])), argv[3], argv[4], std::atof(argv[5]), argv[6]);
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 5.0;

  const fs::path dir = bench::seeded_folder({1000, 5000});
  const store::Day day{std::chrono::sys_days{bench::first_day()} + std::chrono::days{500}};
  const std::string span_id = bench::long_span_id(day);
  auto store = Store::create(dir);
  auto server = mcp::build_server(std::make_shared<mcp::StoreSpans>(store));
  auto port = server->bind(0);
  if (!port) {
    std::fprintf(stderr, "mcp_bench: %s\n", port.error().describe().c_str());
    return 1;
  }
  std::thread serving([&] { (void)server->serve(); });
  server->wait_until_ready();

  const double fresh = bench::resident_mib();
  std::atomic<bool> sampling{true};
  std::atomic<double> highest{fresh};
  std::thread sampler([&] {
    while (sampling) {
      highest = std::max(highest.load(), bench::resident_mib());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });

  std::printf("1000 days of 5000 lines; read_span of a 4000-line span, and paging; %.0f s a run\n", seconds);
  for (const char* kind : {"read", "page"}) {
    for (int clients : {1, 8}) {
      Run r = run_clients(*port, kind, span_id, clients, seconds);
      std::printf("%-10s clients=%d  calls=%zu  failures=%d  %.0f calls/s  p50=%.2f ms  p99=%.2f ms  max=%.2f ms\n",
                  kind == std::string("read") ? "read_span" : "paging", clients, r.calls, r.failures,
                  static_cast<double>(r.calls) / r.seconds, r.p50, r.p99, r.max);
      std::fflush(stdout);
    }
  }
  sampling = false;
  sampler.join();
  const double during = highest.load();
  std::this_thread::sleep_for(std::chrono::seconds(10));
  std::printf("resident memory: %.0f MiB fresh, %.0f MiB at most during the calls, %.0f MiB 10 s after\n", fresh,
              during, bench::resident_mib());

  server->stop();
  serving.join();
  return 0;
}
