// mcp_test_server: the MCP endpoint on a free loopback port over a store in a temporary folder,
// seeded with 45 spans on three days, for the Node client tests beside this file. With
// `--fifo DAY` a FIFO stands in the place of that day's file while it serves. Prints one
// JSON line to standard output,
//   {"port": N, "spans": [{"id", "title", "notes", "lines"}, ...]}   (newest first)
// then serves until its standard input closes, and removes the folder.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp/mcp.hpp"
#include "store/store.hpp"

using namespace nimbrel;
using ojson = nlohmann::ordered_json;

namespace {

// Each day gets `count` spans, 10 minutes apart from 09:00, of 1 to 4 lines a minute apart.
Result<> seed_day(Store& store, std::string_view key, int count) {
  auto day = parse_day(key).value();
  for (int j = 0; j < count; ++j) {
    auto start = LocalTime::from_local(std::chrono::local_days{day} + std::chrono::hours(9) +
                                       std::chrono::minutes(10 * j));
    int lines = 1 + j % 4;
    for (int m = 0; m < lines; ++m) {
      auto line = store.append(start.plus_ms(60000ull * m), 30000, "Line " + std::to_string(m) + " of meeting " +
                                                                       std::to_string(j) + " on " + std::string(key),
                               "en");
      if (!line) return fail(line.error());
    }
    std::string title = (j % 5 == 0 ? "Sprint Retro " : "Standup ") + std::string(key) + " #" + std::to_string(j);
    std::string notes = j % 7 == 3 ? "Follow up from the retro board" : "";
    auto span = store.create_span_with(start, start.plus_ms(60000ull * (lines - 1)), title, notes, SpanSource::User,
                                       std::nullopt);
    if (!span) return fail(span.error());
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<std::string> fifo_day;
  if (argc == 3 && std::string_view(argv[1]) == "--fifo") fifo_day = argv[2];
  else if (argc != 1) {
    std::cerr << "usage: mcp_test_server [--fifo YYYY-MM-DD]\n";
    return 2;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "nimbrel-mcp-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) {
    std::perror("mcp_test_server: mkdtemp");
    return 1;
  }
  std::filesystem::path dir = tmpl;
  auto store = Store::create(dir);
  for (auto [key, count] : {std::pair{"2025-03-12", 10}, {"2025-03-13", 15}, {"2025-03-14", 20}}) {
    if (auto r = seed_day(*store, key, count); !r) {
      std::cerr << "mcp_test_server: seeding failed: " << r.error().describe() << "\n";
      return 1;
    }
  }

  // What the clients should find, newest first, as the store itself lists it.
  ojson seed = {{"port", 0}, {"spans", ojson::array()}};
  auto spans = store->list_spans();
  if (!spans) {
    std::cerr << "mcp_test_server: " << spans.error().describe() << "\n";
    return 1;
  }
  for (const auto& s : *spans) {
    // The lines read_span would return for this span.
    auto lines = store->load_range(s.ts_start, s.ts_end);
    seed["spans"].push_back(
        {{"id", s.id}, {"title", s.title}, {"notes", s.notes}, {"lines", lines ? lines->size() : 0}});
  }

  if (fifo_day) {
    const auto fifo = dir / (*fifo_day + ".jsonl");
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      std::perror("mcp_test_server: mkfifo");
      return 1;
    }
  }

  auto server = mcp::build_server(std::make_shared<mcp::StoreSpans>(store));
  auto port = server->bind(0);
  if (!port) {
    std::cerr << "mcp_test_server: " << port.error().describe() << "\n";
    return 1;
  }
  std::thread serving([&] { (void)server->serve(); });
  server->wait_until_ready();
  seed["port"] = *port;
  std::cout << seed.dump() << std::endl;

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server->stop();
  serving.join();
  std::filesystem::remove_all(dir);
  return 0;
}
