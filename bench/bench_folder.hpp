#pragma once
// Seeded folders of day files for the benchmarks: made once under the build folder
// (build/bench-data, or the folder NIMBREL_BENCH_DATA names) and reused by every later run. Each day holds `lines` lines from 08:00 local
// time, 2.5 s apart, and three closed spans: the first 80 % of the lines (4,000 of 5,000), a
// stretch of 8 % and the last 8 %.
#include <filesystem>
#include <string>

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
