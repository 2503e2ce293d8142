// Unpacking update archives: hostile entries (absolute paths, "..", links leaving the folder,
// entries through a link, hard links out, device files, pipes) are refused and nothing lands
// outside the folder; links and hard links that stay inside are kept; an archive without the
// program is not installed.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_env.hpp"
#include "updater/extract.hpp"
#include "updater/install.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

struct Entry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string body = {};    // a file's contents
  std::string target = {};  // a symbolic link's target
  std::string hardlink = {};
};

// Writes a gzip-compressed tar (pax) holding `entries`, in order.
void write_archive(const fs::path& file, const std::vector<Entry>& entries) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, file.c_str()), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (!e.target.empty()) archive_entry_set_symlink(entry, e.target.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.body.size()) : 0);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (!e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

// Every path below `root`, relative, sorted.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> all;
  for (const auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path().lexically_relative(root).string());
  std::ranges::sort(all);
  return all;
}

TEST(ExtractTest, HostileEntriesAreRefusedAndNothingLeavesTheFolder) {
  const Entry program{"nimbrel", AE_IFREG, "#!/bin/sh\n"};
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string refused;  // the entry and the reason in the message
  };
  TempDir tmp;
  const fs::path outside = tmp.path() / "outside";
  const std::vector<Case> cases = {
      {"absolute path", {program, {(outside / "evil").string(), AE_IFREG, "x"}}, outside.string() + "/evil (absolute path)"},
      {"dot-dot", {program, {"../outside/evil", AE_IFREG, "x"}}, "../outside/evil (\"..\" in its path)"},
      {"dot-dot inside", {program, {"lib/../../outside/evil", AE_IFREG, "x"}}, "(\"..\" in its path)"},
      {"link out", {program, {"lib/out", AE_IFLNK, {}, "../../outside"}}, "lib/out (link leaving the archive)"},
      {"absolute link", {program, {"etc", AE_IFLNK, {}, "/etc"}}, "etc (link leaving the archive)"},
      // A link that stays inside, then an entry written through it.
      {"through a link", {program, {"lib", AE_IFDIR}, {"up", AE_IFLNK, {}, "lib"}, {"up/evil", AE_IFREG, "x"}},
       "up/evil (below a link)"},
      {"file then link over it", {program, {"nimbrel", AE_IFLNK, {}, "lib"}}, "nimbrel (listed twice)"},
      {"hard link out", {program, {"passwd", AE_IFREG, {}, {}, "../outside/secret"}}, "passwd (hard link outside the archive)"},
      {"hard link absolute", {program, {"passwd", AE_IFREG, {}, {}, "/etc/passwd"}}, "passwd (hard link outside the archive)"},
      {"character device", {program, {"null", AE_IFCHR}}, "null (device file)"},
      {"block device", {program, {"disk", AE_IFBLK}}, "disk (device file)"},
      {"pipe", {program, {"fifo", AE_IFIFO}}, "fifo (neither a file, a folder nor a link)"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp.path() / "in");
    fs::remove_all(outside);
    fs::create_directories(tmp.path() / "in");
    fs::create_directories(outside);
    testing::write_file(outside / "secret", "secret");
    const fs::path file = tmp.path() / "hostile.tar.gz";
    write_archive(file, c.entries);
    auto r = extract_tar_gz(file, tmp.path() / "in");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with("unsafe entry in the update archive: ")) << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(c.refused)) << c.name << ": " << r.error().message();
    EXPECT_EQ(tree(outside), std::vector<std::string>{"secret"}) << c.name;
    EXPECT_EQ(testing::read_file(outside / "secret"), "secret") << c.name;
  }

  // Installing such an archive leaves nothing behind.
  const fs::path app = tmp.path() / "app";
  fs::create_directories(app);
  auto installed = install_archive(app, *parse_version("0.4.0"), tmp.path() / "hostile.tar.gz");
  ASSERT_FALSE(installed);
  EXPECT_EQ(tree(app), std::vector<std::string>{"versions"});
}

TEST(ExtractTest, LinksInsideAreKeptAndTheProgramMustBeThere) {
  TempDir tmp;
  const fs::path file = tmp.path() / "good.tar.gz";
  write_archive(file, {{"./", AE_IFDIR},
                       {"./nimbrel", AE_IFREG, "#!/bin/sh\n"},
                       {"./lib", AE_IFDIR},
                       {"./lib/data.bin", AE_IFREG, std::string(100'000, 'd')},
                       {"./lib/same.bin", AE_IFREG, {}, {}, "lib/data.bin"},
                       {"./lib/tool", AE_IFLNK, {}, "../nimbrel"},
                       {"./lib/here", AE_IFLNK, {}, "./data.bin"}});
  fs::create_directories(tmp.path() / "in");
  auto r = extract_tar_gz(file, tmp.path() / "in");
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_EQ(tree(tmp.path() / "in"),
            (std::vector<std::string>{"lib", "lib/data.bin", "lib/here", "lib/same.bin", "lib/tool", "nimbrel"}));
  EXPECT_EQ(fs::hard_link_count(tmp.path() / "in" / "lib" / "same.bin"), 2u);
  EXPECT_EQ(fs::read_symlink(tmp.path() / "in" / "lib" / "tool"), fs::path("../nimbrel"));
  EXPECT_EQ(fs::file_size(tmp.path() / "in" / "lib" / "data.bin"), 100'000u);

  // The limit on the unpacked size holds.
  fs::remove_all(tmp.path() / "in");
  fs::create_directories(tmp.path() / "in");
  EXPECT_EQ(extract_tar_gz(file, tmp.path() / "in", {.max_bytes = 50'000}).error().message(),
            "the update archive unpacks to more than its limit");

  // An archive without the program at its top is not installed.
  const fs::path app = tmp.path() / "app";
  write_archive(file, {{"bin", AE_IFDIR}, {"bin/nimbrel", AE_IFREG, "x"}});
  auto installed = install_archive(app, *parse_version("0.4.0"), file);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "the update archive holds no program \"nimbrel\" at its top");
  EXPECT_FALSE(installed_version(app));
  EXPECT_EQ(tree(app), std::vector<std::string>{"versions"});
}

}  // namespace
}  // namespace nimbrel::updater
