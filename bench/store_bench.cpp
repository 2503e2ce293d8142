// Figures of the transcript store: append rate, loading a 20,000-line day, reading a 400-line
// span of a long day against parsing the whole day, listing the spans of
// the seeded folder of 1,000 day files of 5,000 lines against `grep -c span_start` over the same
// files, searching them for a word that matches nothing against `grep -ci WORD` (each with one
// thread and with all cores), paging through every span of 100, 1,000 and 3,000 days (the first
// walk over 3,000 days also out of the page cache, beside cat of the same files), and
// purging one hour of a 20,000-line day. The seeded folders are made once in build/bench-data.
//
// Usage: store_bench [FOLDER|- [SECTION...]]   (scratch folder, "-" or none: a new one under the
//   temporary folder, removed after; sections: append load_day read_span list_search paging
//   cold_walk purge, default all)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <algorithm>
#include <format>
#include <fstream>
#include <print>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// The first three figures of /proc/loadavg.
std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return std::format("{} {} {}", one, five, fifteen);
}

// Gives back the page cache's copy of every file in `dir` (clean pages only; the files are
// written long before), so the next read comes from the device.
void drop_cached_pages(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir)) {
    const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    ::close(fd);
  }
}

double ms_since(steady_clock::time_point t0) {
  return duration<double, std::milli>(steady_clock::now() - t0).count();
}

// A day of `count` lines from 08:00 local, `step` apart, a span every 500 lines (closed 100
// lines later).
std::vector<Record> make_day(store::Day day, int count, milliseconds step = 2000ms) {
  std::vector<Record> records;
  records.reserve(size_t(count));
  LocalTime start = LocalTime::from_local(local_days{day} + hours(8));
  for (int i = 0; i < count; ++i) {
    Record r;
    r.t = LocalTime::from_utc(start.utc + step * i);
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
  bool owned = argc < 2 || std::string_view(argv[1]) == "-";
  // The sections named after the folder, or all of them.
  const std::vector<std::string_view> only(argv + std::min(argc, 2), argv + argc);
  auto want = [&](std::string_view section) { return only.empty() || std::ranges::contains(only, section); };
  if (owned) {
    std::string tmpl = (fs::temp_directory_path() / "nimbrel-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) return 1;
    root = tmpl;
  } else {
    root = argv[1];
  }
  fs::create_directories(root);
  std::println("store_bench in {}; load average {}", root.string(), load_average());

  // Append rate: each line is synced to the device before append returns.
  if (want("append")) {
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
  if (want("load_day")) {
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

  // read_span of a 400-line span in days of 5,000, 20,000 and 80,000 lines: the span's lines as
  // read before (every line of the day parsed whole, then filtered by time) beside get_span_detail
  // now (each line's start read on its own, only the span's lines parsed whole), in the same run.
  for (int n : {5000, 20000, 80000}) {
    if (!want("read_span")) break;
    const fs::path dir = root / std::format("span-{}", n);
    const store::Day day{year{2025} / 3 / 14};
    // All of them between 08:00 and midnight, each ending before the next starts.
    const milliseconds step(16 * 3600 * 1000 / n);
    auto records = make_day(day, n, step);
    for (auto& r : records) r.span_start.reset(), r.span_end.reset(), r.d = static_cast<std::uint64_t>(step.count() / 2);
    const int first = n / 2, last = first + 399;
    const std::string id = store::span_id(records[size_t(first)].t);
    records[size_t(first)].span_start =
        store::SpanStart{id, "Long day's meeting", "", records[size_t(first)].t, store::SpanSource::User, std::nullopt};
    records[size_t(last)].span_end = id;
    const fs::path path = store::day_path(dir, day);
    if (!store::write_records_atomic(path, records)) return 1;
    const LocalTime from = records[size_t(first)].t, to = records[size_t(last)].end();
    auto s = nimbrel::Store::create(dir);
    if (!s->get_span_detail(id)) return 1;  // the day's spans are remembered from here on
    constexpr int kRuns = 21;
    std::vector<double> before, after;
    for (int i = 0; i < kRuns; ++i) {
      auto start = steady_clock::now();
      auto all = store::read_records(path);
      std::size_t count = 0;
      if (!all) return 1;
      for (const auto& r : *all) count += r.t.utc >= from.utc && r.t.utc < to.utc;
      before.push_back(ms_since(start));
      start = steady_clock::now();
      auto detail = s->get_span_detail(id);
      after.push_back(ms_since(start));
      if (!detail || !*detail || (*detail)->lines.size() != 400 || count != 400) return 1;
    }
    std::ranges::sort(before);
    std::ranges::sort(after);
    std::println("read_span, 400 of {} lines: whole day parsed {:.2f} ms, start read first {:.2f} ms "
                 "(medians of {}); ratio {:.2f} (goal <= 0.5)",
                 n, before[kRuns / 2], after[kRuns / 2], kRuns, after[kRuns / 2] / before[kRuns / 2]);
  }

  // Listing and searching the seeded folder of 1,000 days of 5,000 lines, each against grep over
  // the same files with its output kept (grep -c writing to /dev/null stops at the first match).
  if (want("list_search")) {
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
    if (!want("paging")) break;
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

  // The first walk of a new store over 3,000 days with the files out of the page cache, beside
  // cat of the same files out of the cache (dropped the same way: each file's cached pages
  // given back with posix_fadvise), and each again warm.
  if (want("cold_walk")) {
    const fs::path dir = nimbrel::bench::seeded_folder({3000, 500});
    const std::string cat = std::format("cd '{}' && cat -- *.jsonl > /dev/null", dir.string());
    auto walk = [&] {
      auto s = make_store(dir, true);
      std::optional<std::string> cursor;
      auto start = steady_clock::now();
      do {
        auto page = s->search_spans(std::nullopt, cursor, 20);
        if (!page) return -1.0;
        cursor = page->next_cursor;
      } while (cursor);
      return ms_since(start);
    };
    auto run_cat = [&] {
      auto start = steady_clock::now();
      if (std::system(cat.c_str()) != 0) return -1.0;
      return ms_since(start);
    };
    // What cat does, in this process: every file read through a 128 KiB buffer (a child process
    // may be slowed by how the build root runs programs).
    auto read_all = [&] {
      static char buffer[128 * 1024];
      auto start = steady_clock::now();
      for (const auto& entry : fs::directory_iterator(dir)) {
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
      }
      return ms_since(start);
    };
    constexpr int kRuns = 5;
    std::vector<double> walk_cold, cat_cold, read_cold, walk_warm, cat_warm, read_warm;
    for (int i = 0; i < kRuns; ++i) {
      drop_cached_pages(dir);
      walk_cold.push_back(walk());
      walk_warm.push_back(walk());
      drop_cached_pages(dir);
      cat_cold.push_back(run_cat());
      cat_warm.push_back(run_cat());
      drop_cached_pages(dir);
      read_cold.push_back(read_all());
      read_warm.push_back(read_all());
    }
    for (auto* v : {&walk_cold, &cat_cold, &read_cold, &walk_warm, &cat_warm, &read_warm}) std::ranges::sort(*v);
    const double walk_ms = walk_cold[kRuns / 2], cat_ms = cat_cold[kRuns / 2], read_ms = read_cold[kRuns / 2];
    std::println("cold paging walk, 3000 days (new store, files out of the page cache): {:.0f} ms; cat of the "
                 "same files out of the cache: {:.0f} ms (ratio {:.2f}); the same reads in this process: {:.0f} ms "
                 "(ratio {:.2f}; goal <= 1.5); warm: walk {:.0f} ms, cat {:.0f} ms, reads {:.0f} ms (medians of {})",
                 walk_ms, cat_ms, walk_ms / cat_ms, read_ms, walk_ms / read_ms, walk_warm[kRuns / 2],
                 cat_warm[kRuns / 2], read_warm[kRuns / 2], kRuns);
  }

  // purge_range of one hour in a 20,000-line day (the day is written afresh before each run).
  if (want("purge")) {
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
