/*
 * Builds the seeded day folders that the benchmarks read, and measures this process's resident
 * memory. A request for a folder returns at once when its completion marker exists; otherwise each
 * day is made in memory and written through the store's own record writer. One random generator
 * runs through all the days in order, so a day's text depends on the days before it.
 */
#include "bench_folder.hpp"

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <format>
#include <fstream>
#include <print>
#include <random>

namespace nimbrel::bench {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::array<std::string_view, 32> kWords = {
    "we",      "should", "look", "at",       "the",     "roadmap", "before", "release", "and",   "then",  "agree",
    "on",      "next",   "steps", "budget",  "review",  "customer", "team",  "think",   "maybe", "ship",  "it",
    "friday",  "tests",  "pass", "deadline", "meeting", "notes",   "call",   "later",   "plan",  "fine"};

LocalTime line_start(store::Day day, int i) {
  return LocalTime::from_local(local_days{day} + hours(8)).plus_ms(static_cast<std::uint64_t>(i) * 2500);
}

std::vector<Record> make_day(store::Day day, int lines, std::mt19937_64& rng) {
  std::vector<Record> records(static_cast<std::size_t>(lines));
  // Inclusive first and last indexes: 5,000 lines give 0-3999, 4100-4499 and 4600-4999, leaving
  // two gaps of 100 lines outside any span.
  const int spans[3][2] = {{0, lines * 8 / 10 - 1},
                           {lines * 82 / 100, lines * 90 / 100 - 1},
                           {lines * 92 / 100, lines - 1}};
  for (int i = 0; i < lines; ++i) {
    Record& r = records[static_cast<std::size_t>(i)];
    r.t = line_start(day, i);
    r.d = 2000;
    // Taking remainders of the raw generator output, not a library distribution, keeps the text
    // the same across standard libraries. This gives 10 to 17 words.
    const int words = 10 + static_cast<int>(rng() % 8);
    for (int w = 0; w < words; ++w) {
      if (w) r.text.push_back(' ');
      r.text += kWords[rng() % kWords.size()];
    }
    if (i == 0) r.lang = "en";
  }
  for (int s = 0; s < 3; ++s) {
    Record& first = records[static_cast<std::size_t>(spans[s][0])];
    const std::string id = store::span_id(first.t);
    first.span_start = SpanStart{id, std::format("{} meeting {}", format_day(day), s + 1),
                                 s == 1 ? "notes about the budget" : "", first.t, SpanSource::User, std::nullopt};
    records[static_cast<std::size_t>(spans[s][1])].span_end = id;
  }
  return records;
}

}  // namespace

store::Day first_day() { return store::Day{year{2019} / 1 / 1}; }

std::string long_span_id(store::Day day) { return store::span_id(line_start(day, 0)); }

fs::path seeded_folder(FolderShape shape) {
  const char* data = std::getenv("NIMBREL_BENCH_DATA");
  const fs::path dir = fs::path(data && *data ? data : BENCH_DATA) / std::format("days-{}x{}", shape.days, shape.lines);
  // The marker records only completion, so a folder made before a change to make_day is still
  // reused until it is deleted.
  const fs::path done = dir / ".complete";
  if (fs::exists(done)) return dir;
  std::println("(generating {} days of {} lines in {})", shape.days, shape.lines, dir.string());
  const auto t0 = steady_clock::now();
  fs::create_directories(dir);
  std::mt19937_64 rng(17);
  for (int i = 0; i < shape.days; ++i) {
    const store::Day day{sys_days{first_day()} + days{i}};
    auto written = store::write_records_atomic(store::day_path(dir, day), make_day(day, shape.lines, rng));
    if (!written) throw std::runtime_error(written.error().describe());
  }
  // Written last: after an interrupted or failed run it is absent, and the next run writes every
  // day again from the same seed.
  std::ofstream(done) << "seed 17\n";
  std::println("(generated in {:.1f} s)", duration<double>(steady_clock::now() - t0).count());
  return dir;
}

double resident_mib() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  // Both fields count pages, hence the page size below; a failed open or parse yields 0.
  long pages = 0, resident = 0;
  if (f) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

}  // namespace nimbrel::bench
