#pragma once
// Shared helpers of the store tests: a fresh folder per test and the time zone set per test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "local_time.hpp"
#include "store.hpp"

namespace store_test {

namespace fs = std::filesystem;

// Sets TZ for the life of the object.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
  }
  ~ScopedTz() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
  }

 private:
  std::optional<std::string> old_;
};

inline fs::path fresh_dir() {
  std::string tmpl = (fs::temp_directory_path() / "nimbrel-store-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp");
  return fs::path(made);
}

// An instant from RFC 3339 text, in the machine's zone (as callers hand them to the store).
inline nimbrel::LocalTime lt(std::string_view text) {
  auto t = nimbrel::parse_rfc3339(text);
  if (!t) throw std::runtime_error("bad time in test: " + std::string(text));
  return t->in_local_zone();
}

inline std::chrono::year_month_day day(std::string_view key) { return nimbrel::parse_day(key).value(); }

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, std::string_view data) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

// A temporary transcripts folder with a store on it, removed afterwards.
class StoreTest : public ::testing::Test {
 protected:
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root = fresh_dir();
  fs::path dir = root / "meetings";
  std::shared_ptr<nimbrel::Store> store = nimbrel::Store::create(dir);
};

}  // namespace store_test
