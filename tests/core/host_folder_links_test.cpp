#include <gtest/gtest.h>

#include <algorithm>
#include <format>
#include <random>
#include <string>
#include <vector>

#include "core/paths.hpp"
#include "tests/support/folder_layout.hpp"
#include "tests/support/temp_env.hpp"

namespace {

namespace hfl_fs = std::filesystem;
namespace hfl_paths = nimbrel::paths;
using nimbrel::testing::ScopedEnv;
using nimbrel::testing::TempDir;

// ".." after a link is taken from where the link leads, not from the folder the link lies in:
// over generated layouts of links to links, each written absolute, relative, or through another
// link and ".." (a link to a folder beside the next one, then "..", then the next one's name, so
// that the text names the wrong side of the root's folder when read without following links), a
// transcripts folder is refused exactly when the folder it truly leads to lies in the root's own
// folder (the layout's own record says where), nothing is made there, and one on the computer's
// side is made where it leads.
TEST(HostFolderLinks, DotDotAfterALinkIsTakenFromWhereTheLinkLeads) {
  std::mt19937 random(20261216);
  const std::string names[] = {"a", "b c", "d.e", "\u00fc"};
  const auto pick = [&]() -> const std::string& { return names[random() % std::size(names)]; };
  for (int round = 0; round < 400; ++round) {
    TempDir tmp;
    const hfl_fs::path own = tmp.path() / "the root's etc", host = tmp.path() / "disk", home = tmp.path() / "home";
    hfl_fs::create_directories(own);
    hfl_fs::create_directories(host);
    ScopedEnv home_env("HOME", home.string());
    // The folder the path leads to, its first `made` folders there already.
    const bool in_own = random() % 2;
    const auto [target, exists] = nimbrel::test::partly_made(random, in_own ? own : host, pick);
    std::string trace;
    // A text that leads to `to` from the folder `from`, in one of three ways.
    int pivots = 0;
    const auto text_to = [&](const hfl_fs::path& to, const hfl_fs::path& from) -> std::string {
      switch (random() % 3) {
        case 0:
          return to.string();
        case 1:
          return to.lexically_relative(from).string();
        default: {
          if (!hfl_fs::is_directory(to.parent_path())) return to.string();
          // A folder beside `to`, a link to it on the other side, then "..".
          const hfl_fs::path beside = to.parent_path() / ("beside" + std::to_string(pivots));
          hfl_fs::create_directory(beside);
          const bool pivot_in_own = !(to.string().starts_with(own.string()));
          const hfl_fs::path folder = (pivot_in_own ? own : host) / ("pivots" + std::to_string(pivots));
          hfl_fs::create_directories(folder);
          const hfl_fs::path pivot = folder / (pick() + " pivot");
          hfl_fs::create_directory_symlink(random() % 2 ? beside : beside.lexically_relative(folder), pivot);
          ++pivots;
          return (pivot / ".." / to.filename()).string();
        }
      }
    };
    hfl_fs::path path = target;
    const int links = random() % 4;
    for (int i = 0; i < links; ++i) {
      const hfl_fs::path folder = (random() % 2 ? own : host) / ("links" + std::to_string(i));
      hfl_fs::create_directories(folder);
      const hfl_fs::path link = folder / (pick() + " link");
      const std::string text = text_to(path, folder);
      hfl_fs::create_directory_symlink(text, link);
      trace += std::format(" {} -> {};", link.string(), text);
      path = link;
    }
    std::string written = links > 0 || random() % 2 ? text_to(path, tmp.path()) : path.string();
    if (hfl_fs::path(written).is_relative()) written = (tmp.path() / written).string();
    const bool below = random() % 2;
    if (below) written += "/below";
    SCOPED_TRACE(std::format("round {}: {} leads to {} ({}, {}exists);{}", round, written, target.string(),
                             in_own ? "the root's own" : "the computer's", exists ? "" : "not ", trace));

    ScopedEnv root_folders("NIMBREL_ROOT_FOLDERS", own.string());
    const auto before = nimbrel::test::entries_under(own);
    auto chosen = hfl_paths::ensure_transcripts_dir(written);
    const bool refused = !chosen && chosen.error().message().find(", " + own.string() + " is the root's own, not this computer's") !=
                                        std::string::npos;
    if (in_own) {
      EXPECT_TRUE(refused) << (chosen ? "chosen" : chosen.error().message());
      EXPECT_EQ(nimbrel::test::entries_under(own), before) << "nothing made in the root's own folder";
      EXPECT_FALSE(hfl_fs::exists(home / "meetings")) << "no fall-back";
    } else {
      EXPECT_FALSE(refused) << chosen.error().message();
      if (exists) {
        ASSERT_TRUE(chosen) << chosen.error().message();
        EXPECT_TRUE(hfl_fs::is_directory(below ? target / "below" : target));
      }
      // Links and pivots only: nothing new in the root's own folder.
      EXPECT_EQ(nimbrel::test::entries_under(own), before);
    }
  }
}

}  // namespace
