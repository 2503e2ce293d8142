#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <format>
#include <random>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tests/support/folder_layout.hpp"
#include "tests/support/late_disk.hpp"
#include "tests/support/temp_env.hpp"

namespace fs = std::filesystem;
using nimbrel::testing::ScopedEnv;
using nimbrel::testing::TempDir;
using nimbrel::testing::write_file;
namespace paths = nimbrel::paths;

namespace {

struct CapturedWarnings : nimbrel::testing::CapturedLog {
  CapturedWarnings() : CapturedLog("nimbrel::paths") {}
};

}  // namespace

TEST(AppDir, LiesInTheDataFolder) {
  TempDir tmp;
  const fs::path home = tmp.path() / "home";
  struct Case {
    const char* name;
    std::optional<std::string> xdg;
    fs::path expected;
  };
  const Case cases[] = {
      {"absolute XDG_DATA_HOME", (tmp.path() / "xdg").string(), tmp.path() / "xdg" / "com.quendalor.nimbrel"},
      {"unset", std::nullopt, home / ".local/share/com.quendalor.nimbrel"},
      {"empty", "", home / ".local/share/com.quendalor.nimbrel"},
      {"relative", "rel/data", home / ".local/share/com.quendalor.nimbrel"},
  };
  ScopedEnv home_env("HOME", home.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    auto dir = paths::ensure_app_dir();
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, c.expected);
    EXPECT_TRUE(fs::is_directory(*dir));
    // A second call finds it in place.
    EXPECT_TRUE(paths::ensure_app_dir());
  }
}

TEST(AppDir, CreationFailureIsTheIoError) {
  TempDir tmp;
  write_file(tmp.path() / "blocker", "");
  ScopedEnv xdg("XDG_DATA_HOME", (tmp.path() / "blocker").string());
  auto dir = paths::ensure_app_dir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), nimbrel::Error::Kind::Io);
  EXPECT_EQ(dir.error().chain().size(), 1u);
}

TEST(TranscriptsDir, BlankOrMissingChoosesMeetingsInHome) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  const std::optional<std::string> values[] = {std::nullopt, "", "   ", " \t\n", "\u00a0\u3000"};
  for (const auto& v : values) {
    SCOPED_TRACE(v.value_or("<none>"));
    auto dir = paths::ensure_transcripts_dir(v);
    ASSERT_TRUE(dir) << dir.error().message();
    EXPECT_EQ(*dir, tmp.path() / "meetings");
    EXPECT_TRUE(fs::is_directory(*dir));
  }
}

TEST(TranscriptsDir, ConfiguredFolderIsUsedAsGiven) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  const std::string configured = (tmp.path() / "deep/notes ").string();  // trailing blank kept
  auto dir = paths::ensure_transcripts_dir(configured);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(dir->string(), configured);
  EXPECT_TRUE(fs::is_directory(configured));
  EXPECT_FALSE(fs::exists(tmp.path() / "home/meetings"));
  // Every folder made on the way is the user's alone.
  for (const fs::path& made : {tmp.path() / "deep", fs::path(configured)})
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
}

TEST(TranscriptsDir, UnavailableFolderFallsBackWithAWarning) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  write_file(tmp.path() / "file", "");
  const fs::path chosen = tmp.path() / "file/sub";
  CapturedWarnings warnings;
  auto dir = paths::ensure_transcripts_dir(chosen.string());
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_EQ(*dir, tmp.path() / "meetings");
  EXPECT_TRUE(fs::is_directory(*dir));
  EXPECT_EQ(warnings.text(), "transcripts directory " + chosen.string() +
                                 " unavailable (Not a directory (os error 20)); falling back to " +
                                 (tmp.path() / "meetings").string() + "\n");
}

TEST(TranscriptsDir, UnavailableDefaultIsAnErrorWithoutWarning) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  write_file(tmp.path() / "meetings", "a file where the folder belongs");
  struct Case {
    const char* name;
    std::optional<std::string> configured;
  };
  const Case cases[] = {
      {"none configured", std::nullopt},
      {"default with trailing separator", (tmp.path() / "meetings/").string()},
      {"default with doubled separator", tmp.path().string() + "//meetings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedWarnings warnings;
    auto dir = paths::ensure_transcripts_dir(c.configured);
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().kind(), nimbrel::Error::Kind::Io);
    EXPECT_EQ(warnings.text(), "");
  }
}

TEST(TranscriptsDir, BothUnavailableGivesTheSecondError) {
  TempDir tmp;
  ScopedEnv home("HOME", tmp.path().string());
  write_file(tmp.path() / "meetings", "");
  write_file(tmp.path() / "file", "");
  CapturedWarnings warnings;
  auto dir = paths::ensure_transcripts_dir((tmp.path() / "file/sub").string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind(), nimbrel::Error::Kind::Io);
  EXPECT_NE(warnings.text().find("falling back to"), std::string::npos);
}

TEST(DayFile, NamedByTheDate) {
  using namespace std::chrono;
  EXPECT_EQ(paths::jsonl_path("/t/meetings", 2026y / January / 1d), fs::path("/t/meetings/2026-01-01.jsonl"));
  EXPECT_EQ(paths::jsonl_path("rel", 999y / December / 31d), fs::path("rel/0999-12-31.jsonl"));
}

TEST(CleanupWavs, DeletesOnlyTopLevelWavFiles) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  for (const char* name : {"a.wav", "A.WAV", "a.wav.bak", ".wav", "2026-01-01.jsonl"}) write_file(dir / name, "x");
  fs::create_directories(dir / "x.wav");
  fs::create_directories(dir / "sub");
  write_file(dir / "sub/b.wav", "x");

  auto count = paths::cleanup_wavs(dir);
  ASSERT_TRUE(count) << count.error().message();
  EXPECT_EQ(*count, 2u);
  EXPECT_FALSE(fs::exists(dir / "a.wav"));
  EXPECT_FALSE(fs::exists(dir / ".wav"));
  for (const char* kept : {"A.WAV", "a.wav.bak", "2026-01-01.jsonl", "x.wav", "sub/b.wav"})
    EXPECT_TRUE(fs::exists(dir / kept)) << kept;
}

TEST(CleanupWavs, MissingFolderAndNonFolder) {
  TempDir tmp;
  auto missing = paths::cleanup_wavs(tmp.path() / "nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, 0u);

  write_file(tmp.path() / "plain", "");
  auto not_a_folder = paths::cleanup_wavs(tmp.path() / "plain");
  ASSERT_FALSE(not_a_folder);
  EXPECT_EQ(not_a_folder.error().message(), "Not a directory (os error 20)");
}

TEST(Blank, UnicodeWhiteSpace) {
  EXPECT_TRUE(paths::is_blank(""));
  EXPECT_TRUE(paths::is_blank(" \t\r\n\v\f\u2028"));
  EXPECT_FALSE(paths::is_blank(" a "));
  EXPECT_FALSE(paths::is_blank("\u200b"));  // zero-width space is not white space
}

// Folders compare as real paths: separators, "." and "..", and links to them make no difference.
TEST(CreateFolders, PrivateAndOnlyWhereMissing) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "shared");
  fs::permissions(tmp.path() / "shared", fs::perms::all);
  ASSERT_TRUE(paths::create_folders(tmp.path() / "shared" / "a" / "b"));
  EXPECT_EQ(fs::status(tmp.path() / "shared").permissions(), fs::perms::all) << "an existing folder is left as it is";
  EXPECT_EQ(fs::status(tmp.path() / "shared" / "a").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp.path() / "shared" / "a" / "b").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(paths::create_folders(tmp.path() / "shared" / "a" / "b"));
  write_file(tmp.path() / "file", "");
  for (const fs::path& p : {tmp.path() / "file", tmp.path() / "file" / "below"}) {
    auto r = paths::create_folders(p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().message(), "Not a directory (os error 20)") << p;
  }
}

TEST(SameFolder, ComparesRealPaths) {
  TempDir tmp;
  const fs::path h = tmp.path();
  fs::create_directories(h / "meetings" / "sub");
  fs::create_directory_symlink(h / "meetings", h / "alias");
  fs::create_directory_symlink("meetings/sub", h / "relative-alias");
  struct Case {
    fs::path a, b;
    bool same, inside;  // a is b; a lies inside b
  } cases[] = {
      {h / "meetings", h / "meetings/", true, false},
      {h / "meetings", h.string() + "//meetings", true, false},
      {h / "meetings", h / "./meetings", true, false},
      {h / "meetings", h / "x/../meetings", true, false},
      {h / "meetings", h / "meetings/sub/..", true, false},
      {h / "alias", h / "meetings", true, false},
      {h / "alias/", h / "meetings", true, false},
      {h / "meetings", h / "meetings2", false, false},
      {h / "alias/sub", h / "meetings", false, true},
      {h / "relative-alias", h / "meetings", false, true},
      {h / "meetings/new/../newer", h / "alias", false, true},
      {h / "meetings/x/../../meetings-else", h / "meetings", false, false},
      {h, h / "meetings", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths::same_folder(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(paths::inside_folder(c.a, c.b), c.inside) << c.a << " " << c.b;
  }
}

// Inside the launcher's build root the root's own folders (NIMBREL_ROOT_FOLDERS) are not the
// person's: over generated layouts (a folder under the root's own or the computer's, made in part
// or not at all, named with blanks and line breaks, reached through absolute and relative links,
// links to links, links that lie in the root's own folder, "." and doubled or trailing
// separators, ".." out of either folder), no folder is made in the root's own folders, and the
// transcripts and data folders are refused with the reason exactly when the path leads there (the
// layout's own record says where, no path resolution of the code's).
TEST(HostFolders, NothingIsMadeOrChosenInTheRootsOwnFolders) {
  std::mt19937 random(20260101);
  const std::string names[] = {"a", "b c", "line\nbreak", "d.e", "\u00fc"};
  const auto pick = [&](auto& from) -> const auto& { return from[random() % std::size(from)]; };
  for (int round = 0; round < 300; ++round) {
    TempDir tmp;
    const fs::path own = tmp.path() / "the root's usr", host = tmp.path() / "disk", home = tmp.path() / "home";
    fs::create_directories(own);
    fs::create_directories(host);
    ScopedEnv home_env("HOME", home.string());
    // The folder the path leads to: under the root's folder or the computer's, its first
    // `made` folders there already.
    const bool in_own = random() % 2;
    const auto [target, exists] = nimbrel::test::partly_made(random, in_own ? own : host, [&] { return pick(names); });
    // Links to it, each to the one before: absolute or relative, in the computer's folder or the
    // root's.
    fs::path path = target;
    const int links = random() % 4;
    for (int i = 0; i < links; ++i) {
      const fs::path folder = (random() % 3 == 0 ? own : host) / ("links" + std::to_string(i));
      fs::create_directories(folder);
      const fs::path link = folder / (pick(names) + " link");
      fs::create_symlink(random() % 2 ? path : path.lexically_relative(folder), link);
      path = link;
    }
    // A missing folder below, and the path written with "." and doubled or trailing separators,
    // and through ".." out of the computer's folder or the root's.
    const bool below = random() % 2;
    if (below) path /= "below";
    std::string written = path.string();
    if (random() % 3 == 0)
      written.insert(tmp.path().string().size(), "/" + (random() % 2 ? own : host).filename().string() + "/..");
    if (random() % 3 == 0) written.insert(written.rfind('/'), "/.");
    if (random() % 3 == 0) written.insert(written.rfind('/'), "/");
    if (random() % 3 == 0) written += "/";
    SCOPED_TRACE(std::format("round {}: {} ({}, {} links, target {}exists)", round, written,
                             in_own ? "the root's own" : "the computer's", links, exists ? "" : "not "));
    // A link whose target is missing cannot be made through natively either.
    const bool makeable = exists || links == 0;
    const auto refused = [&](const nimbrel::Error& e) {
      return e.message().find("cannot be reached") != std::string::npos &&
             e.message().find(", " + own.string() + " is the root's own, not this computer's") != std::string::npos;
    };

    ScopedEnv root_folders("NIMBREL_ROOT_FOLDERS", "/nonexistent:" + own.string() + ":");
    const auto before = nimbrel::test::entries_under(own);
    auto transcripts = paths::ensure_transcripts_dir(written);
    auto app_dir = [&] {
      ScopedEnv xdg("XDG_DATA_HOME", written);
      return paths::ensure_app_dir();
    }();
    auto folders = paths::create_folders(written);
    if (in_own) {
      ASSERT_FALSE(transcripts);
      EXPECT_TRUE(refused(transcripts.error())) << transcripts.error().message();
      EXPECT_FALSE(fs::exists(home / "meetings")) << "no fall-back";
      ASSERT_FALSE(app_dir);
      EXPECT_TRUE(refused(app_dir.error())) << app_dir.error().message();
      if (!exists || below) {
        ASSERT_FALSE(folders);
        EXPECT_TRUE(refused(folders.error())) << folders.error().message();
      }
      EXPECT_EQ(nimbrel::test::entries_under(own), before) << "nothing made in the root's own folder";
    } else if (makeable) {
      ASSERT_TRUE(transcripts) << transcripts.error().message();
      EXPECT_EQ(transcripts->string(), written);
      EXPECT_TRUE(app_dir) << app_dir.error().message();
      EXPECT_TRUE(folders) << folders.error().message();
      EXPECT_TRUE(fs::is_directory(below ? target / "below" : target));
    } else if (folders) {
      ADD_FAILURE() << "made through a link whose target is missing";
    } else {
      EXPECT_FALSE(refused(folders.error())) << folders.error().message();
    }
  }
}

// Natively (NIMBREL_ROOT_FOLDERS unset or empty) every folder is the computer's; inside the root,
// a folder of the computer's that is mounted over a place in the root's own folder (the launcher
// does so with a home there) is the computer's.
TEST(HostFolders, NativelyAndMountedOverTheRootsFolderTheFoldersAreTheComputers) {
  TempDir tmp;
  const fs::path own = tmp.path() / "usr", disk = tmp.path() / "disk";
  fs::create_directories(own / "mounted");
  fs::create_directories(disk);
  for (const std::optional<std::string> unset : {std::optional<std::string>(), std::optional<std::string>("")}) {
    ScopedEnv root_folders("NIMBREL_ROOT_FOLDERS", unset);
    EXPECT_TRUE(paths::create_folders(own / "native"));
    EXPECT_TRUE(paths::ensure_transcripts_dir((own / "native").string()));
  }
  if (::mount(disk.c_str(), (own / "mounted").c_str(), nullptr, MS_BIND, nullptr) != 0)
    GTEST_SKIP() << "no bind mount here: " << std::strerror(errno);
  {
    ScopedEnv root_folders("NIMBREL_ROOT_FOLDERS", own.string());
    auto made = paths::ensure_transcripts_dir((own / "mounted/meetings").string());
    EXPECT_TRUE(made) << made.error().message();
    EXPECT_TRUE(fs::is_directory(disk / "meetings"));
    EXPECT_FALSE(paths::ensure_transcripts_dir((own / "beside").string()));
  }
  ::umount2((own / "mounted").c_str(), MNT_DETACH);
}

// The computer's own root, as the launcher hands it over (NIMBREL_HOST_ROOT, opened outside the
// namespace), stands here as a copy of this test's mounts taken before a disk is mounted: the
// disk's folder as the program sees it now is not the one that root shows at that path, so no
// folder is made on the disk and no transcripts folder chosen there, while a folder beside the
// disk is. A handed-over root that is not the folder named (another device and inode), or a
// closed descriptor, counts for nothing.
TEST(HostFolders, AFolderTheComputerHasNotAtThatPathIsRefused) {
  TempDir tmp;
  const fs::path disk = tmp.path() / "disk", late = disk / "late";
  fs::create_directories(late);
  nimbrel::test::LateDisk mounted(late);
  if (!mounted.skipped().empty()) GTEST_SKIP() << mounted.skipped();

  const int root = ::open(mounted.view().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(root, &st), 0);
  ScopedEnv handed("NIMBREL_HOST_ROOT", std::format("{}:{}:{}", root, st.st_dev, st.st_ino));
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  for (const fs::path& p : {late / "meetings", late / "a/b"}) {
    auto made = paths::create_folders(p);
    ASSERT_FALSE(made) << p;
    EXPECT_EQ(made.error().message(), p.string() + " cannot be reached: " +
                                          ("inside the build root, " + late.string() +
                                           " is not the folder this computer has there"));
  }
  auto chosen = paths::ensure_transcripts_dir((late / "meetings").string());
  ASSERT_FALSE(chosen);
  EXPECT_TRUE(fs::is_empty(late));
  EXPECT_FALSE(fs::exists(tmp.path() / "home/meetings"));
  EXPECT_TRUE(paths::ensure_transcripts_dir((disk / "beside").string()));
  EXPECT_TRUE(fs::is_directory(disk / "beside"));

  // The descriptor was taken over (and the one handed over closed); one that is not the folder
  // named is not believed.
  EXPECT_EQ(::fcntl(root, F_GETFD), -1);
  const int opened = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(opened, 0);
  // (Numbers of their own: the one handed over may be reused.)
  const int other = ::fcntl(opened, F_DUPFD_CLOEXEC, 900), closed = 990;
  ::close(opened);
  ASSERT_GE(other, 0);
  for (const std::string& wrong : {std::format("{}:{}:{}", other, st.st_dev, st.st_ino), std::format("{}:1:2", other),
                                   std::format("{}:{}:{}", closed, st.st_dev, st.st_ino), std::string("x:1:2")}) {
    ScopedEnv misnamed("NIMBREL_HOST_ROOT", wrong);
    auto made = paths::create_folders(late / ("made-" + std::to_string(other)));
    EXPECT_TRUE(made) << wrong << ": " << made.error().message();
  }
  ::close(other);
}
