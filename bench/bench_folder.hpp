#pragma once
// Seeded folders of day files for the benchmarks: made once under the build folder
// (build/bench-data, or the folder NIMBREL_BENCH_DATA names) and reused by every later run. Each day holds `lines` lines from 08:00 local
// time, 2.5 s apart, and three closed spans: the first 80 % of the lines (4,000 of 5,000), a
// stretch of 8 % and the last 8 %.
//
// Benches (`bench/`; the seeded folders of `bench_folder` are made once in build/bench-data):
// `store_bench` (listing and no-match search of 1,000 days of 5,000 lines against grep with its
// output kept, one thread and all cores; the paging walk over 100, 1,000 and 3,000 days),
// `mcp_bench` (read_span of a 4,000-line span and paging, 1 and 8 client processes, resident memory
// before, during and 10 s after), `append_bench` (append latency while 0, 1 and 8 threads search,
// read spans and page), `minimap_bench` (`load_minimap` after each line appended to a 20,000-line
// day, at one line every 2 s and 5 lines a second). The shell scripts `bench/second_start.sh` (a
// second start beside a C++ hello-world) and `bench/start_catalog.sh` (start to the first
// list_spans answer and to the day drawn in the real web view, with the real agent probes and with
// a stub login shell; probe `tests/data/page_probe/start_times.js`) and `bench/webkit_page.sh` (a
// long day from gotoDate to drawn and the agent stream's frames, with every block laid out and as
// now, in the real web view; probe `webkit_costs.js`, events through the test bridge's
// `test_emit_events`) run the program in a session of their own (`bench/session.sh`).
#include <filesystem>
#include <string>

#include "store/day_file.hpp"
#include "store/store.hpp"

namespace nimbrel::bench {

struct FolderShape {
  int days = 1000;
  int lines = 5000;  // per day
};

// The first day of every generated folder.
store::Day first_day();
// The folder of that shape, generated (with a fixed seed) when it is not complete yet.
std::filesystem::path seeded_folder(FolderShape shape);
// The id of a day's long span (its first).
std::string long_span_id(store::Day day);
// Resident memory of this process in MiB (from /proc/self/statm).
double resident_mib();

}  // namespace nimbrel::bench
