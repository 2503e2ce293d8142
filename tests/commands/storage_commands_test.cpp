// Switching the store to another folder and the storage commands of the settings page.
#include <gtest/gtest.h>

#include <cerrno>

#include "app/config.hpp"
#include "commands/storage.hpp"
#include "core/file_lock.hpp"
#include "tests/support/folder_holder.hpp"
#include "tests/support/store_fixture.hpp"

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

TEST_F(RelocateTest, MoveStorageDirFailures) {
  fs::create_directories(root / "taken");
  write_file(root / "taken" / "2025-03-14.jsonl", "theirs\n");
  write_file(root / "a-file", "x");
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
      {(root / "a-file").string(), (root / "a-file").string() + " is not a folder"},
      {(root / "taken").string(), (root / "taken").string() + " already has a file called 2025-03-14.jsonl"},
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
