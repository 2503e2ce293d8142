// append_bench: the latency of Store::append (each line synced to the device) while 0, 1 and 8
// threads search for a word that matches nothing, read a 4,000-line span and page through the
// spans, without pause, on the seeded folder of 1,000 days of 5,000 lines (build/bench-data).
// The lines go to a day of their own after the folder's last, removed at the end. Prints p50,
// p99 and max of the appends, and how many the readers let through.
//
//   append_bench [seconds-per-run]   (default 8; one append every 20 ms)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "bench_folder.hpp"
#include "store/store.hpp"

using namespace nimbrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// One reader: a no-match search, a span read and a few pages, round and round until stopped.
void reader(Store& store, int seed, const std::atomic<bool>& stop, std::atomic<long>& ops) {
  std::mt19937 rng(static_cast<unsigned>(seed));
  std::optional<std::string> cursor;
  while (!stop) {
    switch (ops.fetch_add(1) % 3) {
      case 0:
        (void)store.search_spans("zqxjvwordthatmatchesnothing", std::nullopt, 20);
        break;
      case 1: {
        const store::Day day{sys_days{bench::first_day()} + days{rng() % 1000}};
        (void)store.get_span_detail(bench::long_span_id(day));
        break;
      }
      default:
        for (int p = 0; p < 5 && !stop; ++p) {
          auto page = store.search_spans(std::nullopt, cursor, 20);
          cursor = page ? page->next_cursor : std::nullopt;
        }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::max(1.0, std::atof(argv[1])) : 8.0;
  const fs::path dir = bench::seeded_folder({1000, 5000});
  const store::Day day{year{2031} / 6 / 1};
  const fs::path own = store::day_path(dir, day);
  const fs::path control = dir.parent_path() / "append-control.txt";
  static constexpr char kLine[] = "{\"ts\":\"09:00:00.000\",\"d\":1500,\"text\":\"a line of speech that the recogniser produced just now\"}\n";
  std::printf("appends every 20 ms for %.0f s a run, 1000 days of 5000 lines\n", seconds);

  for (int readers : {0, 1, 8}) {
    fs::remove(own);
    auto store = Store::create(dir);
    std::atomic<bool> stop{false};
    std::atomic<long> ops{0};
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r)
      threads.emplace_back(reader, std::ref(*store), r, std::cref(stop), std::ref(ops));

    std::vector<double> ms, raw;
    const auto end = Clock::now() + duration<double>(seconds);
    // The readers stop at the end even while an append waits for them.
    std::thread timer([&] {
      std::this_thread::sleep_until(end);
      stop = true;
    });
    LocalTime t = LocalTime::from_local(local_days{day} + hours(9));
    auto next = Clock::now();
    while (Clock::now() < end) {
      std::this_thread::sleep_until(next);
      next += milliseconds(20);
      const auto t0 = Clock::now();
      if (!store->append(t, 1500, "a line of speech that the recogniser produced just now", "en")) return 1;
      ms.push_back(duration<double, std::milli>(Clock::now() - t0).count());
      t = t.plus_ms(2000);
      // The same line written and synced with no store around it: what the device and the kernel
      // cost under the same readers.
      const auto r0 = Clock::now();
      const int fd = ::open(control.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0 || ::write(fd, kLine, sizeof kLine - 1) < 0 || ::fdatasync(fd) != 0) return 1;
      ::close(fd);
      raw.push_back(duration<double, std::milli>(Clock::now() - r0).count());
      if (next < Clock::now()) next = Clock::now();
    }
    timer.join();
    for (auto& th : threads) th.join();
    std::ranges::sort(ms);
    std::ranges::sort(raw);
    auto pct = [](const std::vector<double>& v, double p) {
      return v.empty() ? 0.0 : v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
    };
    std::printf("append with %d readers: %zu appends in %.0f s  p50=%.2f ms  p99=%.2f ms  max=%.2f ms  (%ld reader "
                "operations)\n",
                readers, ms.size(), seconds, pct(ms, 0.5), pct(ms, 0.99), ms.empty() ? 0.0 : ms.back(), ops.load());
    std::printf("  plain synced write beside it:  p50=%.2f ms  p99=%.2f ms  max=%.2f ms\n", pct(raw, 0.5),
                pct(raw, 0.99), raw.empty() ? 0.0 : raw.back());
    std::fflush(stdout);
  }
  fs::remove(own);
  fs::remove(control);
  return 0;
}
