// Figures of span search and purge: `search_spans` for a word that matches nothing over 1,000
// day files of 5,000 lines, against `grep -ci WORD` over the same files (target: within 3x), and
// `purge_range` of one hour in a 20,000-line day (target: under 100 ms).
//
// Usage: search_bench [FOLDER]   (default: a new folder under the temporary folder; removed after)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <print>
#include <string>
#include <vector>

#include "local_time.hpp"
#include "store.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using nimbrel::LocalTime;
using nimbrel::Record;
namespace store = nimbrel::store;

namespace {

// The double representation keeps fractions of a millisecond, and the steady clock cannot jump
// when the system time is set.
double ms_since(steady_clock::time_point t0) {
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// `count` lines spread evenly over the day from 00:00 local, a span every 500 lines (closed 100
// lines later).
std::vector<Record> make_day(store::Day day, int count) {
  std::vector<Record> records;
  records.reserve(size_t(count));
  const LocalTime start = LocalTime::from_local(local_days{day});
  const long long step_ms = 86'000'000LL / count;
  for (int i = 0; i < count; ++i) {
    Record r;
    r.t = LocalTime::from_utc(start.utc + milliseconds(i * step_ms));
    r.d = 1800;
    r.text = std::format("line {} of the day, where someone says something about the plan", i);
    if (i == 0) r.lang = "en";
    if (i % 500 == 0) {
      std::string id = store::span_id(r.t);
      r.span_start = store::SpanStart{id, std::format("Meeting {}", i / 500), "notes on the meeting",
                                      r.t, store::SpanSource::User, std::nullopt};
    }
    if (i % 500 == 100) r.span_end = records[size_t(i - 100)].span_start->id;
    records.push_back(std::move(r));
  }
  return records;
}

// Takes a copy, so sorting leaves the caller's run order alone. `v` must not be empty; an even
// count gives the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  const bool owned = argc < 2;
  if (owned) {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-search-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a mutable
    // string.
    if (!mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  } else {
    root = argv[1];
  }
  fs::create_directories(root);
  std::println("search_bench in {}", root.string());
  // Must not occur in anything `make_day` writes: a single hit ends the benchmark with status 1.
  const std::string word = "zqxjvwordthatmatchesnothing";

  // Search over 1,000 day files of 5,000 lines.
  {
    const fs::path dir = root / "search";
    const int days = 1000, lines = 5000;
    const sys_days first = sys_days{year{2022} / 1 / 1};
    auto t0 = steady_clock::now();
    std::uintmax_t bytes = 0;
    for (int i = 0; i < days; ++i) {
      store::Day day{first + std::chrono::days{i}};
      fs::path p = store::day_path(dir, day);
      // Only the file's existence is checked, so a second run on the same FOLDER skips the setup.
      // After changing `lines` or `make_day`, use a fresh folder, or the old content is measured.
      if (!fs::exists(p))
        if (!store::write_records_atomic(p, make_day(day, lines))) return 1;
      bytes += fs::file_size(p);
    }
    std::println("setup: {} day files of {} lines, {:.0f} MB, in {:.0f} ms", days, lines, bytes / 1e6, ms_since(t0));

    auto s = nimbrel::Store::create(dir);
    std::vector<double> search_ms, grep_ms;
    for (int run = 0; run < 6; ++run) {  // the first run warms the page cache
      auto start = steady_clock::now();
      auto page = s->search_spans(word, std::nullopt, 20);
      double ms = ms_since(start);
      if (!page || !page->spans.empty()) return 1;
      if (run) search_ms.push_back(ms);

      start = steady_clock::now();
      // The time includes starting the shell and grep. Changing directory first keeps the expanded
      // list of 1,000 file names short.
      std::string cmd = std::format("cd '{}' && grep -ci '{}' -- *.jsonl > /dev/null", dir.string(), word);
      int rc = std::system(cmd.c_str());
      ms = ms_since(start);
      // Only a failure to launch counts: grep exits with 1 when nothing matches, which is the
      // expected outcome here.
      if (rc == -1) return 1;
      if (run) grep_ms.push_back(ms);
    }
    const double sm = median(search_ms), gm = median(grep_ms);
    std::println("search_spans (no match): {:.1f} ms median, {:.1f} ms best of {}", sm, best(search_ms),
                 search_ms.size());
    std::println("grep -ci WORD:           {:.1f} ms median, {:.1f} ms best of {}", gm, best(grep_ms),
                 grep_ms.size());
    std::println("ratio: {:.2f}x of medians, {:.2f}x of bests (target: at most 3x)", sm / gm,
                 best(search_ms) / best(grep_ms));

    auto start = steady_clock::now();
    auto page = s->search_spans("meeting 3", std::nullopt, 20);
    if (!page) return 1;
    std::println("search_spans (first page of 20 matches): {:.2f} ms", ms_since(start));
  }

  // Purge of one hour in a 20,000-line day.
  {
    const fs::path dir = root / "purge";
    const store::Day day{year{2025} / 3 / 14};
    auto s = nimbrel::Store::create(dir);
    const auto records = make_day(day, 20000);
    std::vector<double> times;
    std::uint64_t removed = 0;
    for (int run = 0; run < 9; ++run) {
      // Each purge removes the hour from the file, so the full day is put back before every run,
      // outside the timed part.
      if (!store::write_records_atomic(store::day_path(dir, day), records)) return 1;
      const LocalTime from = LocalTime::from_local(local_days{day} + hours(10));
      const LocalTime to = LocalTime::from_utc(from.utc + hours(1) - nanoseconds(1));
      auto start = steady_clock::now();
      auto r = s->purge_range(from, to);
      times.push_back(ms_since(start));
      if (!r) return 1;
      removed = *r;
    }
    std::println("purge_range of one hour (20,000-line day, {} lines removed): {:.1f} ms median, "
                 "{:.1f} ms best of {} (target: under 100 ms)",
                 removed, median(times), best(times), times.size());
    // Where the time goes: reading the day, and its rewrite (synced to the device).
    std::vector<double> read_ms, write_ms;
    // Works on the day as the last purge left it; each run writes back what it read, so all five
    // handle the same records.
    for (int run = 0; run < 5; ++run) {
      auto start = steady_clock::now();
      auto rs = store::read_records(store::day_path(dir, day));
      read_ms.push_back(ms_since(start));
      if (!rs) return 1;
      start = steady_clock::now();
      if (!store::write_records_atomic(store::day_path(dir, day), *rs)) return 1;
      write_ms.push_back(ms_since(start));
    }
    std::println("  of which: read {:.1f} ms, rewrite with sync {:.1f} ms (medians)", median(read_ms),
                 median(write_ms));
  }

  // A folder given on the command line is kept, so its day files can serve the next run.
  if (owned) fs::remove_all(root);
  return 0;
}
