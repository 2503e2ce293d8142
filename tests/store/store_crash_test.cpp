// A child process appending and rewriting lines is killed with SIGKILL at random moments; every
// earlier line must survive, only the line being written may be lost.
//
// `tests/store/store_crash_test.cpp` kills a writing child process with SIGKILL at random moments
// and checks that every acknowledged line survives; `bench/store_bench` prints the figures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <thread>

#include "tests/support/store_fixture.hpp"

using namespace store_test;
using nimbrel::LocalTime;
namespace store = nimbrel::store;

namespace {

// Lines are numbered by their text; a child starts after the last number it finds.
// Each line is acknowledged on `ack` once append returned: its number, or -(number + 1) once
// its rewrite returned.
[[noreturn]] void child(const fs::path& dir, long next, int ack) {
  auto s = nimbrel::Store::create(dir);
  LocalTime base = lt("2025-03-14T09:00:00Z");
  for (long n = next;; ++n) {
    LocalTime t{base.utc + std::chrono::milliseconds(n * 10), base.offset};
    std::string text = std::to_string(n) + " " + std::string(size_t(n % 97), 'x');
    if (!s->append(t, 10, text, n % 7 == 0 ? "de" : "en")) _exit(2);
    if (::write(ack, &n, sizeof n) != sizeof n) _exit(4);
    // Every fifth line is rewritten in place, which rewrites the whole day file.
    if (n % 5 == 0) {
      if (!s->update_line(t, text + " again", 20)) _exit(3);
      long done = -(n + 1);
      if (::write(ack, &done, sizeof done) != sizeof done) _exit(4);
    }
  }
}

long number_of(const std::string& text) { return std::stol(text.substr(0, text.find(' '))); }

}  // namespace

TEST_F(StoreTest, KilledWriterLosesAtMostTheLineBeingWritten) {
  ScopedTz tz("UTC");
  (void)lt("2025-03-14T09:00:00Z");  // load the zone database before forking, not in each child
  auto path = store::day_path(dir, day("2025-03-14"));
  std::mt19937 rng(std::random_device{}());
  long next = 0;
  long kept_before = 0;
  long written = 0;
  // At least 30 kills, more while the disk is too slow for the children to have written much.
  for (int round = 0; round < 30 || (written < 20 && round < 300); ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      child(dir, next, fds[1]);
    }
    close(fds[1]);
    long acked = -1, n;
    std::vector<long> rewritten;
    auto take = [&](long v) {
      if (v >= 0) acked = std::max(acked, v);
      else rewritten.push_back(-v - 1);
    };
    // Past the first 30 rounds, a slow disk has kept the children from writing enough: wait for
    // one acknowledged line before the kill so every extra round makes progress.
    if (round >= 30 && ::read(fds[0], &n, sizeof n) == sizeof n) take(n);
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution(1000, 60000)(rng)));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the child failed on its own: " << WEXITSTATUS(status);
    while (::read(fds[0], &n, sizeof n) == sizeof n) take(n);
    close(fds[0]);

    // At most one line per kill is unreadable: the one being written.
    std::string raw = read_file(path);
    int unreadable = 0;
    for (size_t pos = 0; pos < raw.size();) {
      size_t nl = raw.find('\n', pos);
      std::string_view one(raw.data() + pos, (nl == std::string::npos ? raw.size() : nl) - pos);
      if (!one.empty() && !store::parse_record(one)) ++unreadable;
      pos = nl == std::string::npos ? raw.size() : nl + 1;
    }
    ASSERT_LE(unreadable, round + 1);
    auto records = store::read_records(path);
    ASSERT_TRUE(records) << records.error().describe();
    // The numbers run without a gap: nothing earlier than the torn line went missing.
    for (size_t i = 0; i < records->size(); ++i)
      ASSERT_EQ(number_of(records->at(i).text), long(i)) << "round " << round;
    ASSERT_GE(long(records->size()), kept_before) << "a line that was already written is gone";
    ASSERT_GT(long(records->size()), acked) << "an acknowledged line is missing, round " << round;
    for (long r : rewritten) ASSERT_TRUE(records->at(size_t(r)).text.ends_with(" again")) << r;
    written += std::max(0L, acked + 1 - next);
    kept_before = long(records->size());
    next = kept_before;
  }
  // The store reads and appends normally afterwards.
  auto s = nimbrel::Store::create(dir);
  ASSERT_TRUE(s->append(lt("2025-03-14T12:00:00Z"), 1, std::to_string(next), std::nullopt));
  auto lines = s->load_day(day("2025-03-14"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(long(lines->size()), next + 1);
  EXPECT_GE(written, 20) << "the children wrote too little to tell";
}
