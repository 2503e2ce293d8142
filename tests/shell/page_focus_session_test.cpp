// The focus and its ring in the real web view (WebKitGTK in a virtual X server, with a private
// D-Bus session) at 1100 × 720, with the key presses and clicks of a person (the test build hands
// GDK events to the window): the probe tests/data/page_probe/focus.js works the first start's
// onboarding, the live edge's pause menu and a file chip, and this test reads the window's
// pixels where a ring shows or must not. Screenshots for review go to the build folder
// (screens/webkit-focus-*.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <format>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/probed_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using nimbrel::test::command_output;
using nimbrel::test::free_port;

namespace {

struct Rgb {
  int r = 0, g = 0, b = 0;
};

// The accent's blues (the ring's accent and accent-strong, the primary button's fill), told
// apart from the page's papers, greys and the accent's faint tints.
bool accent_coloured(Rgb c) {
  return c.b >= 150 && c.b - c.r >= 60;
}

bool near(Rgb a, Rgb b, int tolerance) {
  return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance && std::abs(a.b - b.b) <= tolerance;
}

// A rectangle of the page (CSS pixels; the web view fills the window at scale 1).
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
  static Box of(const json& j) { return {j["x"], j["y"], j["w"], j["h"]}; }
  Box grown(double by) const { return {x - by, y - by, w + 2 * by, h + 2 * by}; }
  bool contains(int px, int py) const { return px >= x && px < x + w && py >= y && py < y + h; }
};

// The window's pixels over a rectangle, as the screen shows them.
class Pixels {
 public:
  Pixels(Display* d, Window w, Box box) {
    auto g = nimbrel::test::geometry(d, w);
    x0_ = std::max(0, static_cast<int>(std::floor(box.x)));
    y0_ = std::max(0, static_cast<int>(std::floor(box.y)));
    int x1 = std::min(g.width, static_cast<int>(std::ceil(box.x + box.w)));
    int y1 = std::min(g.height, static_cast<int>(std::ceil(box.y + box.h)));
    width_ = std::max(0, x1 - x0_);
    height_ = std::max(0, y1 - y0_);
    if (width_ == 0 || height_ == 0) return;
    XImage* image = XGetImage(d, w, x0_, y0_, width_, height_, AllPlanes, ZPixmap);
    if (!image) return;
    auto channel = [](unsigned long pixel, unsigned long mask) {
      int shift = 0;
      while (mask && !(mask & 1)) mask >>= 1, ++shift;
      return mask ? static_cast<int>(((pixel >> shift) & mask) * 255 / mask) : 0;
    };
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < width_; ++x) {
        unsigned long p = XGetPixel(image, x, y);
        pixels_.push_back({channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)});
      }
    }
    XDestroyImage(image);
  }
  bool has(int x, int y) const { return x >= x0_ && x < x0_ + width_ && y >= y0_ && y < y0_ + height_ && !pixels_.empty(); }
  // At (x, y) in the window; black outside what was read.
  Rgb at(int x, int y) const { return has(x, y) ? pixels_[(y - y0_) * width_ + (x - x0_)] : Rgb{}; }

 private:
  int x0_ = 0, y0_ = 0, width_ = 0, height_ = 0;
  std::vector<Rgb> pixels_;
};

// The program's main window on the virtual screen.
struct MainWindowPixels {
  Display* display = nimbrel::test::open_display();
  Window window = display ? nimbrel::test::find_window(display, DefaultRootWindow(display), "Nimbrel") : 0;
  ~MainWindowPixels() {
    if (display) XCloseDisplay(display);
  }
  Pixels read(Box box) const { return Pixels(display, window, box); }
};

// Waits for the probe's request to look at the screen, "grab-NAME"; what it names to look at.
json grab_request(const nimbrel::test::ProbedPage& app, const std::string& name) {
  auto request = app.report("grab-" + name, 120s);
  EXPECT_TRUE(request) << name << "\n" << app.log("focus");
  return request.value_or(json());
}

void grab_taken(const fs::path& reports, const std::string& name) {
  std::ofstream(reports / ("grab-" + name + "-taken")) << "";
}

// The pixels in the 4 px band around `box` (the 2 px ring drawn 2 px outside it) that show an
// accent colour a fresh drawing of the same page does not have there, outside `exempt`.
int stale_ring_pixels(const Pixels& shown, const Pixels& fresh, Box box, const json& exempt) {
  Box band = box.grown(4);
  int count = 0;
  for (int y = static_cast<int>(std::floor(band.y)); y < band.y + band.h; ++y) {
    for (int x = static_cast<int>(std::floor(band.x)); x < band.x + band.w; ++x) {
      if (box.contains(x, y) || (!exempt.is_null() && Box::of(exempt).grown(4).contains(x, y))) continue;
      if (accent_coloured(shown.at(x, y)) && !near(shown.at(x, y), fresh.at(x, y), 48)) ++count;
    }
  }
  return count;
}

// For each side of `box` (top, right, bottom, left), the share of its length along which an
// accent-coloured pixel lies within 4 px of the edge, outside or inside: a whole ring covers each.
std::vector<double> ring_sides(const Pixels& shown, Box box) {
  auto inked = [&](int x, int y) { return accent_coloured(shown.at(x, y)); };
  int left = static_cast<int>(std::round(box.x)), top = static_cast<int>(std::round(box.y));
  int right = static_cast<int>(std::round(box.x + box.w)) - 1, bottom = static_cast<int>(std::round(box.y + box.h)) - 1;
  auto share = [&](bool horizontal, int edge) {
    int from = (horizontal ? left : top) + 4, to = (horizontal ? right : bottom) - 4, hit = 0;
    for (int along = from; along <= to; ++along) {
      bool any = false;
      for (int across = edge - 4; across <= edge + 4 && !any; ++across) any = horizontal ? inked(along, across) : inked(across, along);
      hit += any;
    }
    return to >= from ? static_cast<double>(hit) / (to - from + 1) : 0.0;
  };
  return {share(true, top), share(false, right), share(true, bottom), share(false, left)};
}

json menu(const std::string& focus, bool ring, bool open = false) {
  return {{"focus", focus}, {"open", open}, {"ring", ring}};
}

}  // namespace

TEST(PageFocusSession, RingsAndThePauseMenuWithTheKeyboardInTheRealWebView) {
  if (nimbrel::test::rerun_outside_session("PageFocusSession.*", 280s)) return;
  nimbrel::test::use_page_zone();
  nimbrel::testing::TempDir home;
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_day(home.path() / "meetings", 40, 10, 14, "Design review"));
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_window_settings(home.path(), free_port(), 1100, 720));
  auto reports = home.path() / "reports";

  nimbrel::test::ProbedPage app(home.path(), {"focus.js"});

  // The onboarding: "Get started" had the focus with its ring; a click moves to the next step.
  // Once the screen shows that step, nothing of the old ring is left around the button's place.
  json shown_at = grab_request(app, "onboarding");
  MainWindowPixels screen;
  ASSERT_TRUE(screen.window) << app.log("focus");
  Box old_box = Box::of(shown_at["box"]);
  Box dot = Box::of(shown_at["dot"]);
  ASSERT_TRUE(nimbrel::test::wait_until(
      [&] { return near(screen.read(dot).at(dot.x + dot.w / 2, dot.y + dot.h / 2), {74, 158, 255}, 24); }, 60s))
      << "the next step never showed on the screen";
  Pixels shown = screen.read(old_box.grown(6));
  nimbrel::test::shoot_window("webkit-focus-onboarding.png");
  grab_taken(reports, "onboarding");
  grab_request(app, "onboarding-fresh");
  Pixels fresh = screen.read(old_box.grown(6));
  grab_taken(reports, "onboarding-fresh");
  json exempt = shown_at["focusRing"] == true ? shown_at["focused"] : json();
  EXPECT_EQ(stale_ring_pixels(shown, fresh, old_box, exempt), 0)
      << "accent pixels left around the old button's place " << shown_at.dump();

  // The pause menu opened with Enter, for review.
  grab_request(app, "menu");
  nimbrel::test::shoot_window("webkit-focus-pause-menu.png");
  grab_taken(reports, "menu");

  // A file chip reached with Tab shows its whole ring.
  json chip_at = grab_request(app, "chip");
  Box chip_button = Box::of(chip_at["box"]);
  Pixels chip = screen.read(chip_button.grown(6));
  nimbrel::test::shoot_window("webkit-focus-file-chip.png");
  grab_taken(reports, "chip");
  auto sides = ring_sides(chip, chip_button);
  for (std::size_t i = 0; i < sides.size(); ++i) {
    EXPECT_GE(sides[i], 0.9) << "side " << i << " (top, right, bottom, left) of the ring around " << chip_at.dump();
  }

  auto report = app.report("focus", 120s);
  ASSERT_TRUE(report) << app.log("focus");
  json r = *report;
  SCOPED_TRACE(r.dump(2));
  ASSERT_EQ(r["ready"], true);
  EXPECT_EQ(r["onboarding"]["startFocused"], true);
  EXPECT_EQ(r["onboarding"]["click"], json::parse(R"({"detail": 1, "onButton": true})"));

  // The pause menu: every step of the keyboard with the ring on the focused control.
  ASSERT_EQ(r["listening"], true);
  const json& m = r["pauseMenu"];
  // Opened with a click: the first choice has the focus, without a ring; then the keys.
  EXPECT_EQ(m["click"], json::parse(R"({"detail": 1, "onPause": true})")) << "a click of the mouse counts one";
  EXPECT_EQ(m["clicked"], menu("item 15", false, true));
  EXPECT_EQ(m["clickEscape"], menu("pause-menu", true));
  EXPECT_EQ(m["enter"], menu("item 15", true, true));
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Up", "item 15"}, {"Down", "item 30"}, {"Down", "item 60"}, {"Down", "item "}, {"Down", "item "}, {"Home", "item "},
      {"Up", "item 60"}, {"End", "item 60"},  {"u", "item 60"},    {"p", "item 60"},  {"Up", "item 30"}};
  ASSERT_EQ(m["keys"].size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(m["keys"][i], json::array({keys[i].first, menu(keys[i].second, true, true)})) << i;
  }
  EXPECT_EQ(m["escape"], menu("pause-menu", true));
  EXPECT_EQ(m["space"], menu("item 15", true, true));
  EXPECT_EQ(m["chosen"], menu("pause-menu", true)) << "a choice taken: Pause until the pause shows";
  EXPECT_EQ(m["paused"], true);
  EXPECT_EQ(m["afterPause"], menu("resume", true));
  EXPECT_EQ(m["resumed"], true);
  EXPECT_EQ(m["afterResume"], menu("pause-menu", true));
  EXPECT_EQ(m["afterFailure"], json({{"focus", "pause-menu"}, {"open", false}, {"ring", true}, {"stopped", false}}));

  const json& c = r["fileChip"];
  EXPECT_EQ(c["shown"], true);
  EXPECT_EQ(c["focus"], "nb-file-chip-open");
  EXPECT_EQ(c["stillFocused"], true);
  EXPECT_EQ(r["errors"], json::array());
}
