// Opening the program's own files as regular files only, and the readers and the append built
// on it: a FIFO, a device or a folder in a file's place fails at once, and nothing is written.
#include "core/file_open.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>

#include "core/file_read.hpp"
#include "core/file_write.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_env.hpp"

namespace fs = std::filesystem;
using nimbrel::testing::EntryKind;
using nimbrel::testing::fifo_contents;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;
using nimbrel::testing::write_file;

namespace {

const EntryKind kRegular{"regular file", [](const fs::path& p) { write_file(p, "contents"); }};
const EntryKind kFifo{"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }};
const EntryKind kFolder{"folder", [](const fs::path& p) { fs::create_directories(p); }};
const EntryKind kZero{"link to /dev/zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }};
const EntryKind kMissing{"missing file", [](const fs::path&) {}};

}  // namespace

TEST(OpenRegularFile, OnlyARegularFileOpensAndItBlocksAsUsual) {
  struct Case {
    const EntryKind& kind;
    int flags;
    std::string error;  // empty: it opens
  } cases[] = {
      {kRegular, O_RDONLY, ""},
      {kRegular, O_RDWR | O_APPEND | O_CREAT, ""},
      {kFifo, O_RDONLY, "not a regular file"},
      {kFifo, O_RDWR | O_APPEND | O_CREAT, "not a regular file"},
      {kFolder, O_RDONLY, "Is a directory (os error 21)"},
      {kZero, O_RDONLY, "not a regular file"},
      {kZero, O_RDWR | O_APPEND | O_CREAT, "not a regular file"},
      {kZero, O_RDONLY | O_NOFOLLOW, "Too many levels of symbolic links (os error 40)"},
      {kMissing, O_RDONLY, "No such file or directory (os error 2)"},
      {kMissing, O_RDWR | O_APPEND | O_CREAT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.name) + ", flags " + std::to_string(c.flags));
    TempDir tmp;
    const fs::path path = tmp.path() / "f";
    c.kind.make(path);
    auto opened = nimbrel::open_regular_file(path, c.flags, 0600);
    if (!c.error.empty()) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(opened) << opened.error().describe();
    EXPECT_TRUE(S_ISREG(opened->st.st_mode));
    const int status = ::fcntl(opened->fd.get(), F_GETFL);
    EXPECT_EQ(status & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
    if (&c.kind == &kMissing) {
      EXPECT_EQ(opened->st.st_mode & 07777, 0600u);
    }
  }
}

// The whole-file reader, the bounded one and the synced append, over a special file in the
// file's place: each fails at once, the FIFO is never written to, the device never read.
TEST(OpenRegularFile, ReadersAndTheAppendRefuseWhatIsNoRegularFile) {
  using Op = std::function<std::string(const fs::path&)>;
  auto error_of = [](const auto& result) { return result ? std::string("success") : result.error().message(); };
  const std::pair<const char*, Op> ops[] = {
      {"read_whole_file", [&](const fs::path& p) { return error_of(nimbrel::read_whole_file(p)); }},
      {"read_regular_file", [&](const fs::path& p) { return error_of(nimbrel::read_regular_file(p, 1 << 20)); }},
      {"append_synced", [&](const fs::path& p) { return error_of(nimbrel::append_synced(p, "a line\n")); }},
      {"append_synced on a new line",
       [&](const fs::path& p) { return error_of(nimbrel::append_synced(p, "a line\n", {.start_on_new_line = true})); }},
  };
  const std::pair<const EntryKind*, std::string> kinds[] = {
      {&kFifo, "not a regular file"},
      {&kZero, "not a regular file"},
      {&kFolder, "Is a directory (os error 21)"},
  };
  for (const auto& [op_name, op] : ops) {
    for (const auto& [kind, error] : kinds) {
      SCOPED_TRACE(std::string(op_name) + " on a " + kind->name);
      TempDir tmp;
      const fs::path path = tmp.path() / "f";
      kind->make(path);
      EXPECT_EQ(op(path), error);
      if (kind == &kFifo) {
        EXPECT_EQ(fifo_contents(path), "");
        struct stat st{};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode));
      }
    }
  }
  // A rewrite through a temporary sibling: a FIFO or a folder at the temporary name is refused,
  // never written to nor moved over the file, which keeps its contents; a link there (to a
  // device too) is removed and the new file made in its place.
  const std::pair<const EntryKind*, std::string> at_temporary_name[] = {
      {&kFifo, "not a regular file"},
      {&kZero, "success"},
      {&kFolder, "Is a directory (os error 21)"},
  };
  for (const auto& [kind, error] : at_temporary_name) {
    SCOPED_TRACE(std::string("replace_file over a ") + kind->name + " at the temporary name");
    TempDir tmp;
    const fs::path path = tmp.path() / "f.jsonl";
    write_file(path, "kept\n");
    kind->make(nimbrel::temp_path_for(path));
    auto replaced = nimbrel::replace_file(path, "new\n");
    EXPECT_EQ(error_of(replaced), error);
    EXPECT_EQ(read_file(path), replaced ? "new\n" : "kept\n");
    if (kind == &kFifo) {
      EXPECT_EQ(fifo_contents(nimbrel::temp_path_for(path)), "");
    }
  }

  // A regular file behind a link is still read and appended to where links are followed.
  TempDir tmp;
  write_file(tmp.path() / "target", "first\n");
  fs::create_symlink(tmp.path() / "target", tmp.path() / "link");
  ASSERT_TRUE(nimbrel::append_synced(tmp.path() / "link", "second\n"));
  auto read = nimbrel::read_whole_file(tmp.path() / "link");
  ASSERT_TRUE(read && *read);
  EXPECT_EQ(**read, "first\nsecond\n");
  EXPECT_EQ(read_file(tmp.path() / "target"), "first\nsecond\n");
}
