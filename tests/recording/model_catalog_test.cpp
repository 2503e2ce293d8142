// The model catalog, its folders, and downloads from a loopback stand-in for the model hub.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "recording/model_catalog.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/support/process.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
namespace catalog = nimbrel::recording::model_catalog;
using nimbrel::testing::FakeHub;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;
using nimbrel::testing::write_file;

// Checks catalog lookups, paths and removal on temporary folders, then runs real downloads against
// a hub served by the test process itself. The Download fixture points the catalog at its own
// FakeHub; a test registers bodies with serve(), calls download(), and compares the result,
// progress calls, log and folder contents. Held-back bodies and request counts fix the order of
// concurrent downloads. The last test does its work as a child process, started by the test before
// it through environment variables. Lookups go through model(), which throws on an unknown name,
// so tests can bind a reference without a null check.
const catalog::Model& model(std::string_view name) {
  const auto* m = catalog::find(name);
  if (!m) throw std::runtime_error("no model " + std::string(name));
  return *m;
}

TEST(ModelCatalog, EntriesAndLookupAreExact) {
  std::vector<std::string> names;
  for (const auto& m : catalog::catalog()) names.emplace_back(m.name);
  // Comparing whole vectors fixes the order of the entries as well as their names, so a new model
  // has to be added here at its place.
  EXPECT_EQ(names, (std::vector<std::string>{"tiny", "base", "small", "medium", "large-v3-turbo", "large-v3",
                                             "parakeet-v3"}));
  // Near misses: other case, a trailing space, an empty name and a bare prefix. A lookup that
  // trimmed, folded case or matched prefixes would return an entry for one of them.
  for (auto name : {"Tiny", "tiny ", "", "large-v3-Turbo", "parakeet"}) EXPECT_EQ(catalog::find(name), nullptr) << name;
  // One name is a prefix of the other, so the two pointers would be equal if find() stopped
  // comparing at the shorter length.
  EXPECT_NE(catalog::find("large-v3"), catalog::find("large-v3-turbo"));
  // The dumped text is compared, not the parsed value, so key names, number format and the order
  // of the files all count.
  EXPECT_EQ(catalog::to_json(model("parakeet-v3")).dump(),
            R"({"name":"parakeet-v3","engine":"parakeet","repo":"brelvane/parakeet-tdt-0.6b-v3-onnx",)"
            R"("files":["encoder-model.int8.onnx","decoder_joint-model.int8.onnx","vocab.txt"],)"
            R"("size_mb":670,"multilingual":true})");
}

TEST(ModelCatalog, PathsAndWhetherDownloaded) {
  TempDir tmp;
  const fs::path base = tmp.path();
  // A model of one file maps to that file, while one of several files maps to a folder named after
  // the model.
  EXPECT_EQ(catalog::model_path(base, model("tiny")), base / "models" / "ggml-tiny.bin");
  EXPECT_EQ(catalog::model_path(base, model("parakeet-v3")), base / "models" / "parakeet-v3");
  EXPECT_EQ(catalog::tmp_path(base / "models" / "ggml-tiny.bin"), base / "models" / "ggml-tiny.bin.download");

  const auto& parakeet = model("parakeet-v3");
  const auto dir = catalog::install_dir(base, parakeet);
  fs::create_directories(dir);
  write_file(dir / "encoder-model.int8.onnx", "e");
  write_file(dir / "decoder_joint-model.int8.onnx", "d");
  // The leftover's name is not "vocab.txt", so two of the three required names exist and the model
  // must still count as missing.
  write_file(dir / "vocab.txt.download", "v");
  EXPECT_FALSE(catalog::is_downloaded(base, parakeet)) << "two files and a leftover";
  fs::create_directory(dir / "vocab.txt");  // any kind of entry counts
  EXPECT_TRUE(catalog::is_downloaded(base, parakeet));
}

TEST(ModelCatalog, RemoveTakesOnlyTheModelsOwnFiles) {
  TempDir tmp;
  const fs::path base = tmp.path();
  const auto models = base / "models";
  fs::create_directories(models / "parakeet-v3");
  // The "base" files are neighbours with the same naming pattern; they show that removing "tiny"
  // does not sweep up other models or their leftovers.
  for (auto f : {"ggml-tiny.bin", "ggml-tiny.bin.download", "ggml-base.bin", "ggml-base.bin.download"})
    write_file(models / f, "x");
  write_file(models / "parakeet-v3" / "vocab.txt.download", "x");

  ASSERT_TRUE(catalog::remove(base, model("tiny")));
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(models / "ggml-tiny.bin.download"));
  EXPECT_TRUE(fs::exists(models / "ggml-base.bin"));
  EXPECT_TRUE(fs::exists(models / "ggml-base.bin.download"));
  // Nothing of this model exists, and that counts as success: remove() promises that the model is
  // gone, not that it was there.
  ASSERT_TRUE(catalog::remove(base, model("small"))) << "never downloaded";
  ASSERT_TRUE(catalog::remove(base, model("parakeet-v3")));
  // The folder held just an unfinished ".download" file, so an incomplete model is cleared as
  // well.
  EXPECT_FALSE(fs::exists(models / "parakeet-v3"));
  EXPECT_TRUE(fs::exists(models));

  // A folder where the file should be: the removal fails with the system's error.
  fs::create_directories(models / "ggml-medium.bin" / "inside");
  // The folder in the file's place is not empty, so neither removing a file nor removing an empty
  // folder can succeed there.
  auto r = catalog::remove(base, model("medium"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();
}

// Progress calls of one download.
struct Calls {
  // Guards the list while a download reports. The tests read the list without it, which is sound
  // because they do so after download() has returned.
  std::mutex mu;
  // Bytes done so far, then the total, which is nullopt when the total is not known.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> list;
  // The returned callable keeps a pointer to this object, so a Calls must outlive the download it
  // is given to.
  catalog::Progress progress() {
    return [this](std::uint64_t d, std::optional<std::uint64_t> t) {
      std::lock_guard lock(mu);
      list.emplace_back(d, t);
    };
  }
};

// Gives each test a fresh hub and data folder. Members are built before the constructor's body
// runs, so hub already has an address when the settings are made. The 60 seconds are the stall
// limit; a test that needs another value sets the hub again, and the next fixture puts this one
// back.
class Download : public ::testing::Test {
 protected:
  Download() { catalog::set_hub_settings_for_tests({hub.base_url(), std::chrono::seconds(60)}); }

  // Serves each file of the model with the given bodies (and tweaks).
  void serve(const catalog::Model& m, std::vector<FakeHub::File> files) {
    // Bodies are matched to the model's files by position, so the list must not be longer than
    // m.files.
    for (std::size_t i = 0; i < files.size(); ++i) hub.serve(path_of(m, i), files[i]);
  }
  // The request path the catalog is expected to ask for, also used as the key for counting
  // requests: index 2 of parakeet-v3 gives
  // "brelvane/parakeet-tdt-0.6b-v3-onnx/resolve/main/vocab.txt".
  static std::string path_of(const catalog::Model& m, std::size_t i) {
    return std::string(m.repo) + "/resolve/main/" + std::string(m.files[i]);
  }

  FakeHub hub;
  TempDir tmp;
};

TEST_F(Download, ThreeFilesCountAsOneProgressAndLandUnderTheirNames) {
  const auto& m = model("parakeet-v3");
  // Unequal sizes that add up to 70000 + 5000 + 4 = 75004 bytes, the total each progress call must
  // name.
  const std::string a(70000, 'a'), b(5000, 'b'), c = "tok\n";
  serve(m, {{a}, {b}, {c}});
  Calls calls;
  auto r = catalog::download(tmp.path(), m, calls.progress());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, tmp.path() / "models" / "parakeet-v3");
  EXPECT_EQ(read_file(*r / "encoder-model.int8.onnx"), a);
  EXPECT_EQ(read_file(*r / "decoder_joint-model.int8.onnx"), b);
  EXPECT_EQ(read_file(*r / "vocab.txt"), c);
  EXPECT_FALSE(fs::exists(*r / "vocab.txt.download"));
  EXPECT_TRUE(catalog::is_downloaded(tmp.path(), m));

  ASSERT_FALSE(calls.list.empty());
  std::uint64_t last = 0;
  for (auto [d, t] : calls.list) {
    // Strictly greater, starting from 0: a call with no new bytes, or a count that starts over at
    // the second file, fails here.
    EXPECT_GT(d, last) << "one growing count";
    last = d;
    // The full total is due from the first call on, so the sizes of all three files must be known
    // before the first body is reported.
    EXPECT_EQ(t, a.size() + b.size() + c.size());
  }
  EXPECT_EQ(last, a.size() + b.size() + c.size());
}

TEST_F(Download, AFileWithoutSizeLeavesTheTotalUnknownAndAnExistingModelIsReplaced) {
  const auto& m = model("parakeet-v3");
  // One missing size in the middle is enough to make the whole total unknown, even though the
  // other two files declare theirs.
  serve(m, {{"one"}, {.body = "two", .head_without_length = true}, {"three"}});
  const auto dir = tmp.path() / "models" / "parakeet-v3";
  fs::create_directories(dir);
  write_file(dir / "vocab.txt", "old");
  // Longer than the new body "three", so writing over it without emptying it first would leave its
  // tail in the installed file.
  write_file(dir / "vocab.txt.download", "stale leftover that is longer");
  Calls calls;
  ASSERT_TRUE(catalog::download(tmp.path(), m, calls.progress()));
  ASSERT_EQ(calls.list.size(), 3u);
  for (auto [d, t] : calls.list) EXPECT_EQ(t, std::nullopt);
  // 3 + 3 + 5 bytes: the count still runs across the files when the total is unknown.
  EXPECT_EQ(calls.list.back().first, 11u);
  EXPECT_EQ(read_file(dir / "vocab.txt"), "three");
  EXPECT_FALSE(fs::exists(dir / "vocab.txt.download"));
}

// What is left at a file's ".download" name: a file or a link there is removed (a link itself,
// never what it points to) and the download written in its place, so no file outside is written
// and the model never becomes a link; a FIFO or a folder there fails the download at once and
// stays, nothing written into it.
TEST_F(Download, WhatIsLeftAtTheDownloadNameIsNeverWrittenThrough) {
  const auto& m = model("tiny");
  serve(m, {{"model bytes"}});
  const auto models = tmp.path() / "models";
  const auto target = models / "ggml-tiny.bin", part = catalog::tmp_path(target);
  // The make functions capture part and tmp by reference and run inside the loop, after the models
  // folder has been emptied and made again.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string error;  // empty: downloaded
  } cases[] = {
      {"a stale file", [&] { write_file(part, "stale leftover"); }, ""},
      {"a link to a file outside", [&] { fs::create_symlink(tmp.path() / "outside.txt", part); }, ""},
      {"a dangling link", [&] { fs::create_symlink(tmp.path() / "missing.txt", part); }, ""},
      {"a FIFO", [&] { nimbrel::testing::make_fifo(part); }, "not a regular file"},
      {"a folder", [&] { fs::create_directories(part / "inside"); }, "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(models);
    fs::create_directories(models);
    write_file(tmp.path() / "outside.txt", "outside\n");
    c.make();
    // A reader on the FIFO, so that opening it for writing would not wait: whatever was written
    // into it shows here.
    nimbrel::UniqueFd reader;
    // symlink_status looks at the entry itself rather than what a link leads to. O_NONBLOCK lets
    // this open return although no writer is there yet.
    if (fs::is_fifo(fs::symlink_status(part))) reader = nimbrel::UniqueFd(::open(part.c_str(), O_RDONLY | O_NONBLOCK));

    auto r = catalog::download(tmp.path(), m, {});
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().describe();
      // Checked without following links: had the link been renamed into place, a plain
      // is_regular_file would accept it whenever it led to a regular file.
      ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
      EXPECT_EQ(read_file(target), "model bytes");
      // A plain exists() follows links and would call a dangling one absent, hiding a link left
      // behind.
      EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().describe().find(c.error), std::string::npos) << r.error().describe();
      EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
      EXPECT_TRUE(fs::exists(fs::symlink_status(part)));
    }
    if (reader.valid()) {
      char byte = 0;
      // With nothing written, read gives 0 when no writer is open, or -1 when one is still open; a
      // result of 1 means that a byte went into the pipe.
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the model went into the FIFO";
    }
    EXPECT_EQ(read_file(tmp.path() / "outside.txt"), "outside\n");
    // Opening the dangling link for writing with creation allowed would have made this file.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "missing.txt")));
  }
}

TEST_F(Download, FailuresNameTheFileAndKeepWhatWasWritten) {
  const auto& m = model("parakeet-v3");
  const auto dir = tmp.path() / "models" / "parakeet-v3";
  const std::string body(50000, 'z');
  // The failing answer is given to the second of three files, so one run shows what happens to the
  // file before it, to the file itself and to the one after.
  struct Case {
    std::string what;
    FakeHub::File second;
    std::string message;
    std::optional<std::string> part;  // the second file's ".download" contents, or none when absent
  };
  const std::vector<Case> cases = {
      {"404", {.body = "gone", .status = 404}, "download failed for decoder_joint-model.int8.onnx: HTTP 404 Not Found",
       std::nullopt},
      {"503", {.body = "", .status = 503},
       "download failed for decoder_joint-model.int8.onnx: HTTP 503 Service Unavailable", std::nullopt},
      {"status without a standard phrase", {.body = "x", .status = 599},
       "download failed for decoder_joint-model.int8.onnx: HTTP 599", std::nullopt},
      {"truncated", {.body = body, .cut_at = 1000},
       "download of decoder_joint-model.int8.onnx failed: the body ended before its declared length",
       body.substr(0, 1000)},
      // Without a length the early close looks like the end: the size from HEAD tells.
      {"truncated without a length", {.body = body, .cut_at = 1000, .get_without_length = true},
       "download of decoder_joint-model.int8.onnx failed: the body ended before its declared length (1000 bytes where "
       "50000 were declared)",
       body.substr(0, 1000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from nothing; otherwise the first file or a ".download" file of the
    // previous case could satisfy the checks below.
    fs::remove_all(tmp.path() / "models");
    serve(m, {{"first"}, c.second, {"third"}});
    auto r = catalog::download(tmp.path(), m, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.message)) << r.error().message();
    EXPECT_EQ(read_file(dir / "encoder-model.int8.onnx"), "first") << "the file before stays";
    EXPECT_FALSE(fs::exists(dir / "decoder_joint-model.int8.onnx"));
    // An HTTP error leaves no partial file, while a body cut short leaves exactly the 1000 bytes
    // that arrived.
    if (c.part)
      EXPECT_EQ(read_file(dir / "decoder_joint-model.int8.onnx.download"), *c.part);
    else
      EXPECT_FALSE(fs::exists(dir / "decoder_joint-model.int8.onnx.download"));
    EXPECT_FALSE(fs::exists(dir / "vocab.txt")) << "later files are not tried";
    // The hub lives through the whole loop, so this also covers the earlier cases: the third file
    // is not requested in any of them.
    EXPECT_EQ(hub.gets(path_of(m, 2)), 0);
    EXPECT_FALSE(catalog::is_downloaded(tmp.path(), m));
  }
}

TEST_F(Download, ABodyWithoutItsLengthIsHeldToTheSizeFromHead) {
  const auto& m = model("tiny");
  const auto target = tmp.path() / "models" / "ggml-tiny.bin";
  const std::string body(50000, 'w');
  struct Case {
    std::string what;
    FakeHub::File file;
    std::string failure;  // empty: the file lands whole
    bool warned = false;  // its length could not be checked
  };
  // The size from HEAD stands in when GET declares none: 50000 bytes pass against 50000 and fail
  // against 1000 or 60000. With no size from either, the body is accepted as it came and a log
  // line is the only sign. The expected text of the longer case ends at the bracket, leaving the
  // byte count open.
  const std::vector<Case> cases = {
      {"as long as HEAD said", {.body = body, .get_without_length = true}, ""},
      {"longer than HEAD said", {.body = body, .get_without_length = true, .head_length = 1000},
       "download of ggml-tiny.bin failed: the body ended before its declared length ("},
      {"shorter than HEAD said", {.body = body, .get_without_length = true, .head_length = 60000},
       "download of ggml-tiny.bin failed: the body ended before its declared length (50000 bytes where 60000 were "
       "declared)"},
      {"no size anywhere", {.body = body, .head_without_length = true, .get_without_length = true}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp.path() / "models");
    serve(m, {c.file});
    // Made anew for each case, so a warning from one round cannot count for the next.
    nimbrel::testing::CapturedLog log("nimbrel::recording");
    auto r = catalog::download(tmp.path(), m, {});
    // Compares two booleans, so the warning must be absent in the cases that could be checked, not
    // just present in the one that could not.
    EXPECT_EQ(log.text().find("the length of ggml-tiny.bin could not be checked") != std::string::npos, c.warned)
        << log.text();
    if (c.failure.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(read_file(target), body);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(c.failure)) << r.error().message();
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(catalog::tmp_path(target)));
  }
}

TEST_F(Download, ModelsAreTheUsersAlone) {
  const auto& m = model("parakeet-v3");
  serve(m, {{"one"}, {"two"}, {"three"}});
  auto r = catalog::download(tmp.path(), m, {});
  ASSERT_TRUE(r) << r.error().message();
  // Neither folder existed before, so this download made both; the shared parent and the model's
  // own folder are checked separately.
  EXPECT_EQ(nimbrel::testing::file_mode(tmp.path() / "models"), 0700u);
  EXPECT_EQ(nimbrel::testing::file_mode(*r), 0700u);
  for (auto file : m.files) EXPECT_EQ(nimbrel::testing::file_mode(*r / file), 0600u) << file;
}

TEST_F(Download, AStalledBodyFailsAfterTheStallTimeOut) {
  // Replaces the fixture's 60 seconds, so the test waits about a second and a half.
  catalog::set_hub_settings_for_tests({hub.base_url(), std::chrono::milliseconds(1500)});
  const auto& m = model("tiny");
  const std::string body(20000, 's');
  // After 300 bytes the connection stays open and silent. Neither an end of the body nor an error
  // arrives, so the time limit alone can end the download.
  serve(m, {{.body = body, .cut_at = 300, .stall = true}});
  auto r = catalog::download(tmp.path(), m, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "download of ggml-tiny.bin failed: no data for 1.5 s");
  EXPECT_EQ(read_file(tmp.path() / "models" / "ggml-tiny.bin.download"), body.substr(0, 300));
  EXPECT_FALSE(fs::exists(tmp.path() / "models" / "ggml-tiny.bin"));
}

TEST_F(Download, AHubThatCannotBeReachedFailsWithTheTransportsText) {
  // A loopback port where no server is expected, so the connection is refused at once and the
  // stall limit plays no part.
  catalog::set_hub_settings_for_tests({"http://127.0.0.1:1/", std::chrono::seconds(60)});
  auto r = catalog::download(tmp.path(), model("tiny"), {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("download of ggml-tiny.bin failed: could not connect")) << r.error().message();
  // The connection fails before there is anything to store, so not even an empty partial file may
  // appear.
  EXPECT_FALSE(fs::exists(tmp.path() / "models" / "ggml-tiny.bin.download"));
}

TEST_F(Download, AFolderWhereTheModelsFolderShouldBeFailsWithTheSystemsError) {
  // A regular file takes the name of the models folder, so that folder cannot be created.
  write_file(tmp.path() / "models", "a file");
  auto r = catalog::download(tmp.path(), model("tiny"), {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("os error"), std::string::npos) << r.error().message();
}

TEST_F(Download, ASecondDownloadOfTheSameModelWaitsForTheFirstAndSharesItsResult) {
  const auto& m = model("base");
  const std::string body(30000, 'q');
  // The body is held back until release(), which keeps the first transfer running for as long as
  // the second caller needs to arrive.
  serve(m, {{.body = body, .gated = true}});
  nimbrel::testing::CapturedLog log("nimbrel::recording", spdlog::level::info);
  Calls first_calls, second_calls;
  // The lambdas use locals by reference. Futures from std::async wait in their destructors and are
  // declared after those locals, so an early exit from the test does not leave a thread with
  // dangling references.
  auto first = std::async(std::launch::async, [&] { return catalog::download(tmp.path(), m, first_calls.progress()); });
  while (hub.gets(path_of(m, 0)) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Started after the hub has seen the first request, so it is certain which of the two calls owns
  // the transfer.
  auto second = std::async(std::launch::async, [&] { return catalog::download(tmp.path(), m, second_calls.progress()); });
  // The log line shows that the second call has joined. Releasing earlier could let the first
  // finish, and the second would then fetch the file itself.
  while (log.text().find("already downloading") == std::string::npos)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  hub.release();
  auto r1 = first.get(), r2 = second.get();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(*r1, *r2);
  EXPECT_EQ(hub.gets(path_of(m, 0)), 1) << "one transfer for both";
  EXPECT_EQ(read_file(*r1), body);
  EXPECT_FALSE(first_calls.list.empty());
  // The waiting call shares the result but gets no progress calls of its own.
  EXPECT_TRUE(second_calls.list.empty());

  // Once it has finished, a new download fetches again.
  ASSERT_TRUE(catalog::download(tmp.path(), m, {}));
  // The count runs on from the 1 above: sharing ends with the transfer, and a finished model is
  // not taken as a reason to skip a new download.
  EXPECT_EQ(hub.gets(path_of(m, 0)), 2);
}

// The served model of the test below: bytes that differ along the file, so that a file put
// together from two writers, or cut short, shows.
std::string two_programs_body() {
  std::string body(600000, '\0');
  // Within a stretch of 4093 bytes the values repeat every 251 positions; i / 4093 shifts the
  // pattern by one at each new stretch. Position 4093 holds 38 where the unshifted pattern would
  // give 37, so misplaced pieces do not line up by chance.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 7 + i / 4093) % 251);
  return body;
}

// The variables that turn the child test below into one of the two downloading programs.
constexpr const char* kChildHub = "NIMBREL_TEST_DOWNLOAD_HUB";
// The data folder shared by both programs. The child test needs this and the hub's address, and
// skips itself if either is unset.
constexpr const char* kChildBase = "NIMBREL_TEST_DOWNLOAD_BASE";

// Two programs download one model at once (the page's download in one, the start-up download of
// another program with the same data folder): the second waits while the first writes, then
// downloads in full as always; each finds the served bytes at the model's path when its download
// has ended, and the ".download" file of one is never taken for the other's.
TEST_F(Download, TwoProgramsDownloadingOneModelTakeTurns) {
  const auto& m = model("base");
  // The first body is held back until the second program has come.
  serve(m, {{.body = two_programs_body(), .gated = true}});
  // The path of the running test binary, so the children are this same program started again with
  // a filter that picks the one child test.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // Separate processes share no memory, so the wait that serves two threads cannot help here; the
  // programs can meet only through the data folder. Each child's output goes to its own text file,
  // which is read below for the waiting message and for failure reports.
  auto start = [&](const std::string& name) {
    return nimbrel::test::spawn({self, "--gtest_filter=DownloadingProgram.*"},
                                {{kChildHub, hub.base_url()}, {kChildBase, tmp.path().string()}},
                                tmp.path() / (name + ".txt"));
  };
  const pid_t first = start("first");
  // The second program starts only once the first one's request has arrived, which settles who
  // goes first.
  ASSERT_TRUE(nimbrel::testing::eventually([&] { return hub.gets(path_of(m, 0)) == 1; }));
  const pid_t second = start("second");
  // The outcome is kept and checked after release(): an assertion that left the test here would
  // leave the first child stuck on a body that never comes.
  const bool waited = nimbrel::testing::eventually([&] {
    return read_file(tmp.path() / "second.txt").find("is being downloaded by another program; waiting for it") !=
           std::string::npos;
  });
  hub.release();
  EXPECT_TRUE(waited) << read_file(tmp.path() / "second.txt");
  // Exit code 0 means that the child's own checks passed, including its comparison of the
  // installed bytes.
  EXPECT_EQ(nimbrel::test::wait_exit(first, std::chrono::minutes(2)), 0) << read_file(tmp.path() / "first.txt");
  EXPECT_EQ(nimbrel::test::wait_exit(second, std::chrono::minutes(2)), 0) << read_file(tmp.path() / "second.txt");
  EXPECT_EQ(hub.gets(path_of(m, 0)), 2) << "the second downloaded in full after the first";
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of 600000 bytes.
  EXPECT_TRUE(read_file(catalog::model_path(tmp.path(), m)) == two_programs_body());
}

// One of the two programs above: downloads the model and reads what it installed.
TEST(DownloadingProgram, InstallsTheServedBytes) {
  const char* hub = std::getenv(kChildHub);
  const char* base = std::getenv(kChildBase);
  // In an ordinary run of the whole test program the variables are unset and this test does
  // nothing.
  if (!hub || !base) GTEST_SKIP() << "run by the test above only";
  // The info level is needed for the message about waiting to reach the output file that the
  // parent searches.
  nimbrel::log::init("nimbrel::recording=info");
  // The parent's hub setting exists in the parent's memory only, so the child has to make its own
  // from the address it was passed.
  catalog::set_hub_settings_for_tests({hub, std::chrono::seconds(60)});
  auto r = catalog::download(base, model("base"), {});
  ASSERT_TRUE(r) << r.error().describe();
  EXPECT_TRUE(read_file(*r) == two_programs_body()) << "a partial or mixed file (" << read_file(*r).size() << " bytes)";
}

}  // namespace
