// Switching the store to another folder and the storage commands of the settings page.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>

#include "app/config.hpp"
#include "commands/storage.hpp"
#include "core/file_lock.hpp"
#include "tests/support/folder_holder.hpp"
#include "tests/support/memory_disk.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_env.hpp"

using namespace store_test;
using nimbrel::Config;
using nimbrel::Result;
using nimbrel::StorageInfo;
namespace cmd = nimbrel::commands::storage;

namespace {

class RelocateTest : public StoreTest {
 protected:
  ScopedTz tz{"UTC"};
  void SetUp() override {
    ASSERT_TRUE(store->append(lt("2025-03-13T09:00:00Z"), 1000, "one", "en"));
    ASSERT_TRUE(store->append(lt("2025-03-14T09:00:00Z"), 1000, "two", "en"));
    ASSERT_TRUE(store->append(lt("2025-03-15T09:00:00Z"), 1000, "three", "en"));
  }
  std::vector<std::string> names(const fs::path& d) {
    std::vector<std::string> out;
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  const std::vector<std::string> days = {"2025-03-13.jsonl", "2025-03-14.jsonl", "2025-03-15.jsonl"};
  // Locks `data` (made, with a settings file in it) as the program's data folder and hands the
  // store a share of that lock and a lock of its own folder, as start-up does; `data_lock` is
  // the data folder's own.
  void hold_as_the_program(const fs::path& data, std::optional<nimbrel::FileLock>& data_lock) {
    fs::create_directories(data);
    write_file(data / "config.json", "{}");
    auto locked = nimbrel::lock_folder(data);
    ASSERT_TRUE(locked && *locked);
    data_lock = std::move(*locked);
    auto share = data_lock->share();
    ASSERT_TRUE(share);
    store->keep_data_folder_lock(std::move(*share));
    auto own = nimbrel::lock_folder(dir);
    ASSERT_TRUE(own && *own);
    store->keep_folder_lock(std::move(**own));
  }
};

}  // namespace

TEST_F(RelocateTest, StoreFollowsTheMove) {
  const fs::path target = root / "elsewhere" / "meetings";
  auto report = store->relocate(target);
  ASSERT_TRUE(report) << report.error().describe();
  EXPECT_EQ(report->moved, 3u);
  EXPECT_EQ(store->dir(), target);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(names(target), days);
  // Reads and appends use the new folder; the language cache still holds for moved days.
  auto l = store->append(lt("2025-03-15T10:00:00Z"), 1000, "four", "en");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->lang, std::nullopt);
  auto lines = store->load_day(day("2025-03-15"));
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 2u);
}

TEST_F(RelocateTest, FailedMoveKeepsTheOldFolder) {
  const fs::path target = root / "elsewhere";
  int calls = 0;
  auto report = store->relocate_with(target, [&](const fs::path& a, const fs::path& b) -> Result<void> {
    if (++calls == 2) return nimbrel::fail(nimbrel::Error::io(EIO));
    return nimbrel::storage::move_file(a, b);
  });
  ASSERT_FALSE(report);
  EXPECT_TRUE(report.error().message().starts_with("moving " + dir.string() + "/"));
  EXPECT_EQ(store->dir(), dir);
  EXPECT_EQ(names(dir), days);
  EXPECT_TRUE(names(target).empty());
}

// A move onto a disk too small for one of the day files (another file system: each file is
// copied): that file fails the move, the ones copied before it come back, the settings keep the
// old folder, and the page hears which file could not be moved while the log also says why.
TEST_F(RelocateTest, AMoveOntoAFullDiskKeepsEveryDayFileAndLogsWhy) {
  // A day larger than the disk; the other two fit, whichever order they are moved in.
  ASSERT_TRUE(store->append(lt("2025-03-15T10:00:00Z"), 1000, std::string(200 * 1024, 'x'), "en"));
  std::map<std::string, std::string> before;
  for (const auto& d : days) before[d] = read_file(dir / d);
  const fs::path disk = root / "disk", target = disk / "meetings", app_dir = root / "app";
  fs::create_directories(disk);
  nimbrel::test::MemoryDisk mounted(disk, "64k");
  if (!mounted.skipped().empty()) GTEST_SKIP() << mounted.skipped();

  Config config;
  nimbrel::testing::CapturedLog log("nimbrel::store", spdlog::level::err);
  auto r = cmd::move_storage_dir(*store, config, app_dir, target.string());
  ASSERT_FALSE(r) << "moved onto a disk too small for it";
  const fs::path large = dir / "2025-03-15.jsonl";
  EXPECT_EQ(r.error().message(), "moving " + large.string());
  EXPECT_NE(log.text().find("couldn't move " + large.string() + " to " + (target / large.filename()).string() +
                            ": No space left on device (os error 28)"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(store->dir(), dir);
  EXPECT_EQ(config.transcripts_dir, std::nullopt);
  EXPECT_FALSE(fs::exists(app_dir / "config.json"));
  EXPECT_FALSE(fs::exists(nimbrel::storage::intent_path(app_dir))) << "every file came back: the move is over";
  EXPECT_EQ(names(dir), days);
  for (const auto& d : days) EXPECT_EQ(read_file(dir / d), before[d]) << d;
  EXPECT_TRUE(fs::is_directory(target));
  EXPECT_TRUE(names(target).empty()) << "a copy or part of one stayed on the disk";
}

// Moves that fail for the system's reason, beside the full disk: the page hears what the move
// answers (the system's text where the new folder cannot be made or the move recorded, the
// record's name where it cannot be read, the day file that could not be moved, the earlier move
// that could not be undone), and the log holds, at error level, each line that says which file
// and why once, nothing more, and nothing of what the day files say. Every day file stays where it
// was, but for one gone before it moved and one whose move back failed too (left in the new
// folder), and the store keeps its folder.
TEST_F(RelocateTest, AMoveThatFailsLogsWhichFileAndWhyOnce) {
  using nimbrel::storage::MoveFileFn;
  using nimbrel::storage::move_file;
  const std::string said = "what was said in confidence";
  for (const auto& d : {"2025-03-13", "2025-03-14", "2025-03-15"})
    ASSERT_TRUE(store->append(lt(std::string(d) + "T10:00:00Z"), 1000, said, "en"));
  std::map<std::string, std::string> before;
  for (const auto& d : days) before[d] = read_file(dir / d);
  const fs::path disk = root / "disk", target = disk / "meetings", app = root / "app";
  const fs::path record = nimbrel::storage::intent_path(app);
  const auto in = [](const fs::path& folder, const std::string& name) { return (folder / name).string(); };

  // Another disk: every rename fails as it does across file systems, so each file is copied.
  const MoveFileFn by_copy = [](const fs::path& a, const fs::path& b) {
    return nimbrel::storage::move_file_with(a, b, [](const char*, const char*) {
      errno = EXDEV;
      return -1;
    });
  };
  // The names of the day files as the move took them on (not moves back), in order.
  std::vector<std::string> order;
  struct Case {
    const char* name;
    std::function<MoveFileFn()> set_up;  // makes what stands in the way; the move's file operation
    std::function<std::string()> answer;
    std::function<std::vector<std::string>()> logged;
    std::string gone = {};        // a day file no longer anywhere
    bool first_stranded = false;  // the first file moved is left in the new folder
  } cases[] = {
      {"a folder where a day file's copy is made on another disk",
       [&] {
         fs::create_directories(target / "2025-03-14.jsonl.tmp");
         return by_copy;
       },
       [&] { return "moving " + in(dir, "2025-03-14.jsonl"); },
       [&] {
         return std::vector<std::string>{"couldn't move " + in(dir, "2025-03-14.jsonl") + " to " +
                                         in(target, "2025-03-14.jsonl") + ": " + in(target, "2025-03-14.jsonl.tmp") +
                                         ": Is a directory (os error 21)"};
       }},
      {"a file where the new folder's parent is",
       [&] {
         write_file(disk, "a file\n");
         return MoveFileFn(move_file);
       },
       [] { return std::string("Not a directory (os error 20)"); },
       [&] { return std::vector<std::string>{"couldn't create " + target.string() + ": Not a directory (os error 20)"}; }},
      {"a folder where the move is recorded",
       [&] {
         fs::create_directories(record);
         return MoveFileFn(move_file);
       },
       [&] { return record.string() + " could not be read: Is a directory (os error 21)"; },
       [&] { return std::vector<std::string>{record.string() + " could not be read: Is a directory (os error 21)"}; }},
      {"a folder where the move's record is written before it takes its name",
       [&] {
         fs::create_directories(record.string() + ".tmp");
         return MoveFileFn(move_file);
       },
       [] { return std::string("Is a directory (os error 21)"); },
       [&] {
         return std::vector<std::string>{"couldn't record the move in " + record.string() + ": Is a directory (os error 21)"};
       }},
      {"a day file gone just before it moves",
       [&] {
         return MoveFileFn([&](const fs::path& a, const fs::path& b) {
           if (a == dir / "2025-03-14.jsonl") fs::remove(a);
           return move_file(a, b);
         });
       },
       [&] { return "moving " + in(dir, "2025-03-14.jsonl"); },
       [&] {
         return std::vector<std::string>{"couldn't move " + in(dir, "2025-03-14.jsonl") + " to " +
                                         in(target, "2025-03-14.jsonl") + ": No such file or directory (os error 2)"};
       },
       "2025-03-14.jsonl"},
      {"the second file fails, and a folder where the first one's copy back is made",
       [&] {
         for (const auto& d : days) fs::create_directories(dir / (d + ".tmp"));
         return MoveFileFn([&](const fs::path& a, const fs::path& b) -> Result<void> {
           if (a.parent_path() == dir) order.push_back(a.filename().string());
           if (order.size() == 2 && a.parent_path() == dir) return nimbrel::fail(nimbrel::Error::io(EIO));
           return by_copy(a, b);
         });
       },
       [&] { return "moving " + in(dir, order.at(1)); },
       [&] {
         return std::vector<std::string>{
             "couldn't move " + in(dir, order.at(1)) + " to " + in(target, order.at(1)) + ": Input/output error (os error 5)",
             "rollback failed: " + in(dir, order.at(0)) + " is stranded at " + in(target, order.at(0)) + " (" +
                 in(dir, order.at(0) + ".tmp") + ": Is a directory (os error 21))"};
       },
       "", true},
      {"an earlier move that cannot be undone",
       [&] {
         write_file(root / "a file", "a file\n");
         EXPECT_TRUE(nimbrel::storage::write_intent(record, {root / "a file" / "old", root / "elsewhere", {}}));
         return MoveFileFn(move_file);
       },
       [&] { return "undoing the move of the transcripts to " + in(root, "elsewhere"); },
       [&] {
         return std::vector<std::string>{"undoing the move of the transcripts to " + in(root, "elsewhere") +
                                         ": creating " + in(root / "a file", "old") + ": Not a directory (os error 20)"};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from the same start: the day files in the old folder, nothing else about.
    for (const auto& extra : {disk, app, root / "a file", root / "elsewhere"}) fs::remove_all(extra);
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const auto& d : days) write_file(dir / d, before[d]);
    order.clear();
    const MoveFileFn move = c.set_up();

    nimbrel::testing::CapturedLog log("nimbrel::store", spdlog::level::err);
    auto r = store->relocate_with(target, move, record);
    ASSERT_FALSE(r) << "the move went through";
    EXPECT_EQ(r.error().message(), c.answer());
    const std::string text = log.text();
    const auto lines = c.logged();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), std::ptrdiff_t(lines.size())) << text;
    for (const auto& line : lines) {
      const auto at = text.find(line + "\n");
      EXPECT_NE(at, std::string::npos) << line << "\nnot in:\n" << text;
      if (at != std::string::npos) {
        EXPECT_EQ(text.find(line + "\n", at + 1), std::string::npos) << line;
      }
    }
    EXPECT_EQ(text.find(said), std::string::npos) << text;
    EXPECT_EQ(store->dir(), dir);
    const std::string stranded = c.first_stranded ? order.at(0) : "";
    for (const auto& d : days) {
      if (d == c.gone) {
        EXPECT_FALSE(fs::exists(dir / d) || fs::exists(target / d)) << d;
      } else {
        const fs::path now = (d == stranded ? target : dir) / d;
        EXPECT_EQ(fs::exists(now) ? read_file(now) : "(missing)", before[d]) << now;
      }
    }
  }
}

// The store keeps its folder's lock, as start-up hands it over: a move onto a folder another
// program holds fails before anything moves and keeps the old lock; once that one has ended the
// move goes through, and the lock follows the files.
TEST_F(RelocateTest, MoveOntoAFolderAnotherProgramHoldsMovesNothing) {
  auto own = nimbrel::lock_folder(dir);
  ASSERT_TRUE(own && *own);
  store->keep_folder_lock(std::move(**own));
  const fs::path target = root / "theirs";
  fs::create_directories(target);
  nimbrel::test::FolderHolder other(target, root);
  ASSERT_TRUE(other.held());

  bool saved = false;
  auto r = cmd::move_storage_dir(*store, target.string(), [&](const std::string&) -> Result<void> {
    saved = true;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), target.string() + " is in use by another Nimbrel");
  EXPECT_FALSE(saved);
  EXPECT_EQ(store->dir(), dir);
  EXPECT_EQ(names(dir), days);
  EXPECT_TRUE(names(target).empty());
  EXPECT_TRUE(nimbrel::test::folder_locked(dir));

  other.release();
  ASSERT_FALSE(nimbrel::test::folder_locked(target));
  write_file(dir / "notes.txt", "stays\n");  // keeps the old folder in place
  auto moved = cmd::move_storage_dir(*store, target.string(), [](const std::string&) -> Result<void> { return {}; });
  ASSERT_TRUE(moved) << moved.error().describe();
  EXPECT_EQ(names(target), days);
  EXPECT_TRUE(nimbrel::test::folder_locked(target));
  EXPECT_FALSE(nimbrel::test::folder_locked(dir));
}

// The folder a move goes to is locked as the folder it is, whatever name reaches it: a link to
// a folder (or a link to that link) moves the files into the folder and locks it, as its own
// path would. The data folder, whose lock the program holds already (start-up hands the store a
// share of it), takes a move by any name, and a move away from it leaves it locked.
TEST_F(RelocateTest, MovesOntoLinksAndTheDataFolderHoldTheirFolders) {
  const fs::path data = root / "data";
  std::optional<nimbrel::FileLock> data_lock;
  ASSERT_NO_FATAL_FAILURE(hold_as_the_program(data, data_lock));
  fs::create_directories(root / "disk" / "notes");
  fs::create_directory_symlink(root / "disk" / "notes", root / "link");
  fs::create_symlink(root / "link", root / "link-to-link");
  fs::create_directory_symlink(data, root / "data-link");
  fs::create_directories(root / "later");
  fs::create_directory_symlink(root / "disk", root / "disk-link");

  struct Step {
    const char* name;
    fs::path to;
    fs::path files_in;  // the folder the day files are in afterwards
  } steps[] = {
      {"a link to a link to a folder", root / "link-to-link", root / "disk" / "notes"},
      {"the data folder through a link", root / "data-link", data},
      {"away from the data folder", root / "later", root / "later"},
      {"the data folder by its path", data, data},
      {"away from it to a link to a folder", root / "link", root / "disk" / "notes"},
      {"a link to the current folder's parent", root / "disk-link", root / "disk"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto moved = cmd::move_storage_dir(*store, step.to.string(), [](const std::string&) -> Result<void> { return {}; });
    ASSERT_TRUE(moved) << moved.error().describe();
    EXPECT_EQ(store->dir(), step.to);
    auto in = names(step.files_in);
    for (const auto& d : days) EXPECT_NE(std::find(in.begin(), in.end(), d), in.end()) << d;
    EXPECT_TRUE(nimbrel::test::folder_locked(step.files_in));
    // The data folder stays locked throughout, whether the files are there or not.
    EXPECT_TRUE(nimbrel::test::folder_locked(data));
  }
  EXPECT_TRUE(fs::exists(data / "config.json"));
  // The data folder's own lock alone keeps it once the store has let go of its share.
  store.reset();
  EXPECT_TRUE(nimbrel::test::folder_locked(data));
  data_lock.reset();
  EXPECT_FALSE(nimbrel::test::folder_locked(data));
}

// A new folder whose lock cannot be taken (here a folder the user may write into but not read,
// as the test seam has it) fails the move with the cause in the text the page shows, and in the
// log; nothing moves and the old folder stays locked.
TEST_F(RelocateTest, AMoveWhoseFolderCannotBeLockedSaysWhy) {
  store.reset();
  store = nimbrel::Store::create(
      dir, {.scan_workers = std::nullopt, .lock_folder = [](const fs::path&, const nimbrel::FileLock*) -> Result<std::optional<nimbrel::FileLock>> {
        return nimbrel::fail(nimbrel::Error::io(EACCES));
      }});
  auto own = nimbrel::lock_folder(dir);
  ASSERT_TRUE(own && *own);
  store->keep_folder_lock(std::move(**own));
  const fs::path target = root / "unreadable";
  nimbrel::testing::CapturedLog log("nimbrel::store");
  auto r = cmd::move_storage_dir(*store, target.string(), [](const std::string&) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  const std::string why = "lock " + target.string() + ": Permission denied (os error 13)";
  EXPECT_EQ(r.error().message(), why);
  EXPECT_NE(log.text().find(why), std::string::npos) << log.text();
  EXPECT_EQ(store->dir(), dir);
  EXPECT_EQ(names(dir), days);
  EXPECT_TRUE(nimbrel::test::folder_locked(dir));
}

// Moving onto the data folder (its lock shared) and away, three times over: each move lets go of
// the folder it leaves (another program may take it: a folder left with a note in it stays and
// is free), keeps the data folder held, and leaves no descriptor behind.
TEST_F(RelocateTest, MovesOntoTheDataFolderAndAwayLetGoOfTheFoldersLeft) {
  const fs::path data = root / "data", away = root / "away";
  fs::create_directories(away);
  write_file(away / "notes.txt", "mine");
  std::optional<nimbrel::FileLock> data_lock;
  ASSERT_NO_FATAL_FAILURE(hold_as_the_program(data, data_lock));
  const auto open_descriptors = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
  };
  const auto move = [&](const fs::path& to) {
    auto moved = cmd::move_storage_dir(*store, to.string(), [](const std::string&) -> Result<void> { return {}; });
    ASSERT_TRUE(moved) << to << ": " << moved.error().describe();
    EXPECT_EQ(names(to).size(), days.size() + 1) << to;  // the day files and the one file kept there
    EXPECT_TRUE(nimbrel::test::folder_locked(to)) << to;
    EXPECT_TRUE(nimbrel::test::folder_locked(data));
  };
  ASSERT_NO_FATAL_FAILURE(move(data));
  EXPECT_FALSE(fs::exists(dir)) << "the first folder, emptied, is removed";
  ASSERT_NO_FATAL_FAILURE(move(away));
  const std::size_t before = open_descriptors();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(move(data));
    EXPECT_FALSE(nimbrel::test::folder_locked(away)) << "the folder left is let go";
    ASSERT_NO_FATAL_FAILURE(move(away));
  }
  EXPECT_EQ(open_descriptors(), before);
  // The store's share gone, the data folder's own lock alone keeps it.
  store.reset();
  EXPECT_TRUE(nimbrel::test::folder_locked(data));
}

// The folder the store holds, reached by a name that leads to no path of it (a bind mount of
// it, here seen through the mount namespace of a process that made one, as its
// /proc/PID/root shows it): the names differ, the folder is one. A move onto it is a move onto
// the transcripts folder itself, whether the store locks it on its own or shares the data
// folder's lock: it says so and changes nothing (not "in use by another Nimbrel", not a move of
// the folder onto itself that takes the name the page shows and drops its marker).
TEST_F(RelocateTest, AMoveOntoTheTranscriptsFolderUnderAMountedNameIsRefusedAsSuch) {
  struct Case {
    const char* name;
    bool data_folder;  // the transcripts folder is the data folder, its lock a share
  } cases[] = {{"a folder of its own", false}, {"the data folder", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::testing::TempDir scratch;
    const fs::path folder = scratch.path() / "folder", mounted = scratch.path() / "mounted";
    fs::create_directories(folder);
    fs::create_directories(mounted);
    write_file(folder / ".metadata_never_index", "");
    auto fresh = nimbrel::Store::create(folder);
    auto data_lock = nimbrel::lock_folder(folder);
    ASSERT_TRUE(data_lock && *data_lock);
    if (c.data_folder) {
      auto share = (*data_lock)->share();
      ASSERT_TRUE(share);
      fresh->keep_data_folder_lock(std::move(*share));
      auto own = (*data_lock)->share();
      ASSERT_TRUE(own);
      fresh->keep_folder_lock(std::move(*own));
    } else {
      fresh->keep_folder_lock(std::move(**data_lock));
    }
    const fs::path ready = scratch.path() / "ready";
    const pid_t binder = nimbrel::test::spawn(
        {"unshare", "-m", "--propagation", "unchanged", "sh", "-c",
         "mount --bind \"$0\" \"$1\" && echo > \"$2\" && exec sleep 100000", folder.string(), mounted.string(),
         ready.string()},
        {}, scratch.path() / "binder.txt");
    const bool bound = nimbrel::testing::eventually([&] {
      return fs::exists(ready) || nimbrel::test::wait_exit(binder, std::chrono::milliseconds(0)).has_value();
    }) && fs::exists(ready);
    if (!bound) {
      kill(binder, SIGKILL);
      nimbrel::test::wait_exit(binder, std::chrono::seconds(10));
      GTEST_SKIP() << "no bind mount here: " << nimbrel::testing::read_file(scratch.path() / "binder.txt");
    }
    const fs::path other_name = fs::path("/proc") / std::to_string(binder) / "root" / mounted.relative_path();
    struct stat a{}, b{};
    ASSERT_EQ(::stat(folder.c_str(), &a), 0);
    ASSERT_EQ(::stat(other_name.c_str(), &b), 0);
    ASSERT_TRUE(a.st_dev == b.st_dev && a.st_ino == b.st_ino) << "the fixture's two names of one folder";

    auto moved = cmd::move_storage_dir(*fresh, other_name.string(), [](const std::string&) -> Result<void> { return {}; });
    kill(binder, SIGKILL);
    nimbrel::test::wait_exit(binder, std::chrono::seconds(10));
    ASSERT_FALSE(moved) << "moved onto itself";
    EXPECT_EQ(moved.error().message(), "that's already the transcripts folder");
    EXPECT_EQ(fresh->dir(), folder);
    EXPECT_TRUE(fs::exists(folder / ".metadata_never_index"));
    EXPECT_TRUE(nimbrel::test::folder_locked(folder));
  }
}

TEST_F(RelocateTest, MoveStorageDirFailures) {
  fs::create_directories(root / "taken");
  write_file(root / "taken" / "2025-03-14.jsonl", "theirs\n");
  write_file(root / "a-file", "x");
  fs::create_symlink(root / "a-file", root / "link-to-file");
  fs::create_symlink(root / "link-to-file", root / "link-to-link-to-file");
  fs::create_symlink(root / "nowhere", root / "dangling");
  fs::create_directory_symlink(dir, root / "link-to-meetings");
  fs::create_symlink(root / "link-to-meetings", root / "link-to-link-to-meetings");
  struct Case {
    std::string dir;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"meetings", "not an absolute path: meetings"},
      {"", "not an absolute path: "},
      {"./x", "not an absolute path: ./x"},
      {dir.string() + "/", "that's already the transcripts folder"},
      {(dir / "inner").string(), "can't move a folder into itself"},
      {(root / "link-to-meetings").string(), "that's already the transcripts folder"},
      {(root / "link-to-link-to-meetings").string(), "that's already the transcripts folder"},
      {(root / "a-file").string(), (root / "a-file").string() + " is not a folder"},
      {(root / "taken").string(), (root / "taken").string() + " already has a file called 2025-03-14.jsonl"},
      {(root / "link-to-file").string(), (root / "link-to-file").string() + " is not a folder"},
      {(root / "link-to-link-to-file").string(), (root / "link-to-link-to-file").string() + " is not a folder"},
      {(root / "a-file" / "sub").string(), "Not a directory (os error 20)"},
      // A link that leads nowhere is neither followed (its target made) nor replaced.
      {(root / "dangling").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    bool saved = false;
    auto r = cmd::move_storage_dir(*store, c.dir, [&](const std::string&) -> Result<void> {
      saved = true;
      return {};
    });
    ASSERT_FALSE(r) << c.dir;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(saved) << c.dir;
    EXPECT_EQ(store->dir(), dir);
    EXPECT_EQ(names(dir), days);
  }
  EXPECT_FALSE(fs::exists(dir / "inner"));
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  EXPECT_TRUE(fs::is_symlink(root / "dangling"));
}

TEST_F(RelocateTest, MoveStorageDirSavesTheFolderAsSent) {
  const std::string target = (root / "new").string() + "/";
  Config config;
  const fs::path app_dir = root / "app";
  auto r = cmd::move_storage_dir(*store, config, app_dir, target);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(*r, StorageInfo::of(target));
  EXPECT_EQ(config.transcripts_dir, target);
  auto loaded = Config::load(app_dir);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->transcripts_dir, target);
  EXPECT_EQ(names(root / "new"), days);
  EXPECT_EQ(cmd::get_storage_info(*store).dir, target);
  EXPECT_FALSE(fs::exists(nimbrel::storage::intent_path(app_dir))) << "the finished move is no longer recorded";
}

// The files are moved when the settings cannot be saved: the store stays on the new folder, the
// caller learns that the setting was not recorded, and the move stays recorded so that the next
// start puts the files back where the settings on disk say.
TEST_F(RelocateTest, FailedSaveIsReported) {
  const fs::path target = root / "new";
  const fs::path app_dir = root / "app";
  fs::create_directories(app_dir / "config.json");  // a folder where the settings file goes
  Config config;
  auto r = cmd::move_storage_dir(*store, config, app_dir, target.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("transcripts moved to " + target.string() +
                                              ", but the setting could not be saved: "))
      << r.error().message();
  EXPECT_EQ(store->dir(), target);
  EXPECT_EQ(names(target), days);
  EXPECT_EQ(config.transcripts_dir, target.string());
  EXPECT_EQ(cmd::get_storage_info(*store).dir, target.string());
  EXPECT_TRUE(fs::exists(nimbrel::storage::intent_path(app_dir)));
}

TEST(StorageCommands, InfoOfTheStoreFolder) {
  auto store = nimbrel::Store::create("/nonexistent/meetings");
  auto info = cmd::get_storage_info(*store);
  EXPECT_EQ(info.dir, "/nonexistent/meetings");
  EXPECT_EQ(info, StorageInfo::of("/nonexistent/meetings"));
}
