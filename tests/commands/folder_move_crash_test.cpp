// A move of the transcripts folder cut off at each of its steps (the child process ends there
// without any clean-up, as when it is killed), then the next start: the setting, the store and
// the files agree, every day file is whole and in one place, no copy cut short is taken for a
// day file, and a move tried again goes through.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "app/app_state.hpp"
#include "commands/storage.hpp"
#include "core/file_write.hpp"
#include "core/paths.hpp"
#include "tests/support/temp_env.hpp"

namespace fs = std::filesystem;
using nimbrel::Result;
using nimbrel::testing::read_file;
using nimbrel::testing::write_file;
namespace storage = nimbrel::storage;

namespace {

enum class Cut {
  AfterTwoFiles,            // two files renamed into the new folder
  DuringACopy,              // across file systems: the third copy half written
  BeforeTheSourceWentAway,  // across file systems: the third copy whole, its source still there
  BeforeTheSetting,         // every file moved and the store switched, the setting not saved
  BeforeTheIntentWentAway,  // the setting saved, the recorded intent still there
};

struct Case {
  const char* name;
  Cut cut;
  bool in_new_folder;  // where the files belong afterwards
};

// Five day files, each with a line of its own.
std::map<std::string, std::string> days() {
  std::map<std::string, std::string> out;
  for (int d = 10; d <= 14; ++d)
    out[std::format("2025-03-{}.jsonl", d)] =
        std::format(R"({{"t":"2025-03-{}T09:00:00Z","d":1000,"text":"day {} {}"}})", d, d, std::string(500, 'x')) + "\n";
  return out;
}

// The day files of a folder with their contents, and whatever else it holds.
std::map<std::string, std::string> contents(const fs::path& dir) {
  std::map<std::string, std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename().string()] = read_file(e.path());
  return out;
}

// In the child: the program's own start, then the move up to the cut.
[[noreturn]] void move_and_cut(Cut cut, const fs::path& app_dir, const fs::path& new_dir) {
  auto state = nimbrel::build_state({.app_dir = app_dir, .transcripts_dir = std::nullopt});
  if (!state) _exit(10);
  auto& store = *(*state)->store;
  auto config = (*state)->config.lock();
  const fs::path intent = storage::intent_path(app_dir);
  int moved = 0;
  auto cross_device = [](const char*, const char*) {
    errno = EXDEV;
    return -1;
  };
  storage::MoveFileFn move = [&](const fs::path& from, const fs::path& to) -> Result<void> {
    if (moved == 2) {
      if (cut == Cut::AfterTwoFiles) _exit(0);
      if (cut == Cut::DuringACopy) {
        write_file(nimbrel::temp_path_for(to), read_file(from).substr(0, 100));
        _exit(0);
      }
      if (cut == Cut::BeforeTheSourceWentAway) {
        fs::copy_file(from, to);
        _exit(0);
      }
    }
    ++moved;
    return cut == Cut::AfterTwoFiles ? storage::move_file(from, to) : storage::move_file_with(from, to, cross_device);
  };
  switch (cut) {
    case Cut::AfterTwoFiles:
    case Cut::DuringACopy:
    case Cut::BeforeTheSourceWentAway:
      (void)store.relocate_with(new_dir, move, intent);
      break;
    case Cut::BeforeTheSetting:
      (void)nimbrel::commands::storage::move_storage_dir(
          store, new_dir.string(), [](const std::string&) -> Result<void> { _exit(0); }, intent);
      break;
    case Cut::BeforeTheIntentWentAway:
      (void)nimbrel::commands::storage::move_storage_dir(
          store, new_dir.string(),
          [&](const std::string& d) -> Result<void> {
            config->transcripts_dir = d;
            _exit(config->save(app_dir) ? 0 : 11);
          },
          intent);
      break;
  }
  _exit(12);  // the cut was not reached
}

class FolderMoveCut : public ::testing::TestWithParam<Case> {};

TEST_P(FolderMoveCut, TheNextStartFinishesOrUndoesIt) {
  const auto& c = GetParam();
  nimbrel::testing::TempDir tmp;
  nimbrel::testing::ScopedEnv home("HOME", tmp.path().string());
  const fs::path app_dir = tmp.path() / "app", old_dir = tmp.path() / "old", new_dir = tmp.path() / "new";
  fs::create_directories(old_dir);
  for (const auto& [name, text] : days()) write_file(old_dir / name, text);
  nimbrel::Config config;
  config.transcripts_dir = old_dir.string();
  ASSERT_TRUE(config.save(app_dir));

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) move_and_cut(c.cut, app_dir, new_dir);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "the child did not reach its cut";
  ASSERT_TRUE(fs::exists(storage::intent_path(app_dir))) << "the intent is recorded before the first file moves";

  // The next start.
  auto state = nimbrel::build_state({.app_dir = app_dir, .transcripts_dir = std::nullopt});
  ASSERT_TRUE(state) << state.error().describe();
  const fs::path in_use = (*state)->store->dir();
  const auto setting = (*state)->config.get().transcripts_dir;
  ASSERT_TRUE(setting);
  EXPECT_TRUE(nimbrel::paths::same_folder(in_use, *setting)) << in_use << " / " << *setting;
  EXPECT_TRUE(nimbrel::paths::same_folder(in_use, c.in_new_folder ? new_dir : old_dir)) << in_use;
  EXPECT_EQ(nimbrel::Config::load(app_dir)->transcripts_dir, setting) << "the setting on disk says the same";
  EXPECT_EQ(contents(in_use), days());
  EXPECT_EQ(contents(c.in_new_folder ? old_dir : new_dir), (std::map<std::string, std::string>{}));
  EXPECT_FALSE(fs::exists(storage::intent_path(app_dir)));
  auto listed = (*state)->store->list_days();
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 5u);

  // A move tried again goes through.
  const fs::path again = c.in_new_folder ? old_dir : new_dir;
  auto guard = (*state)->config.lock();
  auto moved = nimbrel::commands::storage::move_storage_dir(*(*state)->store, *guard, app_dir, again.string());
  ASSERT_TRUE(moved) << moved.error().describe();
  EXPECT_EQ(contents(again), days());
  EXPECT_EQ(nimbrel::Config::load(app_dir)->transcripts_dir, again.string());
}

INSTANTIATE_TEST_SUITE_P(Store, FolderMoveCut,
                         ::testing::Values(Case{"AfterTwoFiles", Cut::AfterTwoFiles, false},
                                           Case{"DuringACopy", Cut::DuringACopy, false},
                                           Case{"BeforeTheSourceWentAway", Cut::BeforeTheSourceWentAway, false},
                                           Case{"BeforeTheSetting", Cut::BeforeTheSetting, false},
                                           Case{"BeforeTheIntentWentAway", Cut::BeforeTheIntentWentAway, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
