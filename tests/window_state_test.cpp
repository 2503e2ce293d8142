/*
 * Checks that window states survive a save and load through one JSON file keyed by window name,
 * that bad files load as nothing, and that a failed save returns an error.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "support/process.hpp"
#include "window_state.hpp"

namespace ws = nimbrel::window_state;

TEST(WindowState, SaveAndLoad) {
  nimbrel::test::TempDir dir;
  auto file = dir.path / ws::kFileName;
  // A position may be absent, and must load as absent rather than as 0.
  const ws::State cases[] = {
      {1100, 720, 40, 60, false},
      {900, 600, std::nullopt, std::nullopt, false},
      {1280, 800, -20, 0, true},  // positions left of the first monitor are kept
  };
  for (const auto& s : cases) {
    ASSERT_TRUE(ws::save(file, "main", s));
    EXPECT_EQ(ws::load(file, "main"), s);
  }
}

TEST(WindowState, OtherWindowsAreKept) {
  nimbrel::test::TempDir dir;
  auto file = dir.path / ws::kFileName;
  ASSERT_TRUE(ws::save(file, "other", {800, 500, 1, 2, false}));
  // The second save has to merge into the file; rewriting it with "main" alone would lose "other".
  ASSERT_TRUE(ws::save(file, "main", {1000, 700, 3, 4, true}));
  EXPECT_EQ(ws::load(file, "other"), (ws::State{800, 500, 1, 2, false}));
  EXPECT_EQ(ws::load(file, "main"), (ws::State{1000, 700, 3, 4, true}));
}

TEST(WindowState, UnusableFilesGiveNothing) {
  nimbrel::test::TempDir dir;
  auto file = dir.path / ws::kFileName;
  EXPECT_FALSE(ws::load(file, "main"));  // missing
  const char* contents[] = {
      "not json",
      "[]",
      R"({"main": {"width": 0, "height": 700}})",
      R"({"main": {"width": "wide", "height": 700}})",
      R"({"other": {"width": 900, "height": 700}})",
  };
  for (const char* text : contents) {
    // The temporary stream truncates the file and closes at the end of this statement, so `load`
    // sees the whole new text.
    std::ofstream(file) << text;
    EXPECT_FALSE(ws::load(file, "main")) << text;
  }
  // A corrupt file is replaced by the next save.
  ASSERT_TRUE(ws::save(file, "main", {900, 600, std::nullopt, std::nullopt, false}));
  EXPECT_TRUE(ws::load(file, "main"));
}

TEST(WindowState, SaveFailureIsReported) {
  nimbrel::test::TempDir dir;
  auto file = dir.path / ws::kFileName;
  // The folder is not empty, so it can't simply be replaced by a file.
  std::filesystem::create_directories(file / "inside");  // a folder where the file should be
  auto r = ws::save(file, "main", {900, 600, 1, 1, false});
  ASSERT_FALSE(r);
  // The message must carry the system's own cause.
  EXPECT_NE(r.error().message().find("(os error"), std::string::npos) << r.error().message();
}
