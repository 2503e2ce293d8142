#pragma once
// A seeded test of many schedules runs as shards, each a test of its own over a range of seeds
// (`TEST_P` over `Seeds`, instantiated with `seed_shards`): whole, such a test takes minutes under
// the sanitizers on a busy machine, past CTest's limit for a test; shards run side by side and a
// failure names its seeds.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nimbrel::test {

/** The seeds first to last, both included. */
struct Seeds {
  unsigned first;
  unsigned last;
};

inline void PrintTo(const Seeds& s, std::ostream* out) { *out << "seeds " << s.first << " to " << s.last; }

/** The seeds first to last in shards of `per` (the last one shorter where they do not divide). */
inline std::vector<Seeds> seed_shards(unsigned first, unsigned last, unsigned per) {
  std::vector<Seeds> shards;
  for (unsigned from = first; from <= last; from += per) shards.push_back({from, std::min(last, from + per - 1)});
  return shards;
}

/** A shard's name in the test's: "Seeds1To50". */
inline std::string seeds_name(const ::testing::TestParamInfo<Seeds>& info) {
  return "Seeds" + std::to_string(info.param.first) + "To" + std::to_string(info.param.last);
}

}  // namespace nimbrel::test
