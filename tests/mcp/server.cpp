// mcp_test_server: the MCP endpoint on a free loopback port over seeded spans, for the Node
// client tests beside this file. Prints one JSON line to standard output,
//   {"port": N, "spans": [{"id": ..., "title": ..., "lines": N}, ...]}   (newest first)
// then serves until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "mcp.hpp"

using namespace nimbrel;
using ojson = nlohmann::ordered_json;

namespace {

// Spans kept in memory, newest first; the cursor is the index of the next span.
struct MemorySpans : mcp::SpanReader {
  std::vector<ojson> spans;  // {"span": ..., "lines": [...]}

  Result<ojson> search_spans(const std::optional<std::string>& query, const std::optional<std::string>& cursor,
                             std::size_t page_size) override {
    std::size_t start = 0;
    if (cursor) {
      auto colon = cursor->find(':');
      if (colon == std::string::npos) return fail("bad cursor: " + *cursor);
      start = std::stoul(cursor->substr(colon + 1));
    }
    auto lower = [](std::string s) {
      for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    ojson page = ojson::array();
    std::size_t seen = 0;
    for (const auto& s : spans) {
      const auto& span = s["span"];
      if (query && !lower(span["title"].get<std::string>()).contains(lower(*query))) continue;
      if (seen++ < start) continue;
      if (page.size() == page_size) return ojson{{"spans", page}, {"next_cursor", "all:" + std::to_string(seen - 1)}};
      page.push_back(span);
    }
    return ojson{{"spans", page}, {"next_cursor", nullptr}};
  }

  Result<std::optional<ojson>> get_span_detail(const std::string& id) override {
    for (const auto& s : spans)
      if (s["span"]["id"] == id) return std::optional<ojson>{s};
    return std::optional<ojson>{};
  }
};

}  // namespace

int main() {
  auto spans = std::make_shared<MemorySpans>();
  for (int day = 14; day >= 12; --day) {
    int count = day == 14 ? 20 : day == 13 ? 15 : 10;
    for (int j = count - 1; j >= 0; --j) {
      char id[32];
      std::snprintf(id, sizeof id, "2025-03-%02dT%02d%02d00.000", day, 9 + j / 6, (j % 6) * 10);
      std::string title = (j % 5 == 0 ? "Sprint Retro " : "Standup ") + std::to_string(j);
      ojson lines = ojson::array();
      for (int m = 0; m < 1 + j % 4; ++m) lines.push_back({{"t", id}, {"d", 30000}, {"text", "line"}});
      spans->spans.push_back({{"span", {{"id", id}, {"title", title}}}, {"lines", lines}});
    }
  }

  auto server = mcp::build_server(spans);
  auto port = server->bind(0);
  if (!port) {
    std::cerr << "mcp_test_server: " << port.error().describe() << "\n";
    return 1;
  }
  std::thread serving([&] { (void)server->serve(); });
  server->wait_until_ready();

  ojson seed = {{"port", *port}, {"spans", ojson::array()}};
  for (const auto& s : spans->spans)
    seed["spans"].push_back({{"id", s["span"]["id"]}, {"title", s["span"]["title"]}, {"lines", s["lines"].size()}});
  std::cout << seed.dump() << std::endl;

  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  server->stop();
  serving.join();
  return 0;
}
