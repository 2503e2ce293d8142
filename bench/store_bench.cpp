// Figures of the transcript store: append rate, loading a 20,000-line day, listing the spans of
// the seeded folder of 1,000 day files of 5,000 lines against `grep -c span_start` over the same
// files, searching them for a word that matches nothing against `grep -ci WORD` (each with one
// thread and with all cores), paging through every span of 100, 1,000 and 3,000 days, and
// purging one hour of a 20,000-line day. The seeded folders are made once in build/bench-data.
//
// Usage: store_bench [FOLDER]   (scratch folder; default: a new one under the temporary folder,
//                                removed after)
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <print>
#include <string>
#include <thread>

#include "core/local_time.hpp"
#include "bench_folder.hpp"
#include "store/store.hpp"

namespace fs = std::filesystem;
using namespace std::chrono;
using nimbrel::LocalTime;
using nimbrel::Record;
namespace store = nimbrel::store;

namespace {

// Processor time of this process (all threads) and of its finished children, in ms.
double cpu_ms(int who) {
  rusage u;
  getrusage(who, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// A store on `dir` listing with all cores, or with one thread.
std::shared_ptr<nimbrel::Store> make_store(const fs::path& dir, bool all_cores) {
  nimbrel::store::StoreSettings settings;
  if (!all_cores) settings.scan_workers = 0;
  return nimbrel::Store::create(dir, settings);
}

double ms_since(steady_clock::time_point t0) {
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// A day of `count` lines from 08:00 local, a span every 500 lines (closed 100 lines later).
std::vector<Record> make_day(store::Day day, int count) {
  std::vector<Record> records;
  records.reserve(size_t(count));
  LocalTime start = LocalTime::from_local(local_days{day} + hours(8));
  for (int i = 0; i < count; ++i) {
    Record r;
    r.t = LocalTime::from_utc(start.utc + milliseconds(i * 2000LL));
    r.d = 1800;
    r.text = std::format("line {} of the day, where someone says something about the plan", i);
    if (i == 0) r.lang = "en";
    if (i % 500 == 0) {
      std::string id = store::span_id(r.t);
      r.span_start = store::SpanStart{id, std::format("Meeting {}", i / 500), "", r.t,
                                      store::SpanSource::User, std::nullopt};
    }
    if (i % 500 == 100) r.span_end = records[size_t(i - 100)].span_start->id;
    records.push_back(std::move(r));
  }
  return records;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path root;
  bool owned = argc < 2;
  if (owned) {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  } else {
    root = argv[1];
  }
  fs::create_directories(root);
  std::println("store_bench in {}", root.string());

  // Append rate: each line is synced to the device before append returns.
  {
    auto s = nimbrel::Store::create(root / "append");
    LocalTime t0 = LocalTime::from_local(local_days{year{2025} / 3 / 14} + hours(9));
    const int n = 2000;
    auto start = steady_clock::now();
    for (int i = 0; i < n; ++i) {
      LocalTime t = LocalTime::from_utc(t0.utc + milliseconds(i * 1000LL));
      if (!s->append(t, 900, "a line of speech that the recogniser produced", "en")) return 1;
    }
    double ms = ms_since(start);
    std::println("append: {} lines in {:.1f} ms = {:.0f} lines/s ({:.3f} ms a line)", n, ms, n / ms * 1000,
                 ms / n);
  }

  // load_day of 20,000 lines.
  {
    fs::path dir = root / "day";
    auto day = year{2025} / 3 / 14;
    if (!store::write_records_atomic(store::day_path(dir, day), make_day(day, 20000))) return 1;
    auto s = nimbrel::Store::create(dir);
    double best = 1e9;
    double cpu0 = cpu_ms(RUSAGE_SELF);
    for (int i = 0; i < 10; ++i) {
      auto start = steady_clock::now();
      auto lines = s->load_day(day);
      double ms = ms_since(start);
      if (!lines || lines->size() != 20000) return 1;
      best = std::min(best, ms);
    }
    std::println("load_day: 20000 lines in {:.2f} ms (best of 10; {:.2f} ms processor time on average; "
                 "target < 50 ms)",
                 best, (cpu_ms(RUSAGE_SELF) - cpu0) / 10);
  }

  // Listing and searching the seeded folder of 1,000 days of 5,000 lines, each against grep over
  // the same files with its output kept (grep -c writing to /dev/null stops at the first match).
  {
    const fs::path dir = nimbrel::bench::seeded_folder({1000, 5000});
    const std::string out = (root / "grep.out").string();
    const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    auto grep_ms = [&](const std::string& pattern, bool parallel) {
      std::string cmd = parallel ? std::format("cd '{}' && ls | grep '[.]jsonl$' | xargs -P {} -n 125 grep -c {} -- > '{}'",
                                               dir.string(), cores, pattern, out)
                                 : std::format("cd '{}' && grep -c {} -- *.jsonl > '{}'", dir.string(), pattern, out);
      double best = 1e9;
      for (int i = 0; i < 3; ++i) {
        auto start = steady_clock::now();
        if (std::system(cmd.c_str()) == -1) return -1.0;  // grep exits 1 when nothing matches
        best = std::min(best, ms_since(start));
      }
      return best;
    };
    const std::string word = "zqxjvwordthatmatchesnothing";
    for (bool parallel : {false, true}) {
      // A new store for each cold figure: nothing of the folder is remembered yet.
      auto fresh = [&] { return make_store(dir, parallel); };
      double list_cold = 1e9, list_warm = 1e9, search_cold = 1e9, search_warm = 1e9;
      std::size_t count = 0;
      for (int i = 0; i < 3; ++i) {
        auto s = fresh();
        auto start = steady_clock::now();
        auto spans = s->list_spans();
        list_cold = std::min(list_cold, ms_since(start));
        if (!spans) return 1;
        count = spans->size();
        start = steady_clock::now();
        if (!s->list_spans()) return 1;
        list_warm = std::min(list_warm, ms_since(start));
      }
      for (int i = 0; i < 3; ++i) {
        auto s = fresh();
        auto start = steady_clock::now();
        auto page = s->search_spans(word, std::nullopt, 20);
        search_cold = std::min(search_cold, ms_since(start));
        if (!page || !page->spans.empty()) return 1;
        start = steady_clock::now();
        if (!s->search_spans(word, std::nullopt, 20)) return 1;
        search_warm = std::min(search_warm, ms_since(start));
      }
      const double grep_list = grep_ms("span_start", parallel), grep_search = grep_ms("-i " + word, parallel);
      const char* how = parallel ? "all cores" : "one thread";
      std::println("list_spans ({}): {} spans of 1000 days of 5000 lines in {:.0f} ms, again {:.1f} ms; "
                   "grep -c span_start: {:.0f} ms; ratio {:.2f}",
                   how, count, list_cold, list_warm, grep_list, list_cold / grep_list);
      std::println("search_spans no match ({}): {:.0f} ms, again {:.1f} ms; grep -ci WORD: {:.0f} ms; ratio {:.2f}",
                   how, search_cold, search_warm, grep_search, search_cold / grep_search);
    }
  }

  // Paging through every span (search_spans without a query, 20 a page, each page's cursor
  // handed back) on folders of 100, 1,000 and 3,000 days of 500 lines.
  for (int n : {100, 1000, 3000}) {
    const fs::path dir = nimbrel::bench::seeded_folder({n, 500});
    auto s = make_store(dir, true);
    double walks[2] = {};
    std::size_t pages = 0, spans = 0;
    for (double& walk : walks) {
      pages = spans = 0;
      std::optional<std::string> cursor;
      auto start = steady_clock::now();
      do {
        auto page = s->search_spans(std::nullopt, cursor, 20);
        if (!page) return 1;
        ++pages;
        spans += page->spans.size();
        cursor = page->next_cursor;
      } while (cursor);
      walk = ms_since(start);
    }
    std::println("paging walk, {} days: {} spans in {} pages in {:.0f} ms ({:.2f} ms a page); again {:.0f} ms",
                 n, spans, pages, walks[0], walks[0] / static_cast<double>(pages), walks[1]);
  }

  // purge_range of one hour in a 20,000-line day (the day is written afresh before each run).
  {
    fs::path dir = root / "purge";
    store::Day day{year{2025} / 3 / 14};
    auto s = nimbrel::Store::create(dir);
    const auto records = make_day(day, 20000);
    const LocalTime from = LocalTime::from_local(local_days{day} + hours(10));
    const LocalTime to = LocalTime::from_utc(from.utc + hours(1) - nanoseconds(1));
    double best = 1e9;
    std::uint64_t removed = 0;
    for (int i = 0; i < 7; ++i) {
      if (!store::write_records_atomic(store::day_path(dir, day), records)) return 1;
      auto start = steady_clock::now();
      auto r = s->purge_range(from, to);
      double ms = ms_since(start);
      if (!r) return 1;
      removed = *r;
      best = std::min(best, ms);
    }
    std::println("purge_range: one hour ({} of 20000 lines) in {:.1f} ms (best of 7; target < 100 ms)",
                 removed, best);
  }

  if (owned) fs::remove_all(root);
  return 0;
}
