// minimap_bench: what the page's minimap costs at the live edge of a busy day. The page asks
// for the day's 240 minimap counts after every line that arrives; this appends lines to the end
// of a day of 20,000 lines (a copy of the seeded one in build/bench-data) at one line every 2 s
// and at 5 lines a second, and after each append times `load_minimap` as the command runs it.
// Prints p50, p95 and max per call for each rate, with the cost of reading the day beside them.
//
//   minimap_bench [seconds-per-rate]   (default 20)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "bench_folder.hpp"
#include "commands/transcript.hpp"
#include "store/store.hpp"

using namespace nimbrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr int kLines = 20000;

double ms_since(Clock::time_point t0) { return duration<double, std::milli>(Clock::now() - t0).count(); }

struct Figures {
  double p50, p95, max;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()))]; };
  return {at(0.5), at(0.95), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(2.0, std::atof(argv[1])) : 20.0;
  const store::Day day = bench::first_day();
  const fs::path seeded = bench::seeded_folder({1, kLines});
  const fs::path dir = fs::temp_directory_path() / ("nimbrel-minimap-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::copy_file(store::day_path(seeded, day), store::day_path(dir, day));
  auto transcripts = Store::create(dir);
  const std::string date = format_day(day);
  // The first appended line starts just after the day's last (08:00 + 2.5 s per line).
  LocalTime next = LocalTime::from_local(local_days{day} + hours(8)).plus_ms(std::uint64_t{kLines} * 2500);

  std::vector<double> reads;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Clock::now();
    (void)transcripts->load_day(day);
    reads.push_back(ms_since(t0));
  }
  const Figures read = figures(reads);
  std::printf("load_minimap at the live edge of a %d-line day (%s), %.0f s per rate\n", kLines, date.c_str(), seconds);
  std::printf("reference, reading the whole day (load_transcript's store call): p50 %.2f ms  p95 %.2f ms\n", read.p50,
              read.p95);

  for (double per_second : {0.5, 5.0}) {
    const auto every = duration_cast<Clock::duration>(duration<double>(1.0 / per_second));
    std::vector<double> calls;
    auto due = Clock::now();
    const auto end = due + duration_cast<Clock::duration>(duration<double>(seconds));
    while (due < end) {
      std::this_thread::sleep_until(due);
      due += every;
      if (auto line = transcripts->append(next, 1500, "a line of speech that the recogniser produced just now", std::nullopt);
          !line) {
        std::fprintf(stderr, "append: %s\n", line.error().describe().c_str());
        return 1;
      }
      next = next.plus_ms(2500);
      auto t0 = Clock::now();
      auto counts = commands::transcript::load_minimap(*transcripts, date, 240);
      calls.push_back(ms_since(t0));
      if (!counts) {
        std::fprintf(stderr, "load_minimap: %s\n", counts.error().describe().c_str());
        return 1;
      }
    }
    const Figures f = figures(calls);
    std::printf("%4.1f lines/s: %3zu calls  p50 %.2f ms  p95 %.2f ms  max %.2f ms per load_minimap\n", per_second,
                calls.size(), f.p50, f.p95, f.max);
  }
  fs::remove_all(dir);
  return 0;
}
