#pragma once
// Shared helpers of the store tests: a fresh folder per test and the time zone set per test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/local_time.hpp"
#include "store/day_file.hpp"
#include "store/store.hpp"
#include "tests/support/temp_env.hpp"

namespace store_test {

namespace fs = std::filesystem;

using nimbrel::testing::read_file;
using nimbrel::testing::write_file;

// Sets TZ for the life of the object.
struct ScopedTz : nimbrel::testing::ScopedEnv {
  explicit ScopedTz(const char* tz) : ScopedEnv("TZ", std::string(tz)) {}
};

// An instant from RFC 3339 text, in the machine's zone (as callers hand them to the store).
inline nimbrel::LocalTime lt(std::string_view text) {
  auto t = nimbrel::parse_rfc3339(text);
  if (!t) throw std::runtime_error("bad time in test: " + std::string(text));
  return t->in_local_zone();
}

inline std::chrono::year_month_day day(std::string_view key) { return nimbrel::parse_day(key).value(); }

// A temporary transcripts folder with a store on it, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  nimbrel::testing::TempDir temp;
  fs::path root = temp.path();
  fs::path dir = root / "meetings";
  std::shared_ptr<nimbrel::Store> store = nimbrel::Store::create(dir);
};

}  // namespace store_test
