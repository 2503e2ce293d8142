// The advisory file lock: two opens conflict, a waiting taker gets it when the holder lets go,
// only a regular file is locked, and neither a child program nor the holder's own `exec` keeps
// it.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/file_lock.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using nimbrel::FileLock;
using nimbrel::lock_file;
using nimbrel::LockWait;
using nimbrel::testing::TempDir;

// The variable that turns the test below into the program that looks at the lock after an exec.
constexpr const char* kAfterExec = "NIMBREL_TEST_LOCK_AFTER_EXEC";

// Whether the lock at `path` can be taken now (and lets it go again).
bool free_now(const fs::path& path) {
  auto lock = lock_file(path, LockWait::no);
  return lock && *lock;
}

// Whether another open of the folder finds its lock held.
bool folder_held_elsewhere(const fs::path& dir) {
  auto lock = nimbrel::lock_folder(dir);
  return lock && !*lock;
}

int exit_status(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FileLock, OneHolderAtATimeAndAWaiterGetsItWhenLetGo) {
  TempDir tmp;
  const auto path = tmp.path() / "x.lock";
  auto first = lock_file(path, LockWait::no);
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(first->value().write("pid=1\n"));
  // Another open of the same file, in this very process: held.
  auto second = lock_file(path, LockWait::no);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(nimbrel::testing::read_file(path), "pid=1\n");

  auto waiter = std::async(std::launch::async, [&] { return lock_file(path, LockWait::until_free); });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  first->value().release();
  auto taken = waiter.get();
  ASSERT_TRUE(taken && *taken);
  // A shorter note replaces a longer one whole.
  ASSERT_TRUE(taken->value().write("a\n"));
  EXPECT_EQ(nimbrel::testing::read_file(path), "a\n");
  taken->value().release();
  EXPECT_TRUE(free_now(path)) << "the file stays and locks again";
}

TEST(FileLock, OnlyARegularFileIsLocked) {
  TempDir tmp;
  nimbrel::testing::make_fifo(tmp.path() / "fifo");
  fs::create_directory(tmp.path() / "folder");
  fs::create_symlink(tmp.path() / "elsewhere", tmp.path() / "link");
  struct Case {
    const char* name;
    std::string error;
  } cases[] = {{"fifo", "not a regular file"}, {"folder", "Is a directory"}, {"link", "Too many levels of symbolic links"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = lock_file(tmp.path() / c.name, LockWait::no);
    ASSERT_FALSE(lock);
    EXPECT_NE(lock.error().message().find(c.error), std::string::npos) << lock.error().message();
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere")) << "the link is not followed";
}

// A folder is locked as the folder its name leads to: by its path, through a link, a link to
// that link or a linked parent it is one lock, which no other name takes meanwhile. What the name
// leads to must be a folder.
TEST(FolderLock, OneFolderIsOneLockWhateverNameReachesIt) {
  TempDir tmp;
  const auto folder = tmp.path() / "disk" / "folder";
  fs::create_directories(folder);
  fs::create_directory_symlink(folder, tmp.path() / "link");
  fs::create_symlink(tmp.path() / "link", tmp.path() / "link-to-link");
  fs::create_directory_symlink(tmp.path() / "disk", tmp.path() / "disk-link");
  fs::create_directory_symlink("disk/folder", tmp.path() / "relative-link");
  const fs::path names[] = {folder, tmp.path() / "link", tmp.path() / "link-to-link", tmp.path() / "disk-link" / "folder",
                            tmp.path() / "relative-link"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto held = nimbrel::lock_folder(name);
    ASSERT_TRUE(held) << held.error().describe();
    ASSERT_TRUE(*held);
    for (const auto& other : names) {
      auto again = nimbrel::lock_folder(other);
      ASSERT_TRUE(again) << again.error().describe();
      EXPECT_FALSE(*again) << other;
    }
  }

  nimbrel::testing::write_file(tmp.path() / "file", "x");
  fs::create_symlink(tmp.path() / "file", tmp.path() / "link-to-file");
  fs::create_symlink(tmp.path() / "nothing", tmp.path() / "dangling");
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {{"file", "Not a directory (os error 20)"},
               {"link-to-file", "Not a directory (os error 20)"},
               {"dangling", "No such file or directory (os error 2)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lock = nimbrel::lock_folder(tmp.path() / c.name);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().describe(), c.error);
  }
}

// Over generated layouts of folders, files and links (to any entry, to nothing, in chains and
// loops), as std::filesystem sees them: a name is locked exactly when it leads to a folder, and
// then as that folder, which its own path finds held; a folder that is no link is locked as it
// always was.
TEST(FolderLock, ANameLocksTheFolderItLeadsToInGeneratedLayouts) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  for (int layout = 0; layout < 30; ++layout) {
    TempDir tmp;
    constexpr int kEntries = 10;
    const auto entry = [&](int i) { return tmp.path() / ("e" + std::to_string(i)); };
    for (int i = 0; i < kEntries; ++i) {
      switch (random() % 3) {
        case 0: fs::create_directory(entry(i)); break;
        case 1: nimbrel::testing::write_file(entry(i), "x"); break;
        default: fs::create_symlink(entry(static_cast<int>(random() % (kEntries + 2))), entry(i));
      }
    }
    for (int i = 0; i < kEntries; ++i) {
      SCOPED_TRACE(entry(i));
      std::error_code ec;
      const bool folder = fs::is_directory(fs::status(entry(i), ec));
      auto lock = nimbrel::lock_folder(entry(i));
      if (!folder) {
        EXPECT_FALSE(lock);
        continue;
      }
      ASSERT_TRUE(lock) << lock.error().describe();
      ASSERT_TRUE(*lock);
      EXPECT_TRUE(folder_held_elsewhere(fs::canonical(entry(i))));
    }
  }
}

// Whether a lock is on the folder a name leads to: any name of that folder (a link, a link to
// it, a relative link, a path through a linked parent), and no other folder, file or missing
// entry; a lock let go is on none.
TEST(FolderLock, ALockKnowsItsFolderByAnyName) {
  TempDir tmp;
  const auto folder = tmp.path() / "disk" / "folder";
  fs::create_directories(folder);
  fs::create_directories(tmp.path() / "other");
  nimbrel::testing::write_file(tmp.path() / "file", "x");
  fs::create_directory_symlink(folder, tmp.path() / "link");
  fs::create_symlink(tmp.path() / "link", tmp.path() / "link-to-link");
  fs::create_directory_symlink("disk/folder", tmp.path() / "relative-link");
  fs::create_directory_symlink(tmp.path() / "disk", tmp.path() / "disk-link");
  fs::create_symlink(tmp.path() / "nothing", tmp.path() / "dangling");
  auto held = nimbrel::lock_folder(folder);
  ASSERT_TRUE(held && *held);
  struct Case {
    fs::path name;
    bool same;
  } cases[] = {{folder, true},
               {tmp.path() / "link", true},
               {tmp.path() / "link-to-link", true},
               {tmp.path() / "relative-link", true},
               {tmp.path() / "disk-link" / "folder", true},
               {tmp.path() / "disk", false},
               {tmp.path() / "other", false},
               {tmp.path() / "file", false},
               {tmp.path() / "dangling", false},
               {tmp.path() / "missing", false}};
  for (const auto& c : cases) EXPECT_EQ((*held)->locks_folder(c.name), c.same) << c.name;
  (*held)->release();
  EXPECT_FALSE((*held)->locks_folder(folder));
}

// A folder locked for two purposes (the data folder that is the transcripts folder too) is one
// lock shared: the second taking, by any name, gets a share of the first, another open of the
// folder still finds it held, and it stays held until every share has gone. Another folder is
// locked as usual.
TEST(FolderLock, ALockAlreadyHeldHereIsShared) {
  TempDir tmp;
  const auto folder = tmp.path() / "folder";
  fs::create_directories(folder);
  fs::create_directories(tmp.path() / "other");
  fs::create_directory_symlink(folder, tmp.path() / "link");
  auto ours = nimbrel::lock_folder(folder);
  ASSERT_TRUE(ours && *ours);
  FileLock& first = **ours;

  for (const auto& name : {folder, tmp.path() / "link"}) {
    SCOPED_TRACE(name);
    auto shared = nimbrel::lock_folder(name, &first);
    ASSERT_TRUE(shared) << shared.error().describe();
    ASSERT_TRUE(*shared && (*shared)->held());
    EXPECT_TRUE(folder_held_elsewhere(folder));
  }

  auto other = nimbrel::lock_folder(tmp.path() / "other", &first);
  ASSERT_TRUE(other && *other);
  EXPECT_TRUE(folder_held_elsewhere(tmp.path() / "other")) << "its own lock, held";

  auto shared = nimbrel::lock_folder(tmp.path() / "link", &first);
  ASSERT_TRUE(shared && *shared);
  first.release();
  EXPECT_TRUE(folder_held_elsewhere(folder)) << "the share keeps it held";
  (*shared)->release();
  auto free_again = nimbrel::lock_folder(folder);
  ASSERT_TRUE(free_again && *free_again);
  // A lock not held (a file system that keeps none) is nothing to share.
  const FileLock none;
  (*free_again)->release();
  auto own = nimbrel::lock_folder(folder, &none);
  ASSERT_TRUE(own && *own);
  EXPECT_TRUE(folder_held_elsewhere(folder));
}

// The restart replaces the program's image with `exec`; any program it starts does so too. The
// lock's descriptor is not kept through either: after the holder has let go (or become another
// image), the lock is free although the child still runs (or the new image has taken it itself).
TEST(FileLock, NeitherAChildProgramNorTheHoldersOwnExecKeepsIt) {
  TempDir tmp;
  const auto path = tmp.path() / "x.lock";
  {
    SCOPED_TRACE("a child program");
    auto lock = lock_file(path, LockWait::no);
    ASSERT_TRUE(lock && *lock);
    // A pipe closed by the child's exec tells when it runs the other program.
    int execed[2];
    ASSERT_EQ(pipe2(execed, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
      execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(child, 0);
    close(execed[1]);
    char byte = 0;
    while (read(execed[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(execed[0]);
    lock->value().release();
    EXPECT_TRUE(free_now(path)) << "the child kept the lock";
    kill(child, SIGKILL);
    exit_status(child);
  }
  {
    SCOPED_TRACE("the holder's own exec");
    const pid_t child = fork();
    if (child == 0) {
      // Holds the lock (the descriptor open) through the exec into this test's program, which
      // must find it free.
      auto lock = lock_file(path, LockWait::no);
      if (!lock || !*lock) _exit(3);
      setenv(kAfterExec, path.c_str(), 1);
      const std::string self = fs::read_symlink("/proc/self/exe").string();
      execl(self.c_str(), self.c_str(), "--gtest_filter=FileLockAfterExec.*", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(exit_status(child), 0) << "the new image found the lock still held";
  }
}

// The program after the exec above: the lock is free for it.
TEST(FileLockAfterExec, FindsTheLockFree) {
  const char* path = std::getenv(kAfterExec);
  if (!path) GTEST_SKIP() << "run by the test above only";
  EXPECT_TRUE(free_now(path));
}

}  // namespace
