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

TEST(WindowState, TheFileIsTheUsersAlone) {
  nimbrel::testing::TempDir dir;
  auto file = dir.path() / ws::kFileName;
  ASSERT_TRUE(ws::save(file, "main", {1000, 700, 3, 4, true}));
  EXPECT_EQ(nimbrel::testing::file_mode(file), 0600u);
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
  const std::string contents[] = {
      "not json",
      "[]",
      R"({"main": {"width": 0, "height": 700}})",
      R"({"main": {"width": "wide", "height": 700}})",
      R"({"other": {"width": 900, "height": 700}})",
      // Another window's entry nested far too deep: a save would write it back recursively.
      R"({"main": {"width": 900, "height": 700}, "other": )" + std::string(200'000, '[') +
          std::string(200'000, ']') + "}",
  };
  for (const auto& text : contents) {
    std::ofstream(file) << text;
    EXPECT_FALSE(ws::load(file, "main")) << text.substr(0, 80);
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

TEST(WindowState, FitsTheMonitorsWorkArea) {
  using S = ws::State;
  const std::vector<ws::Rect> one = {{0, 27, 1280, 773}};
  // The primary monitor first, a second one to its left.
  const std::vector<ws::Rect> two = {{0, 0, 1920, 1040}, {-1280, 0, 1280, 1024}};
  struct Case {
    const char* name;
    S saved;
    std::vector<ws::Rect> areas;
    S fitted;
  } cases[] = {
      {"fits already", {1000, 650, 30, 40, false}, one, {1000, 650, 30, 40, false}},
      {"huge size, no position", {99999, 99999, std::nullopt, std::nullopt, false}, one,
       {1280, 773, std::nullopt, std::nullopt, false}},
      {"huge size at a visible position", {99999, 99999, 50, 60, true}, one, {1280, 773, 0, 27, true}},
      {"hanging over the right edge", {1000, 650, 900, 300, false}, one, {1000, 650, 280, 150, false}},
      {"above the work area", {1000, 650, 100, -200, false}, one, {1000, 650, 100, 27, false}},
      {"on a monitor that is gone", {1000, 650, 3000, 100, false}, one,
       {1000, 650, std::nullopt, std::nullopt, false}},
      {"on the second monitor", {1200, 900, -1300, 200, false}, two, {1200, 900, -1280, 124, false}},
      {"too big for the second monitor", {1800, 1000, -1500, 0, false}, two, {1280, 1000, -1280, 0, false}},
      {"no monitors known", {99999, 99999, 5, 5, false}, {}, {99999, 99999, 5, 5, false}},
      {"far out positions do not overflow", {99999, 99999, 2147483000, 2147483000, false}, one,
       {1280, 773, std::nullopt, std::nullopt, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ws::fit(c.saved, c.areas), c.fitted);
  }
}
