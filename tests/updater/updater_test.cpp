// The self-updater against a feed on a loopback HTTPS server (reached through the HTTP client's
// test seam): which versions it offers, the download
// with its progress, minisign signatures made by the minisign tool itself (good, tampered
// archive, tampered trusted comment, another key, the older unhashed form), the install into a
// version folder with the "current" link, and a check after a reload reporting the installed
// version.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"
#include "tests/support/update_fixture.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"
#include "updater/updater.hpp"
#include "updater/version.hpp"

namespace nimbrel::updater {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

std::string read(const fs::path& p) { return testing::read_file(p); }

// Members are built in order: `app_dir` and `fx` take their paths from `tmp`, and `archive` refers
// into `fx`, so `tmp` must stay first and `archive` after `fx`. GoogleTest builds a new fixture
// object for each test, so nothing installed by one test is seen by the next.
class UpdaterTest : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path app_dir = tmp.path() / "app";
  testing::UpdateFixture fx{tmp.path() / "work"};
  const std::string& archive = fx.archive;

  void SetUp() override { fs::create_directories(app_dir); }

  // Returns a fresh copy, so a test can change one field before it builds an `Updater`. The
  // running version 0.3.3 is the baseline of the tests: 0.4.0 counts as newer, 0.3.3 and
  // 0.3.3-rc.1 do not.
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.feed_url = fx.feed_url();
    s.public_key = fx.keys.setting();
    s.app_dir = app_dir;
    s.running_version = "0.3.3";
    s.stall_timeout = std::chrono::seconds(10);
    return s;
  }

  // Serves a feed offering `version` for `platform` with the given signature text.
  void serve_feed(const std::string& version, const std::string& signature, const std::string& platform = "linux-x86_64") {
    fx.serve(version, signature, platform);
  }

  std::string good_signature() { return fx.good_signature(); }
};

TEST(VersionTest, OrderAndRefusals) {
  // Each pair pins one rule of the order. Numbers compare as numbers, so 0.9.9 comes before 0.10.0
  // although text order says the reverse; a pre-release comes before its release; a longer
  // pre-release follows its own prefix; a numeric part comes before a lettered one, as 9 before a.
  const std::vector<std::pair<std::string, std::string>> ascending = {
      {"0.3.3", "0.4.0"},       {"0.9.9", "0.10.0"},           {"1.0.0-rc.1", "1.0.0"},
      {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-beta"}, {"1.0.0-2", "1.0.0-10"},
      {"1.0.0-9", "1.0.0-a"},    {"v1.2.3", "1.2.4"},
  };
  for (const auto& [lo, hi] : ascending) {
    auto a = parse_version(lo), b = parse_version(hi);
    ASSERT_TRUE(a && b) << lo << " " << hi;
    // Both directions are asked, so `<` and `>` cannot disagree on a pair.
    EXPECT_TRUE(*a < *b) << lo << " < " << hi;
    EXPECT_TRUE(*b > *a) << hi << " > " << lo;
  }
  // Build metadata does not make another release, yet `text()` keeps it; only the leading "v" is
  // dropped.
  EXPECT_TRUE(same_release(*parse_version("1.2.3+build.5"), *parse_version("1.2.3")));
  EXPECT_EQ(parse_version("v1.2.3-rc.1+b7")->text(), "1.2.3-rc.1+b7");
  // The version names a folder: nothing but a well-formed version is accepted.
  for (std::string bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.3-", "1.2.3-01", "../../1.2.3", "1.2.3/..", "1.2.3+../x", "1.2.3-a b", ""}) {
    auto v = parse_version(bad);
    ASSERT_FALSE(v) << bad;
    EXPECT_EQ(v.error().message(), "invalid version: " + bad);
  }
}

// `check()` has three outcomes: an error, a success with an empty optional (nothing to offer), and
// a success with an update. An empty `error` in a case means the check itself must succeed, and
// `offered` then tells the last two apart.
TEST_F(UpdaterTest, ChecksOfferOnlyNewerVersionsForThisPlatform) {
  struct Case {
    std::string version;
    std::string platform;
    bool offered;
    std::string error;
  };
  // A feed without this platform is an error, not "no update". The expected text names
  // linux-x86_64, so the case relies on the updater looking for that platform.
  const std::vector<Case> cases = {
      {"0.4.0", "linux-x86_64", true, ""},
      {"0.3.3", "linux-x86_64", false, ""},
      {"0.3.2", "linux-x86_64", false, ""},
      {"0.3.3-rc.1", "linux-x86_64", false, ""},
      {"0.4.0", "darwin-aarch64", false, "the platform `linux-x86_64` was not found in the response `platforms` object"},
      {"../0.4.0", "linux-x86_64", false, "invalid version: ../0.4.0"},
  };
  // One updater serves all the cases, so each `check()` has to fetch the feed again rather than
  // reuse an earlier answer.
  Updater updater(settings());
  for (const auto& c : cases) {
    // "sig" is no real signature, and the check still succeeds: the signature is not judged until
    // the download.
    serve_feed(c.version, "sig", c.platform);
    auto found = updater.check();
    if (!c.error.empty()) {
      ASSERT_FALSE(found) << c.version;
      EXPECT_EQ(found.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(found) << found.error().describe();
    ASSERT_EQ(found->has_value(), c.offered) << c.version;
    if (c.offered) {
      // A handle above 0 can be passed to `download_and_install`; 0 is what an already installed
      // version carries.
      EXPECT_GT((*found)->rid, 0);
      EXPECT_EQ((*found)->version, "0.4.0");
      EXPECT_EQ((*found)->current_version, "0.3.3");
      EXPECT_EQ((*found)->notes, "Faster start");
      EXPECT_EQ((*found)->date, "2026-12-01T10:00:00Z");
      EXPECT_FALSE((*found)->installed);
    }
  }
  fx.serve_file("latest.json", "<html>");
  EXPECT_EQ(updater.check().error().message(), "the update feed is not JSON");
  fx.serve_file("latest.json", "gone", 404);
  EXPECT_EQ(updater.check().error().message(), "fetching the update feed");
  // The outer message stays general; the HTTP status is one step down the error chain.
  EXPECT_EQ(updater.check().error().chain()[1], "the update feed answered 404 Not Found");

  // The feed and the archive are https addresses only.
  auto plain = settings();
  plain.feed_url = "http://updates.example.test/latest.json";
  EXPECT_EQ(Updater(plain).check().error().message(), "the update feed is not an https address");
  // The scheme is matched without regard to case.
  EXPECT_TRUE(fetchable("HTTPS://updates.example/latest.json"));
  EXPECT_FALSE(fetchable("file:///tmp/latest.json"));
}

TEST_F(UpdaterTest, InstallsAVerifiedArchiveAndAReloadSeesItInstalled) {
  serve_feed("0.4.0", good_signature());
  fx.serve_file("update.tar.gz", archive);
  Updater updater(settings());
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  std::vector<DownloadEvent> events;
  // The callback fills `events` during the call, so the list must outlive it.
  auto done = updater.download_and_install((*found)->rid, [&](const DownloadEvent& e) { events.push_back(e); });
  ASSERT_TRUE(done) << done.error().describe();

  // At least one Started, one Progress and one Finished event.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().kind, DownloadEvent::Kind::Started);
  EXPECT_EQ(events.front().content_length, archive.size());
  EXPECT_EQ(events.back().kind, DownloadEvent::Kind::Finished);
  // The sum runs over all events, so it equals the archive's size only if Started and Finished add
  // nothing to it.
  std::uint64_t sum = 0;
  for (const auto& e : events) sum += e.chunk_length;
  EXPECT_EQ(sum, archive.size());

  // `read_symlink` gives the link's stored text, not its target. The text is relative, so it
  // resolves from `app_dir` wherever that folder lies.
  EXPECT_EQ(fs::read_symlink(app_dir / "current"), fs::path("versions/0.4.0"));
  EXPECT_EQ(read(installed_program(app_dir)), "#!/bin/sh\necho 0.4.0\n");
  struct stat st{};
  ASSERT_EQ(::stat(installed_program(app_dir).c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also holds.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(fs::read_symlink(app_dir / "current" / "lib" / "program"), fs::path("../nimbrel"));
  EXPECT_EQ(installed_version(app_dir)->text(), "0.4.0");
  // Only the version folder is left: no download, no unpacking folder.
  std::vector<std::string> left;
  // The iterator lists dot names too, so a leftover `.download-` file would show up here.
  for (const auto& e : fs::directory_iterator(app_dir / "versions")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"0.4.0"});
  // The handle is used up.
  EXPECT_FALSE(updater.download_and_install((*found)->rid, [](const DownloadEvent&) {}));

  // A page reloaded before the restart checks again: the installed version is ready.
  Updater reloaded(settings());
  auto again = reloaded.check();
  ASSERT_TRUE(again && *again);
  EXPECT_TRUE((*again)->installed);
  EXPECT_EQ((*again)->rid, 0);
  EXPECT_EQ((*again)->version, "0.4.0");
  EXPECT_EQ((*again)->notes, "Faster start");
  // A feed that has moved past it offers the newer one.
  serve_feed("0.5.0", good_signature());
  auto newer = reloaded.check();
  ASSERT_TRUE(newer && *newer);
  EXPECT_FALSE((*newer)->installed);
  EXPECT_EQ((*newer)->version, "0.5.0");
  // Once the new version runs, nothing waits any more.
  auto running = settings();
  // The feed offers 0.5.0 and "current" still points to 0.4.0; neither is newer than the running
  // 0.5.0, so the optional is empty.
  running.running_version = "0.5.0";
  EXPECT_FALSE(*Updater(running).check());
}

TEST_F(UpdaterTest, TheDownloadIsTheUsersAloneAndTheInstalledProgramRuns) {
  serve_feed("0.4.0", good_signature());
  fx.serve_file("update.tar.gz", archive);
  Updater updater(settings());
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  // This must match the name the updater gives its partial download, or the modes read below would
  // not be those of the archive.
  const fs::path download = app_dir / "versions" / ".download-0.4.0.tar.gz";
  std::vector<unsigned> modes;
  auto done = updater.download_and_install((*found)->rid, [&](const DownloadEvent& e) {
    // The mode is sampled while the download is under way, because the file is gone once the
    // install has succeeded.
    if (e.kind == DownloadEvent::Kind::Progress) modes.push_back(testing::file_mode(download));
  });
  ASSERT_TRUE(done) << done.error().describe();
  // Without this check the loop below would pass on an empty list.
  ASSERT_FALSE(modes.empty());
  for (unsigned mode : modes) EXPECT_EQ(mode, 0600u);
  // The unpacked files keep their modes: the program still runs.
  EXPECT_EQ(testing::file_mode(app_dir / "current" / "lib" / "notes.txt"), 0644u);
  EXPECT_EQ(test::command_output(testing::shell_quote(installed_program(app_dir))), "0.4.0\n");
}

TEST_F(UpdaterTest, RefusesArchivesThatDoNotVerifyAndInstallsNothing) {
  const std::string signature = good_signature();
  testing::MinisignKeys other = testing::make_minisign_keys(tmp.path() / "work", "other");
  struct Case {
    std::string name;
    std::string archive;
    std::string signature;
    std::string error;
  };
  std::string tampered = archive;
  // Flips a single bit in the middle and leaves the size alone, so only the signature can tell the
  // difference.
  tampered[tampered.size() / 2] ^= 0x01;
  std::string comment = signature;
  // Both texts are 14 characters long and only the trusted comment changes. The archive's own
  // signature still matches, so the refusal has to come from the second signature, which covers
  // the comment.
  comment.replace(comment.find("nimbrel update"), 14, "nimbrel-update");
  const std::vector<Case> cases = {
      {"tampered archive", tampered, signature, "the update's signature does not match the archive"},
      {"tampered trusted comment", archive, comment, "the update's trusted comment does not match its signature"},
      {"another key", archive, testing::minisign_sign(other, fx.archive_path()), "the update was signed with another key"},
      {"not a signature", archive, "hello", "the update's signature is not in minisign's format"},
  };
  for (const auto& c : cases) {
    serve_feed("0.4.0", c.signature);
    fx.serve_file("update.tar.gz", c.archive);
    Updater updater(settings());
    auto found = updater.check();
    // Even "hello" passes the check; each of these cases must fail in the download step.
    ASSERT_TRUE(found && *found) << c.name;
    auto done = updater.download_and_install((*found)->rid, [](const DownloadEvent&) {});
    ASSERT_FALSE(done) << c.name;
    EXPECT_TRUE(done.error().message().starts_with(c.error)) << c.name << ": " << done.error().message();
    // `symlink_status` does not follow the link, so a dangling "current" would also count as
    // present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_dir / "current"))) << c.name;
    EXPECT_FALSE(fs::exists(app_dir / "versions" / "0.4.0")) << c.name;
    EXPECT_FALSE(installed_version(app_dir));

    // The handle stays, so the same update can be tried again once the server has it right.
    if (c.name == "tampered archive") {
      fx.serve_file("update.tar.gz", archive);
      // Uses the same handle with no new `check()`, which shows that a failed install does not
      // spend it.
      ASSERT_TRUE(updater.download_and_install((*found)->rid, [](const DownloadEvent&) {}));
      EXPECT_EQ(installed_version(app_dir)->text(), "0.4.0");
      // The retry did install 0.4.0. Without this reset the next case would find "current" in
      // place, and its check would report an installed version instead of an update to download.
      fs::remove_all(app_dir);
      fs::create_directories(app_dir);
    }
  }
}

TEST_F(UpdaterTest, TheOlderUnhashedSignatureFormVerifies) {
  // The last argument asks for the unhashed form; `prehashed` is how the reader tells the two
  // forms apart.
  std::string legacy = testing::minisign_sign(fx.keys, fx.archive_path(), true);
  auto sig = read_signature(legacy);
  ASSERT_TRUE(sig);
  EXPECT_FALSE(sig->prehashed);
  EXPECT_TRUE(read_signature(good_signature())->prehashed);
  serve_feed("0.4.0", legacy);
  fx.serve_file("update.tar.gz", archive);
  Updater updater(settings());
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  auto done = updater.download_and_install((*found)->rid, [](const DownloadEvent&) {});
  ASSERT_TRUE(done) << done.error().describe();
  EXPECT_EQ(installed_version(app_dir)->text(), "0.4.0");
  // The key also reads as the key file's own text and as its key line alone.
  std::string file = read(fx.keys.pub);
  EXPECT_EQ(read_public_key(file)->key, read_public_key(fx.keys.setting())->key);
  // Cutting after the first newline drops the comment line and leaves the key line.
  EXPECT_EQ(read_public_key(file.substr(file.find('\n') + 1))->key_id, read_public_key(file)->key_id);
}

// The two settings fail at different points: without a feed address the check is refused, while
// without a key the check still works and the install is refused.
TEST_F(UpdaterTest, ABuildWithoutFeedOrKeyHasNoUpdates) {
  auto s = settings();
  s.feed_url.clear();
  EXPECT_EQ(Updater(s).check().error().message(), "updates are not set up in this build");
  serve_feed("0.4.0", good_signature());
  fx.serve_file("update.tar.gz", archive);
  s = settings();
  s.public_key.clear();
  Updater updater(s);
  auto found = updater.check();
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(updater.download_and_install((*found)->rid, [](const DownloadEvent&) {}).error().message(),
            "this build has no key to check updates with");
  // The missing key is noticed before any request for the archive goes out.
  EXPECT_EQ(fx.gets("update.tar.gz"), 0);
}

}  // namespace
}  // namespace nimbrel::updater
