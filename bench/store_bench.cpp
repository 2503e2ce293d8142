// Figures of the transcript store: append rate, loading a 20,000-line day, listing the spans of
// 1,000 day files of 5,000 lines against `grep -c span_start` over the same files, searching them
// for a word that matches nothing against `grep -ci WORD`, and purging one hour of a 20,000-line
// day.
//
// Usage: store_bench [FOLDER]   (default: a new folder under the temporary folder; removed after)
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <format>
#include <print>
#include <string>

#include "core/local_time.hpp"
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

  // list_spans over 1,000 day files of 5,000 lines.
  {
    fs::path dir = root / "many";
    auto first = sys_days{year{2022} / 1 / 1};
    auto start = steady_clock::now();
    for (int i = 0; i < 1000; ++i) {
      store::Day day{first + days{i}};
      if (!store::write_records_atomic(store::day_path(dir, day), make_day(day, 5000))) return 1;
    }
    std::println("(wrote 1000 day files of 5000 lines in {:.0f} ms)", ms_since(start));
    auto s = nimbrel::Store::create(dir);
    double best = 1e9;
    size_t count = 0;
    double cpu0 = cpu_ms(RUSAGE_SELF);
    for (int i = 0; i < 3; ++i) {
      start = steady_clock::now();
      auto spans = s->list_spans();
      double ms = ms_since(start);
      if (!spans) return 1;
      count = spans->size();
      best = std::min(best, ms);
    }
    double cpu = (cpu_ms(RUSAGE_SELF) - cpu0) / 3;
    std::string cmd = std::format("cd '{}' && grep -c span_start -- *.jsonl > /dev/null", dir.string());
    double grep_best = 1e9;
    double grep_cpu0 = cpu_ms(RUSAGE_CHILDREN);
    for (int i = 0; i < 3; ++i) {
      start = steady_clock::now();
      if (std::system(cmd.c_str()) != 0) return 1;
      grep_best = std::min(grep_best, ms_since(start));
    }
    double grep_cpu = (cpu_ms(RUSAGE_CHILDREN) - grep_cpu0) / 3;
    std::println("list_spans: {} spans from 1000 files in {:.0f} ms ({:.0f} ms processor time over all "
                 "threads); grep -c span_start: {:.0f} ms ({:.0f} ms processor time); ratio {:.2f} "
                 "(target <= 3)",
                 count, best, cpu, grep_best, grep_cpu, best / grep_best);

    // search_spans for a word that matches nothing reads every day file.
    const std::string word = "zqxjvwordthatmatchesnothing";
    double search_best = 1e9;
    for (int i = 0; i < 3; ++i) {
      start = steady_clock::now();
      auto page = s->search_spans(word, std::nullopt, 20);
      double ms = ms_since(start);
      if (!page || !page->spans.empty()) return 1;
      search_best = std::min(search_best, ms);
    }
    cmd = std::format("cd '{}' && grep -ci '{}' -- *.jsonl > /dev/null", dir.string(), word);
    grep_best = 1e9;
    for (int i = 0; i < 3; ++i) {
      start = steady_clock::now();
      if (std::system(cmd.c_str()) == -1) return 1;  // grep exits 1 when nothing matches
      grep_best = std::min(grep_best, ms_since(start));
    }
    std::println("search_spans (no match): {:.0f} ms; grep -ci WORD: {:.0f} ms; ratio {:.2f} (target <= 3)",
                 search_best, grep_best, search_best / grep_best);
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
