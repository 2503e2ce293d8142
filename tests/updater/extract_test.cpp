// Unpacking update archives: hostile entries (absolute paths, "..", links leaving the folder,
// entries through a link, hard links out, device files, pipes) are refused and nothing lands
// outside the folder; links and hard links that stay inside are kept; an archive without the
// program is not installed.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_env.hpp"
#include "tests/support/update_archive.hpp"
#include "updater/extract.hpp"
#include "updater/install.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using Entry = testing::ArchiveEntry;
using testing::write_archive;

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
      // Chains of links that each look inside: "s" is the folder itself, so "s/.." is its
      // parent; "d/s" is the folder too, so "d/s/d/s/.." climbs out. Refused in either order.
      {"dot link then its parent", {program, {"s", AE_IFLNK, {}, "."}, {"t", AE_IFLNK, {}, "s/.."}},
       "t (link leaving the archive)"},
      {"parent through a dot link", {program, {"t", AE_IFLNK, {}, "s/.."}, {"s", AE_IFLNK, {}, "."}},
       "t (link leaving the archive)"},
      {"up link then a climb through it",
       {program, {"d", AE_IFDIR}, {"d/s", AE_IFLNK, {}, ".."}, {"u", AE_IFLNK, {}, "d/s/d/s/.."}},
       "u (link leaving the archive)"},
      {"climb through an up link listed later",
       {program, {"u", AE_IFLNK, {}, "d/s/d/s/.."}, {"d", AE_IFDIR}, {"d/s", AE_IFLNK, {}, ".."}},
       "u (link leaving the archive)"},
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
  write_archive(file, {{"bin", AE_IFDIR}, {"bin/nimbrel", AE_IFREG, "x"}, {"nimbrel-app", AE_IFREG, "x"}});
  auto installed = install_archive(app, *parse_version("0.4.0"), file);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message(), "the update archive holds no program \"nimbrel\" at its top");
  EXPECT_FALSE(installed_version(app));
  EXPECT_EQ(tree(app), std::vector<std::string>{"versions"});
}

}  // namespace
}  // namespace nimbrel::updater
