// The data folder's lock: the first taker holds it and leaves a note on itself; a second one
// finds it held and reads who holds it; the line such a start ends with.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <string>

#include "app/data_folder_lock.hpp"
#include "tests/support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using nimbrel::LockHolder;

TEST(DataFolderLock, TheSecondTakerFindsItHeldAndWhoHoldsIt) {
  nimbrel::testing::TempDir tmp;
  const auto dir = tmp.path();
  auto first = nimbrel::take_data_folder_lock(dir, {.pid = 4242, .headless = true});
  ASSERT_TRUE(first) << first.error().describe();
  ASSERT_TRUE(first->lock);
  EXPECT_EQ(nimbrel::testing::read_file(dir / "instance.lock"), "pid=4242\nheadless=1\n");

  auto second = nimbrel::take_data_folder_lock(dir, {.pid = 7, .headless = false});
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->lock);
  EXPECT_EQ(second->holder.pid, 4242);
  EXPECT_TRUE(second->holder.headless);
  EXPECT_EQ(nimbrel::already_running_line(dir, second->holder),
            "nimbrel: Nimbrel already runs with the data folder " + dir.string() +
                " (process 4242, headless); this start ends and leaves it running");

  // Once the first has ended, the next start takes it and its own note replaces the old one.
  first->lock.reset();
  auto third = nimbrel::take_data_folder_lock(dir, {.pid = 7, .headless = false});
  ASSERT_TRUE(third && third->lock);
  EXPECT_EQ(nimbrel::testing::read_file(dir / "instance.lock"), "pid=7\nheadless=0\n");

  // A folder where the lock file should be: the operating system's error.
  nimbrel::testing::TempDir other;
  fs::create_directory(other.path() / "instance.lock");
  auto blocked = nimbrel::take_data_folder_lock(other.path(), LockHolder::self());
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().describe(), (other.path() / "instance.lock").string() + ": Is a directory (os error 21)");
}

// Two programs and a data folder each may or may not write (the lock file's open failing as it
// does in a folder of another user's, EACCES), or an earlier build that takes the lock file
// only: one holds, the other finds it held, and it names the holder only from a note written
// by the holder of the lock file.
TEST(DataFolderLock, OneHolderWhateverTheFolderAllows) {
  const auto cannot_write = [](const fs::path&) -> nimbrel::Result<std::optional<nimbrel::FileLock>> {
    return nimbrel::fail(nimbrel::Error::io(EACCES));
  };
  const nimbrel::DataFolderLockSettings writes, read_only{.lock_file = cannot_write};
  struct Case {
    const char* name;
    bool first_is_earlier_build;
    const nimbrel::DataFolderLockSettings* first;
    const nimbrel::DataFolderLockSettings* second;
    std::optional<long> named;
  } cases[] = {
      {"neither can write", false, &read_only, &read_only, std::nullopt},
      {"only the first can write", false, &writes, &read_only, 4242},
      {"only the second can write", false, &read_only, &writes, std::nullopt},
      {"both can write", false, &writes, &writes, 4242},
      {"the first is an earlier build", true, &writes, &writes, 4242},
      {"the first is an earlier build, the second cannot write", true, &writes, &read_only, 4242},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::testing::TempDir tmp;
    const auto dir = tmp.path();
    // An earlier holder's note, stale: never to be named.
    nimbrel::testing::write_file(dir / "instance.lock", "pid=999\nheadless=0\n");
    std::optional<nimbrel::FileLock> earlier;
    std::optional<nimbrel::DataFolderLock> first;
    if (c.first_is_earlier_build) {
      auto taken = nimbrel::lock_file(dir / "instance.lock", nimbrel::LockWait::no);
      ASSERT_TRUE(taken && *taken);
      earlier = std::move(**taken);
      ASSERT_TRUE(earlier->write("pid=4242\nheadless=0\n"));
    } else {
      auto taken = nimbrel::take_data_folder_lock(dir, {.pid = 4242, .headless = false}, *c.first);
      ASSERT_TRUE(taken) << taken.error().describe();
      ASSERT_TRUE(taken->lock);
      first = std::move(*taken);
    }
    auto second = nimbrel::take_data_folder_lock(dir, {.pid = 7, .headless = false}, *c.second);
    ASSERT_TRUE(second) << second.error().describe();
    EXPECT_FALSE(second->lock);
    EXPECT_EQ(second->holder.pid, c.named);
  }
}

TEST(DataFolderLock, OneHolderPerTranscriptsFolder) {
  nimbrel::testing::TempDir tmp;
  auto first = nimbrel::take_transcripts_folder_lock(tmp.path());
  ASSERT_TRUE(first && *first && (*first)->held());
  auto second = nimbrel::take_transcripts_folder_lock(tmp.path());
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  first->reset();
  auto third = nimbrel::take_transcripts_folder_lock(tmp.path());
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(nimbrel::already_running_line("/t", {}, nimbrel::LockedFolder::transcripts),
            "nimbrel: Nimbrel already runs with the transcripts folder /t (process unknown); this start ends and leaves "
            "it running");
}

// The data folder as the transcripts folder, by its path or through a link: the data folder's
// lock serves both, and another program is kept out of either.
TEST(DataFolderLock, TheDataFolderAsTheTranscriptsFolderIsOneLock) {
  nimbrel::testing::TempDir tmp;
  const auto data = tmp.path() / "data";
  fs::create_directories(data);
  fs::create_directory_symlink(data, tmp.path() / "link");
  for (const auto& transcripts : {data, tmp.path() / "link"}) {
    SCOPED_TRACE(transcripts);
    auto first = nimbrel::take_data_folder_lock(data, {.pid = 4242, .headless = false});
    ASSERT_TRUE(first && first->lock) << (first ? "" : first.error().describe());
    auto both = nimbrel::take_transcripts_folder_lock(transcripts, &first->lock->folder);
    ASSERT_TRUE(both) << both.error().describe();
    ASSERT_TRUE(*both && (*both)->held());

    auto other_data = nimbrel::take_data_folder_lock(transcripts, {.pid = 7, .headless = false});
    ASSERT_TRUE(other_data);
    EXPECT_FALSE(other_data->lock);
    EXPECT_EQ(other_data->holder.pid, 4242);
    auto other_transcripts = nimbrel::take_transcripts_folder_lock(data);
    ASSERT_TRUE(other_transcripts);
    EXPECT_FALSE(*other_transcripts);
  }
}

TEST(DataFolderLock, NotesAreReadAsFarAsTheyMakeSense) {
  struct Case {
    const char* note;
    std::optional<long> pid;
    bool headless;
    const char* said;
  } cases[] = {
      {"pid=12\nheadless=0\n", 12, false, "(process 12)"},
      {"pid=12\nheadless=1", 12, true, "(process 12, headless)"},
      {"", std::nullopt, false, "(process unknown)"},
      {"pid=-3\nheadless=1\n", std::nullopt, true, "(process unknown, headless)"},
      {"pid=12x\nheadless=yes\n", std::nullopt, false, "(process unknown)"},
      {"pid=\nheadless=0\n", std::nullopt, false, "(process unknown)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const auto holder = LockHolder::from_note(c.note);
    EXPECT_EQ(holder.pid, c.pid);
    EXPECT_EQ(holder.headless, c.headless);
    EXPECT_NE(nimbrel::already_running_line("/d", holder).find(c.said), std::string::npos)
        << nimbrel::already_running_line("/d", holder);
  }
}

TEST(DataFolderLock, ThisProcessIsNamedByItsLauncherWhenOneStartedIt) {
  {
    nimbrel::testing::ScopedEnv launcher("NIMBREL_LAUNCHER_PID", "31337");
    nimbrel::testing::ScopedEnv headless("NIMBREL_HEADLESS", "1");
    const auto self = LockHolder::self();
    EXPECT_EQ(self.pid, 31337);
    EXPECT_TRUE(self.headless);
    EXPECT_EQ(LockHolder::from_note(self.note()).pid, 31337);
  }
  nimbrel::testing::ScopedEnv launcher("NIMBREL_LAUNCHER_PID", "not a number");
  nimbrel::testing::ScopedEnv headless("NIMBREL_HEADLESS", "0");
  const auto self = LockHolder::self();
  EXPECT_EQ(self.pid, static_cast<long>(getpid()));
  EXPECT_FALSE(self.headless);
}

}  // namespace
