/*
 * Exercises the rewrite through a temporary sibling and the synced append on real files, checking
 * contents, permission bits, error text and what is left in the folder. The table-driven cases
 * build each starting state in a fresh TempDir, make one call, then read the disk back, so no case
 * sees another's files. A rewrite is judged on two names together, the file and its ".tmp"
 * sibling: success leaves new contents and no sibling, while failure leaves the old contents. The
 * process umask is the one state that outlives a TempDir, so tests that depend on it set it
 * themselves.
 */
#include "core/file_write.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/support/special_files.hpp"
#include "tests/support/temp_env.hpp"

namespace fs = std::filesystem;
using nimbrel::AppendOptions;
using nimbrel::Error;
using nimbrel::ReplaceOptions;
using nimbrel::Result;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;
using nimbrel::testing::write_file;

namespace {

// Follows links, and keeps the permission, set-id and sticky bits while dropping the file type, so
// the result compares directly with an octal mode such as 0640.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

// The suffix goes after the whole name, extension included: config.json gives config.json.tmp, not
// config.tmp. The folder stays the same, which keeps the later rename within one folder.
TEST(ReplaceFile, TempNameIsTheFileNameWithTmp) {
  EXPECT_EQ(nimbrel::temp_path_for("/a/config.json"), fs::path("/a/config.json.tmp"));
  EXPECT_EQ(nimbrel::temp_path_for("/a/2025-03-14.jsonl"), fs::path("/a/2025-03-14.jsonl.tmp"));
}

TEST(ReplaceFile, ModeIsGivenOrKept) {
  struct Case {
    const char* name;
    // nullopt means no file exists beforehand, so there is no mode to keep.
    std::optional<unsigned> existing;  // the replaced file's mode
    std::optional<mode_t> given;
    unsigned expected;
  };
  // The default case depends on the umask: 0666 with 022 masked out gives the expected 0644.
  // Pinning it keeps the result independent of the environment the tests run in.
  const ::mode_t mask = ::umask(022);
  const Case cases[] = {
      {"new file, given", std::nullopt, 0600, 0600},
      {"new file, default", std::nullopt, std::nullopt, 0644},
      {"replaced file's mode kept", 0640, std::nullopt, 0640},
      {"given wins over the replaced file's", 0644, 0600, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "f.json";
    if (c.existing) {
      write_file(file, "old");
      ::chmod(file.c_str(), *c.existing);
    }
    // A stale temporary file with wider bits does not pass them on.
    write_file(tmp.path() / "f.json.tmp", "stale stale stale");
    ::chmod((tmp.path() / "f.json.tmp").c_str(), 0666);
    ASSERT_TRUE(nimbrel::replace_file(file, "new", {.mode = c.given}));
    EXPECT_EQ(read_file(file), "new");
    // A result of 0666 would mean the stale temporary's own mode had survived the rename.
    EXPECT_EQ(mode_of(file), c.expected);
    EXPECT_FALSE(fs::exists(tmp.path() / "f.json.tmp"));
  }
  ::umask(mask);
}

TEST(ReplaceFile, FailureLeavesTheFileAndNoTemporary) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> arrange;
    ReplaceOptions options;
    std::string message;
    // Also the expected answer to whether the temporary name exists afterwards: only a folder that
    // was there beforehand may remain.
    bool temp_is_folder;
  };
  const Case cases[] = {
      {"a folder where the temporary file goes",
       [](const fs::path& dir) { fs::create_directories(dir / "f.json.tmp"); }, {}, "Is a directory (os error 21)", true},
      {"a folder where the file goes",
       [](const fs::path& dir) { fs::create_directories(dir / "f.json" / "inside"); }, {}, "Is a directory (os error 21)",
       false},
      {"the step before the rename fails", [](const fs::path&) {},
       {.before_rename = []() -> Result<void> { return nimbrel::fail("not now"); }}, "not now", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "f.json";
    c.arrange(tmp.path());
    // The second case has already put a folder at this name, so the old contents are written only
    // where nothing exists yet.
    if (!fs::exists(file)) write_file(file, "old");
    auto r = nimbrel::replace_file(file, "new", c.options);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    // Skipped for the case with a folder at the file's name, which has no contents to compare.
    if (fs::is_regular_file(file)) {
      EXPECT_EQ(read_file(file), "old");
    }
    EXPECT_EQ(fs::exists(tmp.path() / "f.json.tmp"), c.temp_is_folder);
  }
}

// Whatever is left at the temporary name. A file or a link there is removed (a link itself,
// never what it points to) and the new file is made in its place without following anything, so
// no file outside is written and the file never becomes a link. A FIFO, a socket or a folder
// there fails the rewrite at once and stays as it is, and so does the file.
TEST(ReplaceFile, WhatIsLeftAtTheTemporaryName) {
  using nimbrel::testing::make_fifo;
  using nimbrel::testing::make_socket;
  struct Case {
    const char* name;
    std::function<void(const fs::path& temp, const fs::path& dir)> make;
    std::string error;  // empty: the file is replaced
  } cases[] = {
      {"a stale file", [](const fs::path& temp, const fs::path&) { write_file(temp, "stale stale stale"); }, ""},
      {"a link to a file outside",
       [](const fs::path& temp, const fs::path& dir) { fs::create_symlink(dir / "outside.txt", temp); }, ""},
      {"a dangling link", [](const fs::path& temp, const fs::path& dir) { fs::create_symlink(dir / "missing.txt", temp); },
       ""},
      {"a link to /dev/zero", [](const fs::path& temp, const fs::path&) { fs::create_symlink("/dev/zero", temp); }, ""},
      {"a link to a FIFO",
       [](const fs::path& temp, const fs::path& dir) {
         // The FIFO is made beside the file and only the link sits at the temporary name, so this
         // case must succeed, unlike a FIFO at that name itself.
         make_fifo(dir / "pipe");
         fs::create_symlink(dir / "pipe", temp);
       },
       ""},
      {"a FIFO", [](const fs::path& temp, const fs::path&) { make_fifo(temp); }, "not a regular file"},
      {"a socket", [](const fs::path& temp, const fs::path&) { make_socket(temp); }, "not a regular file"},
      {"a folder", [](const fs::path& temp, const fs::path&) { fs::create_directories(temp / "inside"); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "2025-03-14.jsonl";
    const fs::path temp = nimbrel::temp_path_for(file);
    write_file(file, "old\n");
    write_file(tmp.path() / "outside.txt", "outside\n");
    c.make(temp, tmp.path());
    // lstat records the entry itself; stat would fail on the dangling link and report the target's
    // type for the others.
    struct stat left{};
    ASSERT_EQ(::lstat(temp.c_str(), &left), 0);

    auto replaced = nimbrel::replace_file(file, "new\n");
    struct stat st{};
    // lstat again, since stat would also report a regular file if a link had been renamed into
    // place.
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    if (c.error.empty()) {
      ASSERT_TRUE(replaced) << replaced.error().describe();
      EXPECT_EQ(read_file(file), "new\n");
      EXPECT_NE(::lstat(temp.c_str(), &st), 0) << "the temporary name is free again";
    } else {
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().message(), c.error);
      EXPECT_EQ(read_file(file), "old\n");
      ASSERT_EQ(::lstat(temp.c_str(), &st), 0);
      // Only the type bits are compared, enough to show that a FIFO, socket or folder was not
      // swapped for something else.
      EXPECT_EQ(st.st_mode & S_IFMT, left.st_mode & S_IFMT) << "what was there stays";
    }
    EXPECT_EQ(read_file(tmp.path() / "outside.txt"), "outside\n");
    // Following the dangling link while creating the temporary would have made this file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "missing.txt")));
    // Only the case linking to a FIFO creates "pipe"; elsewhere the status is "not found" and the
    // check is skipped. Empty contents show that nothing was written through the link.
    if (fs::is_fifo(fs::symlink_status(tmp.path() / "pipe"))) {
      EXPECT_EQ(nimbrel::testing::fifo_contents(tmp.path() / "pipe"), "");
    }
  }
}

TEST(ReplaceFile, BeforeRenameSeesTheOldFileAndTheWholeTemporary) {
  TempDir tmp;
  const fs::path file = tmp.path() / "f.json";
  write_file(file, "old");
  // Without this flag the test would pass even if the callback, and the expectations inside it,
  // never ran.
  bool ran = false;
  ASSERT_TRUE(nimbrel::replace_file(file, "new", {.before_rename = [&]() -> Result<void> {
                                      ran = true;
                                      EXPECT_EQ(read_file(file), "old");
                                      EXPECT_EQ(read_file(tmp.path() / "f.json.tmp"), "new");
                                      // An empty result counts as success and lets the rename go
                                      // ahead; an error here would leave the old file in place.
                                      return {};
                                    }}));
  EXPECT_TRUE(ran);
  EXPECT_EQ(read_file(file), "new");
}

TEST(AppendSynced, AppendsAndStartsOnANewLineAfterATornWrite) {
  struct Case {
    const char* name;
    // nullopt leaves the file absent, while an empty string creates a file of zero bytes.
    std::optional<std::string> before;
    bool new_line;
    std::string after;
  };
  // A newline is added first only when the file has contents that do not end in one: "a" becomes
  // "a\nb\n", but "a\n" gains no blank line and an empty file no leading one. Without the option
  // the bytes simply join, giving "ab\n".
  const Case cases[] = {
      {"new file", std::nullopt, true, "b\n"},
      {"empty file", "", true, "b\n"},
      {"whole line", "a\n", true, "a\nb\n"},
      {"torn line", "a", true, "a\nb\n"},
      {"plain append", "a", false, "ab\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path file = tmp.path() / "day.jsonl";
    if (c.before) write_file(file, *c.before);
    ASSERT_TRUE(nimbrel::append_synced(file, "b\n", {.start_on_new_line = c.new_line}));
    EXPECT_EQ(read_file(file), c.after);
  }
}

TEST(AppendSynced, NewFileTakesTheCreateModeAndFailuresAreReported) {
  TempDir tmp;
  // Masking 022 out of 0600 removes nothing, so the created file must show exactly the mode asked
  // for.
  const ::mode_t mask = ::umask(022);
  ASSERT_TRUE(nimbrel::append_synced(tmp.path() / "new", "x", {.create_mode = 0600}));
  EXPECT_EQ(mode_of(tmp.path() / "new"), 0600u);
  ::umask(mask);

  fs::create_directories(tmp.path() / "folder");  // a folder where the file should be
  auto r = nimbrel::append_synced(tmp.path() / "folder", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Is a directory (os error 21)");
  // Syncing a name that does not exist is reported as a failure, not passed over as nothing to do.
  EXPECT_FALSE(nimbrel::sync_file(tmp.path() / "missing"));
  EXPECT_TRUE(nimbrel::sync_folder(tmp.path()));
}
