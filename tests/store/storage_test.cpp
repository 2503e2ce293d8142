/*
 * Checks how the transcripts folder is shown to the user and how its files are moved to another
 * folder. Most tests build an old folder of day files in a temporary directory, run a move, and
 * compare both the returned result and the names and contents on disk. Refused moves must leave
 * the old folder as it was. Failures that a real disk rarely gives are injected:
 * move_transcripts_with takes the function that moves one file, and move_file_with takes the
 * rename call, so a test can fail a chosen step or force the copy path. The last test settles a
 * move that was cut short, from its record on disk.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "store/folder_move.hpp"
#include "tests/support/temp_env.hpp"

namespace fs = std::filesystem;
using nimbrel::MoveReport;
using nimbrel::Result;
using nimbrel::StorageInfo;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;
namespace storage = nimbrel::storage;

namespace {

void write(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the content is in the file
  // when the function returns. An existing file is replaced.
  std::ofstream(p, std::ios::binary) << content;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // directory_iterator gives entries in no fixed order, so they are sorted to be compared with
  // fixed lists. Folders and links are listed as well as files.
  std::sort(out.begin(), out.end());
  return out;
}

// Kept in sorted order, so that it can be compared directly with what names() returns.
const std::vector<std::string> kDays = {"2025-03-10.jsonl", "2025-03-11.jsonl", "2025-03-12.jsonl",
                                        "2025-03-13.jsonl", "2025-03-14.jsonl"};

// Each file holds its own name, so a file that arrived under another day's name would show in its
// contents.
void fill_days(const fs::path& dir) {
  for (const auto& d : kDays) write(dir / d, "{\"t\":\"" + d + "\"}\n");
}

}  // namespace

TEST(StorageInfo, ShortFormInsideTheHomeFolder) {
  struct Case {
    std::string path;
    std::optional<std::string> home;
    std::string display;
  };
  // The home folder is matched by whole path components: /home/annex begins with the same letters
  // as /home/ann but lies outside it, and /home is its parent. Doubled slashes and "." are dropped
  // from the short form, so /home/ann//notes/./x becomes ~/notes/x. Without a home folder the path
  // is shown in full.
  const std::vector<Case> cases = {
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann/", "/home/ann", "~"},
      {"/home/ann/meetings", "/home/ann", "~/meetings"},
      {"/home/ann/a/b", "/home/ann/", "~/a/b"},
      {"/home/ann//notes/./x", "/home/ann", "~/notes/x"},
      {"/home/annex/meetings", "/home/ann", "/home/annex/meetings"},
      {"/srv/data/meetings", "/home/ann", "/srv/data/meetings"},
      {"/home", "/home/ann", "/home"},
      {"/home/ann/meetings", std::nullopt, "/home/ann/meetings"},
  };
  for (const auto& c : cases) {
    std::optional<fs::path> home;
    if (c.home) home = fs::path(*c.home);
    auto info = StorageInfo::of(c.path, home);
    // Only the display form is tidied; dir stays as it was given.
    EXPECT_EQ(info.dir, c.path);
    EXPECT_EQ(info.display, c.display) << c.path;
  }
}

TEST(StorageInfo, JsonKeysInOrder) {
  // ordered_json keeps the order in which keys were inserted, so this shows dir being written
  // first. Plain json sorts its keys, which gives the same order here.
  nlohmann::ordered_json j = StorageInfo{"/home/ann/meetings", "~/meetings"};
  EXPECT_EQ(j.dump(), R"({"dir":"/home/ann/meetings","display":"~/meetings"})");
  nlohmann::json plain = StorageInfo{"/x", "/x"};
  EXPECT_EQ(plain.dump(), R"({"dir":"/x","display":"/x"})");
}

TEST(MoveTranscripts, ChecksInOrder) {
  TempDir tmp;
  const fs::path old_dir = tmp.path() / "old";
  fill_days(old_dir);
  write(tmp.path() / "plain-file", "x");
  write(tmp.path() / "clash" / "2025-03-12.jsonl", "theirs");
  write(tmp.path() / "file-in-old-clash" / "2025-03-12.jsonl", "theirs");
  // Two ways round to the old folder: a link to the folder itself, and a link to its parent, below
  // which "old" is the same folder again.
  fs::create_directory_symlink(old_dir, tmp.path() / "alias");
  fs::create_directory_symlink(tmp.path(), tmp.path() / "parent-alias");

  struct Case {
    fs::path target;
    std::string message;
  };
  // The targets that do not exist, such as old/sub, are still resolved as far as they can be:
  // alias/sub leads into the old folder and is refused like old/sub itself.
  const std::vector<Case> cases = {
      {old_dir, "that's already the transcripts folder"},
      {old_dir.string() + "/", "that's already the transcripts folder"},
      {old_dir.string() + "/./", "that's already the transcripts folder"},
      // Compared as real paths: links and ".." lead to the same folder.
      {tmp.path() / "alias", "that's already the transcripts folder"},
      {tmp.path() / "parent-alias" / "old", "that's already the transcripts folder"},
      {old_dir / "sub" / "..", "that's already the transcripts folder"},
      {tmp.path() / "elsewhere" / ".." / "old", "that's already the transcripts folder"},
      {old_dir / "sub", "can't move a folder into itself"},
      {old_dir / "sub" / "deeper", "can't move a folder into itself"},
      {tmp.path() / "alias" / "sub", "can't move a folder into itself"},
      {tmp.path() / "elsewhere" / ".." / "old" / "sub", "can't move a folder into itself"},
      {tmp.path() / "plain-file", (tmp.path() / "plain-file").string() + " is not a folder"},
      // Below a file: the path does not exist, so creating it fails with the system's text.
      {tmp.path() / "plain-file" / "below", nimbrel::Error::io(ENOTDIR).message()},
      {tmp.path() / "clash",
       (tmp.path() / "clash").string() + " already has a file called 2025-03-12.jsonl"},
  };
  for (const auto& c : cases) {
    auto r = storage::move_transcripts(old_dir, c.target);
    // A move that went through would empty the old folder shared by all the cases, so the test
    // stops here instead of going on with the next one.
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.message) << c.target;
  }
  // Nothing moved, nothing created.
  EXPECT_EQ(names(old_dir), kDays);
  // Several targets named this folder, so it would exist if a target were created before it was
  // checked.
  EXPECT_FALSE(fs::exists(old_dir / "sub"));
  EXPECT_EQ(names(tmp.path() / "clash"), std::vector<std::string>{"2025-03-12.jsonl"});
  EXPECT_EQ(read_file(tmp.path() / "clash" / "2025-03-12.jsonl"), "theirs");
}

// Inside the launcher's build root (NIMBREL_ROOT_FOLDERS names the root's own folders) a move
// never takes the day files into the root's own folder, which stands where the person's folder
// would be: whether the target lies there, exists there or is reached through a link, the move
// fails with the reason before anything moves or is made, and every day file stays. A target that
// only passes through the root's folder on a link to the computer's is the computer's.
TEST(MoveTranscripts, NeverIntoTheBuildRootsOwnFolders) {
  TempDir tmp;
  // `own` plays the root's own folder and `disk` a folder of the computer; they lie side by side,
  // and the links below lead from one to the other.
  const fs::path old_dir = tmp.path() / "old", own = tmp.path() / "etc", disk = tmp.path() / "disk";
  fill_days(old_dir);
  fs::create_directories(own / "existing");
  fs::create_directories(disk);
  // This link's target does not exist, so the link has to be read itself to find out where it
  // leads.
  fs::create_directory_symlink(own / "linked", tmp.path() / "to-own");
  // A relative link counts from the folder that holds it: from disk, ../etc/relative is
  // own/relative, the path that the message must name.
  fs::create_directory_symlink("../etc/relative", disk / "relative-to-own");
  fs::create_directory_symlink(disk, own / "to-disk");
  // Lives to the end of the test, so each move below runs with the variable set.
  nimbrel::testing::ScopedEnv root_folders("NIMBREL_ROOT_FOLDERS", own.string());
  const std::string inside = "inside the build root, " + own.string() + " is the root's own, not this computer's";
  struct Case {
    fs::path target;
    std::string message;
  };
  const Case cases[] = {
      {own / "new/meetings", (own / "new/meetings").string() + " cannot be reached: " + inside},
      {own / "existing", (own / "existing").string() + " cannot be reached: " + inside},
      {own, own.string() + " cannot be reached: " + inside},
      {tmp.path() / "to-own",
       (tmp.path() / "to-own").string() + " cannot be reached: it leads to " + (own / "linked").string() + ", and " + inside},
      {disk / "relative-to-own/x", (disk / "relative-to-own/x").string() + " cannot be reached: it leads to " +
                                       (own / "relative/x").string() + ", and " + inside},
  };
  for (const auto& c : cases) {
    auto r = storage::move_transcripts(old_dir, c.target);
    ASSERT_FALSE(r) << c.target;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(names(old_dir), kDays);
  }
  // Neither "new", "linked" nor "relative" was made on the way to a refusal.
  EXPECT_EQ(names(own), (std::vector<std::string>{"existing", "to-disk"}));
  EXPECT_TRUE(fs::is_empty(own / "existing"));

  // The path begins in the root's folder, but to-disk leads out of it, so the files land in
  // disk/meetings.
  auto r = storage::move_transcripts(old_dir, own / "to-disk/meetings");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(names(disk / "meetings"), kDays);
}

// The folder itself, reached through a link: moving its (no) files and removing the "emptied"
// old folder would delete the real one and leave the store on a dangling link.
TEST(MoveTranscripts, AnAliasOfAnEmptyFolderIsThatFolder) {
  TempDir tmp;
  const fs::path old_dir = tmp.path() / "meetings";
  fs::create_directories(old_dir);
  fs::create_directory_symlink(old_dir, tmp.path() / "link");
  // The second target goes through the link, up to its parent and down again, and ends at the same
  // folder.
  for (const fs::path& target : {tmp.path() / "link", tmp.path() / "link" / ".." / "meetings"}) {
    auto r = storage::move_transcripts(old_dir, target);
    ASSERT_FALSE(r) << target;
    EXPECT_EQ(r.error().message(), "that's already the transcripts folder");
    EXPECT_TRUE(fs::is_directory(old_dir));
  }
}

// A link in a day file's place is no day file: it stays behind, and so does the old folder.
TEST(MoveTranscripts, LinksAreNotDayFiles) {
  TempDir tmp;
  fill_days(tmp.path() / "old");
  write(tmp.path() / "elsewhere.jsonl", "theirs\n");
  // The name fits a day file, so only the kind of the entry can tell it from one.
  fs::create_symlink(tmp.path() / "elsewhere.jsonl", tmp.path() / "old" / "2025-03-20.jsonl");
  auto r = storage::move_transcripts(tmp.path() / "old", tmp.path() / "new");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->moved, kDays.size());
  EXPECT_EQ(r->left, std::vector<std::string>{"2025-03-20.jsonl"});
  EXPECT_EQ(names(tmp.path() / "new"), kDays);
  // is_symlink looks at the entry itself: the link is still there, not replaced by a copy of the
  // file it points to.
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "old" / "2025-03-20.jsonl"));
  EXPECT_EQ(read_file(tmp.path() / "elsewhere.jsonl"), "theirs\n");
}

TEST(MoveTranscripts, TheNewFolderIsTheUsersOnly) {
  TempDir tmp;
  fill_days(tmp.path() / "old");
  ASSERT_TRUE(storage::move_transcripts(tmp.path() / "old", tmp.path() / "new" / "meetings"));
  // Both levels were missing and made by the move, so both must have mode 0700, not just the
  // innermost.
  for (const fs::path& made : {tmp.path() / "new", tmp.path() / "new" / "meetings"})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
}

TEST(MoveTranscripts, SamePathCheckComesBeforeMissingOld) {
  TempDir tmp;
  // The two paths differ only by the trailing slash. Were the missing old folder handled first,
  // this call would create the folder and report success, as it does for a different target in
  // MissingOldFolderCreatesNewAndMovesNothing.
  auto r = storage::move_transcripts(tmp.path() / "missing", tmp.path() / "missing/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "that's already the transcripts folder");
}

TEST(MoveTranscripts, MovesDayFilesAndLeavesTheRest) {
  TempDir tmp;
  const fs::path old_dir = tmp.path() / "old", new_dir = tmp.path() / "a" / "b" / "new";
  fill_days(old_dir);
  // Its name is no date, yet it is moved: the extension .jsonl on a regular file decides.
  write(old_dir / "notes.jsonl", "n");
  write(old_dir / "2025-03-14.jsonl.tmp", "tmp");
  write(old_dir / "notes.txt", "txt");
  fs::create_directories(old_dir / "sub.jsonl");  // a folder, not a day file

  auto r = storage::move_transcripts(old_dir, new_dir);
  ASSERT_TRUE(r) << r.error().describe();
  // The five days and notes.jsonl.
  EXPECT_EQ(r->moved, 6u);
  // The entries left are listed by name in sorted order. The .tmp file and the text file fail on
  // the extension, sub.jsonl on being a folder.
  EXPECT_EQ(r->left, (std::vector<std::string>{"2025-03-14.jsonl.tmp", "notes.txt", "sub.jsonl"}));
  auto want = kDays;
  want.push_back("notes.jsonl");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(new_dir), want);
  EXPECT_EQ(read_file(new_dir / "2025-03-12.jsonl"), "{\"t\":\"2025-03-12.jsonl\"}\n");
  // Since something stayed behind, the old folder is kept with exactly those entries.
  EXPECT_EQ(names(old_dir), r->left);
}

TEST(MoveTranscripts, EmptyOldFolderIsRemovedAndMarkerCarried) {
  TempDir tmp;
  const fs::path old_dir = tmp.path() / "old", new_dir = tmp.path() / "new";
  fill_days(old_dir);
  write(old_dir / ".metadata_never_index", "");
  auto r = storage::move_transcripts(old_dir, new_dir);
  ASSERT_TRUE(r) << r.error().describe();
  // The marker is not counted as moved, nor is it listed as left below, so it does not keep the
  // old folder from being removed.
  EXPECT_EQ(r->moved, 5u);
  EXPECT_TRUE(r->left.empty());
  EXPECT_FALSE(fs::exists(old_dir));
  EXPECT_TRUE(fs::is_regular_file(new_dir / ".metadata_never_index"));
  EXPECT_EQ(fs::file_size(new_dir / ".metadata_never_index"), 0u);
}

TEST(MoveTranscripts, MarkerAlreadyInNewFolderIsKept) {
  TempDir tmp;
  const fs::path old_dir = tmp.path() / "old", new_dir = tmp.path() / "new";
  // No day files here: the marker alone does not hold the old folder either.
  write(old_dir / ".metadata_never_index", "");
  write(new_dir / ".metadata_never_index", "mine");
  auto r = storage::move_transcripts(old_dir, new_dir);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_FALSE(fs::exists(old_dir));
  // The two markers differ in content, which shows that the one already there was not overwritten
  // by the empty one.
  EXPECT_EQ(read_file(new_dir / ".metadata_never_index"), "mine");
}

TEST(MoveTranscripts, ParentOfOldFolderIsAllowed) {
  TempDir tmp;
  const fs::path old_dir = tmp.path() / "parent" / "old", new_dir = tmp.path() / "parent";
  fill_days(old_dir);
  auto r = storage::move_transcripts(old_dir, new_dir);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->moved, 5u);
  EXPECT_FALSE(fs::exists(old_dir));
  // The old folder lay inside the new one, so its name would appear in this list had it not been
  // removed.
  EXPECT_EQ(names(new_dir), kDays);
}

TEST(MoveTranscripts, MissingOldFolderCreatesNewAndMovesNothing) {
  TempDir tmp;
  auto r = storage::move_transcripts(tmp.path() / "missing", tmp.path() / "x" / "new");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->moved, 0u);
  EXPECT_TRUE(r->left.empty());
  // The new folder is made with its parents even though there is nothing to move, and the old one
  // is not created.
  EXPECT_TRUE(fs::is_directory(tmp.path() / "x" / "new"));
  EXPECT_FALSE(fs::exists(tmp.path() / "missing"));
}

TEST(MoveTranscripts, FailedMoveRollsBack) {
  TempDir tmp;
  const fs::path old_dir = tmp.path() / "old", new_dir = tmp.path() / "new";
  fill_days(old_dir);
  int calls = 0;
  std::vector<std::string> order;
  // The function given moves one file, and the roll-back uses it too. It notes the source as
  // folder/file, so moves forward begin with "old/" and moves back with "new/".
  auto r = storage::move_transcripts_with(old_dir, new_dir, [&](const fs::path& a, const fs::path& b) -> Result<void> {
    order.push_back(a.parent_path().filename().string() + "/" + a.filename().string());
    // Only the third call fails; calls four and five, the roll-back, go through to the real move.
    if (++calls == 3) return nimbrel::fail(nimbrel::Error::io(EIO));
    return storage::move_file(a, b);
  });
  ASSERT_FALSE(r);
  // The third file in listing order is the one named.
  const std::string third = order[2].substr(order[2].find('/') + 1);
  // Which file comes third depends on the order of the folder's listing, so its name is taken from
  // the record and not fixed in the test.
  EXPECT_EQ(r.error().message(), "moving " + (old_dir / third).string());
  ASSERT_EQ(r.error().chain().size(), 2u);
  // The system's own error follows as the cause, after the line that names the file.
  EXPECT_EQ(r.error().chain()[1], nimbrel::Error::io(EIO).message());
  // Two moved, then both moved back.
  ASSERT_EQ(order.size(), 5u);
  EXPECT_EQ(order[3].substr(0, 4), "new/");
  EXPECT_EQ(order[4].substr(0, 4), "new/");
  EXPECT_EQ(names(old_dir), kDays);
  // The folder made for the move is not removed by the roll-back; it stays, empty.
  EXPECT_TRUE(fs::is_directory(new_dir));
  EXPECT_TRUE(names(new_dir).empty());
}

TEST(MoveTranscripts, FailedRollbackStepLeavesFileAndGoesOn) {
  TempDir tmp;
  const fs::path old_dir = tmp.path() / "old", new_dir = tmp.path() / "new";
  fill_days(old_dir);
  int calls = 0;
  auto r = storage::move_transcripts_with(old_dir, new_dir, [&](const fs::path& a, const fs::path& b) -> Result<void> {
    ++calls;
    // Call 3 is the forward move that starts the roll-back, and call 4 is the first step back.
    // Call 5 must still be made, so that one file that cannot return does not strand the others.
    if (calls == 3 || calls == 4) return nimbrel::fail(nimbrel::Error::io(EIO));
    return storage::move_file(a, b);
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(calls, 5);  // two moves, the failure, two roll-back steps
  // No file is lost: three never left, one came back, and one stays in the new folder, so 4 + 1 =
  // 5.
  EXPECT_EQ(names(old_dir).size() + names(new_dir).size(), 5u);
  EXPECT_EQ(names(new_dir).size(), 1u);
}

TEST(MoveFile, CopyPathWhenRenameFails) {
  TempDir tmp;
  write(tmp.path() / "a.jsonl", "line\n");
  auto r = storage::move_file_with(tmp.path() / "a.jsonl", tmp.path() / "sub" / "b.jsonl",
                                   [](const char*, const char*) { errno = EXDEV; return -1; });
  // The target folder is missing: the copy fails and the source stays.
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(tmp.path() / "a.jsonl"));

  fs::create_directories(tmp.path() / "sub");
  // The same call again, now that the folder exists: the earlier failure left the source fit for
  // another try.
  r = storage::move_file_with(tmp.path() / "a.jsonl", tmp.path() / "sub" / "b.jsonl",
                              [](const char*, const char*) { errno = EXDEV; return -1; });
  ASSERT_TRUE(r) << r.error().describe();
  // After a copy the source is removed, so the outcome is the same as that of a rename.
  EXPECT_FALSE(fs::exists(tmp.path() / "a.jsonl"));
  EXPECT_EQ(read_file(tmp.path() / "sub" / "b.jsonl"), "line\n");
}

// A copy to another file system goes under the day's temporary name in the new folder. A link
// left there (to a file outside, or to nothing) is removed, never written through: the file it
// points to stays as it was, and each moved day is a regular file with its own contents.
TEST(MoveFile, ALinkAtTheTemporaryNameOfACopyIsNotFollowed) {
  const auto across = [](const fs::path& from, const fs::path& to) {
    return storage::move_file_with(from, to, [](const char*, const char*) { errno = EXDEV; return -1; });
  };
  // Writing through the link would change outside.txt in the first case and create missing.txt in
  // the second. Both are checked at the end.
  for (const char* target : {"outside.txt", "missing.txt"}) {
    SCOPED_TRACE(std::string("a link to ") + target);
    TempDir tmp;
    const fs::path old_dir = tmp.path() / "old", new_dir = tmp.path() / "new";
    fill_days(old_dir);
    write(tmp.path() / "outside.txt", "outside\n");
    fs::create_directories(new_dir);
    // The link takes the name that the copy of this day uses while it is being written.
    fs::create_symlink(tmp.path() / target, new_dir / "2025-03-12.jsonl.tmp");
    auto r = storage::move_transcripts_with(old_dir, new_dir, across);
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->moved, 5u);
    // Exactly the five days: no temporary name is left over.
    EXPECT_EQ(names(new_dir), kDays);
    for (const auto& d : kDays) {
      // symlink_status does not follow links, so a link standing in a day's place would fail here
      // even if it led to a regular file.
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(new_dir / d))) << d;
      EXPECT_EQ(read_file(new_dir / d), "{\"t\":\"" + d + "\"}\n") << d;
    }
    EXPECT_EQ(read_file(tmp.path() / "outside.txt"), "outside\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "missing.txt")));
  }
}

TEST(MoveFile, CopyRefusesAnOccupiedTarget) {
  TempDir tmp;
  write(tmp.path() / "a", "mine");
  write(tmp.path() / "b", "theirs");
  // On POSIX a rename replaces an existing target without asking. The copy must refuse instead and
  // leave both files with their contents.
  auto r = storage::move_file_with(tmp.path() / "a", tmp.path() / "b",
                                   [](const char*, const char*) { errno = EXDEV; return -1; });
  ASSERT_FALSE(r);
  EXPECT_EQ(read_file(tmp.path() / "a"), "mine");
  EXPECT_EQ(read_file(tmp.path() / "b"), "theirs");
}

// A real move between two file systems (/dev/shm is a tmpfs of its own in the build root).
TEST(MoveTranscripts, AcrossFileSystems) {
  struct stat a, b;
  const fs::path shm = "/dev/shm";
  // Different device numbers mean different file systems. When they are equal, or one of the
  // folders cannot be examined, there is no boundary to cross and the test is skipped.
  if (::stat(shm.c_str(), &a) != 0 || ::stat(fs::temp_directory_path().c_str(), &b) != 0 ||
      a.st_dev == b.st_dev)
    GTEST_SKIP() << "no second file system here (the copy path is covered through the seam)";
  TempDir disk;
  // Made below /dev/shm, while `disk` lies in the usual temporary folder.
  TempDir mem(shm);
  const fs::path old_dir = disk.path() / "old", new_dir = mem.path() / "new";
  fill_days(old_dir);
  write(old_dir / "notes.txt", "stays");
  auto r = storage::move_transcripts(old_dir, new_dir);
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(r->moved, 5u);
  EXPECT_EQ(names(new_dir), kDays);
  EXPECT_EQ(read_file(new_dir / "2025-03-10.jsonl"), "{\"t\":\"2025-03-10.jsonl\"}\n");
  EXPECT_EQ(names(old_dir), std::vector<std::string>{"notes.txt"});

  // And back again.
  auto back = storage::move_transcripts(new_dir, old_dir);
  ASSERT_TRUE(back) << back.error().describe();
  // Nothing but day files had arrived there, so the move back empties the folder and removes it.
  EXPECT_FALSE(fs::exists(new_dir));
  // The five days beside notes.txt, which had stayed; an unrelated file in the target is no
  // obstacle.
  EXPECT_EQ(names(old_dir).size(), 6u);
}

// Settling a move cut short waits for nothing: a record of the move that is a FIFO or a link to
// a device fails at once (and stays for the next start), and a FIFO where a day file's source
// was is never read but kept beside the copy.
TEST(SettleMove, WhatIsNoRegularFileIsNeverWaitedFor) {
  // Each entry makes one kind of file that must not be read: opening a FIFO for reading waits for
  // a writer, and /dev/zero never comes to an end.
  const std::pair<const char*, void (*)(const fs::path&)> kinds[] = {
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
  };
  for (const auto& [name, make] : kinds) {
    SCOPED_TRACE(name);
    TempDir tmp;
    const fs::path intent = tmp.path() / "transcripts-move.json";
    make(intent);
    auto settled = storage::settle_move(intent, tmp.path() / "old");
    ASSERT_FALSE(settled);
    EXPECT_EQ(settled.error().message(), intent.string() + " could not be read: not a regular file");
    // The link itself is looked at, not the device behind it; the record must outlast the failure.
    EXPECT_TRUE(fs::exists(fs::symlink_status(intent)));
  }

  TempDir tmp;
  const fs::path old_dir = tmp.path() / "old", new_dir = tmp.path() / "new";
  const fs::path intent = tmp.path() / "transcripts-move.json";
  fs::create_directories(old_dir);
  // Sets up a move cut short by hand: the copy stands in the new folder, a FIFO has the day's name
  // in the old one, and the record names both folders.
  ASSERT_EQ(::mkfifo((old_dir / "2025-03-10.jsonl").c_str(), 0600), 0);
  write(new_dir / "2025-03-10.jsonl", "{\"t\":\"copy\"}\n");
  ASSERT_TRUE(storage::write_intent(intent, {old_dir, new_dir, {}}));
  auto settled = storage::settle_move(intent, old_dir);
  ASSERT_FALSE(settled);
  // The copy cannot go back while the FIFO holds its name, so settling fails and gives the number
  // of such files.
  EXPECT_NE(settled.error().describe().find("1 transcript(s) could not be moved back"), std::string::npos)
      << settled.error().describe();
  // Both entries stay as they were: the FIFO is not replaced, and the copy, the only one with the
  // day's contents, is not deleted.
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(old_dir / "2025-03-10.jsonl")));
  EXPECT_EQ(read_file(new_dir / "2025-03-10.jsonl"), "{\"t\":\"copy\"}\n");
}
