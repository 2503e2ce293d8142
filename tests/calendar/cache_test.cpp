// The calendar's disk cache: its file form, round trips, unreadable files and the keep window.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <thread>
#include <utility>

#include "calendar/cache.hpp"
#include "tests/support/calendar_fixture.hpp"

namespace {

using namespace calendar_test;
using cache::CachedDay;
using cache::DiskCache;
namespace fs = std::filesystem;

class CacheTest : public ::testing::Test {
 protected:
  ScopedTz tz{"Europe/Prague"};
  nimbrel::testing::TempDir temp;
  fs::path folder = temp.path() / "data";
  DiskCache cache{folder};
  Date today = day("2025-03-10");

  CachedDay cached(std::string id, std::string_view start) {
    return CachedDay{lt("2025-03-10T08:00:00+01:00"), {meeting(std::move(id), start, start)}};
  }
};

TEST_F(CacheTest, MissingFileThenStoreCreatesFolderAndFile) {
  EXPECT_EQ(cache.load_day(today), std::nullopt);
  ASSERT_TRUE(cache.store_day(today, cached("a", "2025-03-10T10:00:00Z"), today));
  EXPECT_EQ(cache.load_day(today), cached("a", "2025-03-10T10:00:00Z"));
  EXPECT_EQ(cache.load_file().size(), 1u);
}

TEST_F(CacheTest, TheFileIsTheUsersAlone) {
  ASSERT_TRUE(cache.store_day(today, cached("a", "2025-03-10T10:00:00Z"), today));
  EXPECT_EQ(nimbrel::testing::file_mode(folder / "calendar-cache.json"), 0600u);
  EXPECT_EQ(nimbrel::testing::file_mode(folder), 0700u);
}

TEST_F(CacheTest, FileFormIsIndentedAscendingWithoutFinalNewline) {
  ASSERT_TRUE(cache.store_day(day("2025-03-11"), CachedDay{lt("2025-03-10T08:00:00Z"), {}}, today));
  ASSERT_TRUE(cache.store_day(today, cached("a", "2025-03-10T10:00:00+01:00"), today));
  EXPECT_EQ(nimbrel::testing::read_file(cache.path()), R"({
  "days": {
    "2025-03-10": {
      "fetched_at": "2025-03-10T08:00:00+01:00",
      "events": [
        {
          "provider": "google",
          "id": "a",
          "title": "Sync",
          "start": "2025-03-10T10:00:00+01:00",
          "end": "2025-03-10T10:00:00+01:00",
          "all_day": false,
          "declined": false,
          "cancelled": false,
          "evidence": "meeting"
        }
      ]
    },
    "2025-03-11": {
      "fetched_at": "2025-03-10T09:00:00+01:00",
      "events": []
    }
  }
})");
  EXPECT_FALSE(fs::exists(folder / "calendar-cache.json.tmp"));
}

// The writer never throws: a text that is not UTF-8 (a Latin-1 title, a byte in an id) is written
// with U+FFFD for each broken sequence, and the file reads back.
TEST_F(CacheTest, TextsThatAreNotUtf8AreWrittenWithReplacementCharacters) {
  auto day_of = cached("m\xff", "2025-03-10T10:00:00Z");
  day_of.events[0].title = "Caf\xe9 meeting";
  ASSERT_TRUE(cache.store_day(today, day_of, today));
  const auto back = cache.load_day(today);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->events.size(), 1u);
  EXPECT_EQ(back->events[0].id, "m\uFFFD");
  EXPECT_EQ(back->events[0].title, "Caf\uFFFD meeting");
}

TEST_F(CacheTest, UnreadableFilesReadAsNoDaysAndAreReplaced) {
  const std::string good_day =
      R"({"fetched_at":"2025-03-10T08:00:00Z","events":[]})";
  const std::string unreadable[] = {
      "not json",
      R"({"days":{"2025-03-10":)" + good_day + R"(}} x)",
      R"({"days":{}, "days":{}})",
      R"({"days":{"2025-3-10":)" + good_day + "}}",
      R"({"days":{"2025-03-10":{"events":[]}}})",
      R"({"days":{"2025-03-10":{"fetched_at":"2025-03-10T08:00:00Z","events":[{"provider":"google"}]}}})",
      "{\"days\":{\"2025-03-10\":{\"fetched_at\":\"2025-03-10T08:00:00Z\",\"events\":[]}},\"x\":\"\xff\"}",
  };
  fs::create_directories(folder);
  for (const auto& text : unreadable) {
    nimbrel::testing::write_file(cache.path(), text);
    EXPECT_EQ(cache.load_day(today), std::nullopt) << text;
    ASSERT_TRUE(cache.store_day(day("2025-03-09"), cached("b", "2025-03-09T10:00:00Z"), today));
    EXPECT_EQ(cache.load_file().size(), 1u) << text;
  }
  for (const char* empty : {"{}", R"({"other":1})", "  {\"days\":{}}  \n"}) {
    nimbrel::testing::write_file(cache.path(), empty);
    EXPECT_TRUE(cache.load_file().empty());
  }
  nimbrel::testing::write_file(cache.path(), R"({"x":[1],"days":{"2025-03-10":)" + good_day + "}}");
  EXPECT_EQ(cache.load_day(today)->events.size(), 0u);
}

// A FIFO or a link to a device in the cache file's place reads at once as no days (no wait for
// a writer, no read without end), and the next store puts a regular file there.
TEST_F(CacheTest, WhatIsNoRegularFileReadsAsNoDaysAndIsReplaced) {
  const std::pair<const char*, std::function<void(const fs::path&)>> kinds[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  fs::create_directories(folder);
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    fs::remove(cache.path());
    make(cache.path());
    EXPECT_EQ(cache.load_day(today), std::nullopt);
    EXPECT_TRUE(cache.load_file().empty());
    ASSERT_TRUE(cache.store_day(today, cached("a", "2025-03-10T10:00:00Z"), today));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(cache.path())));
    EXPECT_EQ(cache.load_day(today), cached("a", "2025-03-10T10:00:00Z"));
  }
}

TEST_F(CacheTest, KeepWindowOfSevenDaysEitherWay) {
  auto plus = [&](int d) { return Date{std::chrono::sys_days{today} + std::chrono::days{d}}; };
  ASSERT_TRUE(cache.store_day(plus(8), cached("far", "2025-03-18T10:00:00Z"), today));
  EXPECT_FALSE(fs::exists(cache.path()));
  ASSERT_TRUE(cache.store_day(plus(7), cached("a", "2025-03-17T10:00:00Z"), today));
  ASSERT_TRUE(cache.store_day(plus(-7), cached("b", "2025-03-03T10:00:00Z"), today));
  EXPECT_EQ(cache.load_file().size(), 2u);
  // A day later the oldest day falls out with the next write.
  ASSERT_TRUE(cache.store_day(plus(1), cached("c", "2025-03-11T10:00:00Z"), plus(1)));
  auto days = cache.load_file();
  EXPECT_EQ(days.size(), 2u);
  EXPECT_FALSE(days.contains(plus(-7)));
  // Storing a day again replaces it whole.
  ASSERT_TRUE(cache.store_day(plus(1), CachedDay{lt("2025-03-11T09:00:00Z"), {}}, plus(1)));
  EXPECT_TRUE(cache.load_day(plus(1))->events.empty());
  EXPECT_EQ(cache.load_day(plus(7))->events.size(), 1u);
}

TEST_F(CacheTest, ConcurrentStoresOfDifferentDaysAllLand) {
  std::vector<std::jthread> threads;
  for (int d = -3; d <= 3; ++d)
    threads.emplace_back([&, d] {
      auto date = Date{std::chrono::sys_days{today} + std::chrono::days{d}};
      for (int i = 0; i < 5; ++i) ASSERT_TRUE(cache.store_day(date, cached("e", "2025-03-10T10:00:00Z"), today));
    });
  threads.clear();
  EXPECT_EQ(cache.load_file().size(), 7u);
}

TEST_F(CacheTest, AWriteThatCannotRenameLeavesNothingBehind) {
  fs::create_directories(cache.path());  // a folder where the file should be
  auto stored = cache.store_day(today, cached("a", "2025-03-10T10:00:00Z"), today);
  EXPECT_FALSE(stored);
  EXPECT_FALSE(fs::exists(folder / "calendar-cache.json.tmp"));
}

}  // namespace
