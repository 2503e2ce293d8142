#include <gtest/gtest.h>

#include <fstream>

#include "app/window_state.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

namespace ws = nimbrel::window_state;

TEST(WindowState, SaveAndLoad) {
  nimbrel::testing::TempDir dir;
  auto file = dir.path() / ws::kFileName;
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
  nimbrel::testing::TempDir dir;
  auto file = dir.path() / ws::kFileName;
  ASSERT_TRUE(ws::save(file, "other", {800, 500, 1, 2, false}));
  ASSERT_TRUE(ws::save(file, "main", {1000, 700, 3, 4, true}));
  EXPECT_EQ(ws::load(file, "other"), (ws::State{800, 500, 1, 2, false}));
  EXPECT_EQ(ws::load(file, "main"), (ws::State{1000, 700, 3, 4, true}));
}

TEST(WindowState, UnusableFilesGiveNothing) {
  nimbrel::testing::TempDir dir;
  auto file = dir.path() / ws::kFileName;
  EXPECT_FALSE(ws::load(file, "main"));  // missing
  const char* contents[] = {
      "not json",
      "[]",
      R"({"main": {"width": 0, "height": 700}})",
      R"({"main": {"width": "wide", "height": 700}})",
      R"({"other": {"width": 900, "height": 700}})",
  };
  for (const char* text : contents) {
    std::ofstream(file) << text;
    EXPECT_FALSE(ws::load(file, "main")) << text;
  }
  // A corrupt file is replaced by the next save.
  ASSERT_TRUE(ws::save(file, "main", {900, 600, std::nullopt, std::nullopt, false}));
  EXPECT_TRUE(ws::load(file, "main"));
}

TEST(WindowState, SaveFailureIsReported) {
  nimbrel::testing::TempDir dir;
  auto file = dir.path() / ws::kFileName;
  std::filesystem::create_directories(file / "inside");  // a folder where the file should be
  auto r = ws::save(file, "main", {900, 600, 1, 1, false});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("(os error"), std::string::npos) << r.error().message();
}

TEST(WindowState, SavedPositionMustStillBeOnAMonitor) {
  const std::vector<ws::Rect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    ws::State state;
    bool visible;
  } cases[] = {
      {{1100, 720, 30, 40, false}, true},
      {{1100, 720, 2500, 100, false}, true},      // on the second monitor
      {{1100, 720, -1000, 0, false}, true},       // partly off the left edge, still reachable
      {{1100, 720, 3400, 0, false}, false},       // right of every monitor
      {{1100, 720, 100, 1060, false}, false},     // only a 20-pixel strip shows
      {{1100, 720, 100, 5000, false}, false},     // a monitor that is gone
      {{1100, 720, std::nullopt, std::nullopt, false}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ws::position_visible(c.state, monitors), c.visible) << c.state.x.value_or(-1) << "," << c.state.y.value_or(-1);
  EXPECT_FALSE(ws::position_visible({1100, 720, 0, 0, false}, {}));
}
