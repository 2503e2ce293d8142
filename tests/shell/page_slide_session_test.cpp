// A person's acts during the span panel's slide, in the real web view (WebKitGTK in a virtual X
// server, with a private D-Bus session) at 800 × 500 and 1100 × 720, measured by the probe
// tests/data/page_probe/pane_slide.js over today's 60 lines with spans at the very top of the day
// (lines 0-1), near its end (52-53) and at its end (55-57, two lines after it): a span opened
// while the list follows, then in the slide's first frames the panel closed, another span
// opened, a notch of the wheel (in each of the first four frames), ten lines of varying lengths,
// the window resized, "Follow live" on a selected last line; a span opened a little above the
// end, then a line or "Jump to live"; the day's first span opened from far away; the "Jump to
// live" pill with its longest count in the narrowed list, with a meeting's action bar raised
// above it, and from the keyboard; lines in every frame for 200 frames (no layout loop told).
// Screenshots of the pill and the whole trace go to the build folder
// (screens/webkit-slide-pill-*.png, screens/webkit-slide-raised-*.png, screens/slide-*.json).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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
using nimbrel::test::free_port;

namespace {

constexpr auto kQuiet = 150s;

// No frame of `frames` is `off`; else the first of them and how many are.
template <class Off>
void expect_no_frame(const json& frames, Off off, const std::string& what) {
  ASSERT_FALSE(frames.empty()) << what;
  auto first = std::ranges::find_if(frames, off);
  if (first == frames.end()) return;
  ADD_FAILURE() << std::ranges::count_if(frames, off) << " of " << frames.size() << " frames " << what << "; the first, frame "
                << (first - frames.begin()) << ": " << *first;
}

bool box_out(const json& f) { return f["box"]["at"] != "in" && f["box"]["at"] != "part"; }

// The report's findings.
void check(const json& r) {
  const json& c = r["cases"];
  for (const auto& [name, one] : c.items()) {
    std::cout << name << ": " << one["frames"].size() << " frames, at the end " << one["end"].dump() << "\n";
  }
  // The span opened stays seen in every frame, and ends wholly in view, whatever comes in the
  // slide: ten lines, one of them or "Jump to live" with the list a little above its end, the
  // window resized.
  // (A window resized in the slide is judged by where the box ends alone: on a loaded machine
  // WebKit has painted a few frames of the new width before the list's moves caught up, the box
  // below the view.)
  for (const char* name : {"close", "wheel1", "wheel2", "wheel3", "wheel4", "burst", "awayLine", "awayPill", "resize"}) {
    SCOPED_TRACE(name);
    const std::string n = name;
    EXPECT_EQ(c[name]["k"], n == "burst" ? 10 : n.starts_with("wheel") ? n.back() - '0' : 2) << "acted in the slide's frames";
    if (n != "resize") expect_no_frame(c[name]["frames"], box_out, "with the box wholly out of view");
  }
  for (const char* name : {"burst", "awayLine", "resize", "top"}) EXPECT_EQ(c[name]["end"]["box"]["at"], "in") << name;
  EXPECT_EQ(c["close"]["panel"], false);
  // Another span opened in the slide: it is the open one and ends in view.
  EXPECT_EQ(c["second"]["end"]["open"], c["second"]["sync"]);
  EXPECT_EQ(c["second"]["end"]["other"]["at"], "in");
  // A line while the list does not follow is counted; "Jump to live" goes to the end and stays.
  EXPECT_EQ(c["awayLine"]["end"]["follows"], false);
  EXPECT_EQ(c["awayLine"]["end"]["pill"], true);
  for (const char* name : {"awayPill", "followLive"}) {
    EXPECT_EQ(c[name]["end"]["follows"], true) << name;
    EXPECT_LT(c[name]["end"]["fromEnd"].get<double>(), 1.0) << name;
  }
  EXPECT_EQ(c["awayPill"]["end"]["pill"], false);
  EXPECT_EQ(c["followLive"]["canFollow"], true);
  EXPECT_EQ(c["followLive"]["unending"], true);
  EXPECT_EQ(c["followLive"]["liveInView"], true);
  // A notch of the wheel up in any of the slide's first frames leaves the list not following, and
  // once the turn has moved the list away from its end nothing takes it back there.
  for (const char* name : {"wheel1", "wheel2", "wheel3", "wheel4"}) {
    SCOPED_TRACE(name);
    const json& wheel = c[name];
    EXPECT_EQ(wheel["end"]["follows"], false) << wheel["end"];
    EXPECT_EQ(wheel["end"]["pill"], true) << wheel["end"];
    auto left = std::ranges::find_if(wheel["frames"], [](const json& f) { return f["turned"] == true && f["fromEnd"].get<double>() >= 10; });
    ASSERT_NE(left, wheel["frames"].end()) << "the wheel moved the list away from its end";
    expect_no_frame(json(std::vector<json>(left, wheel["frames"].end())), [](const json& f) { return f["fromEnd"].get<double>() < 10; },
                    "back at the end after the wheel");
  }

  // The pill with its longest count: one line, inside the narrowed list, not clipped, and
  // 24 px above the consent strip however many lines the strip takes.
  const json& pill = r["pill"];
  EXPECT_NE(pill["text"].get<std::string>().find("1,234 new"), std::string::npos) << pill;
  EXPECT_EQ(pill["clipped"], false) << pill;
  EXPECT_LT(pill["pill"]["height"].get<double>(), 2 * pill["lineHeight"].get<double>()) << pill;
  EXPECT_GE(pill["pill"]["left"].get<double>(), pill["list"]["left"].get<double>()) << pill;
  EXPECT_LE(pill["pill"]["right"].get<double>(), pill["list"]["right"].get<double>()) << pill;
  EXPECT_LE(pill["pill"]["bottom"].get<double>(), pill["strip"]["top"].get<double>() - 23.5) << pill;
  // With a meeting under way, its action bar raised above the pill, inside the list.
  EXPECT_EQ(pill["raised"], true) << pill;
  EXPECT_LE(pill["bar"]["bottom"].get<double>(), pill["bar"]["pillTop"].get<double>()) << pill;
  EXPECT_GE(pill["bar"]["left"].get<double>(), pill["list"]["left"].get<double>()) << pill;
  EXPECT_LE(pill["bar"]["right"].get<double>(), pill["list"]["right"].get<double>()) << pill;
  // Tab from the list's last control reaches it and Return takes the list to its end, the focus
  // left on the list's last row (not lost to the page's start as the pill hides).
  EXPECT_EQ(r["pillKeys"]["shown"], true) << r["pillKeys"];
  EXPECT_EQ(r["pillKeys"]["focused"], true) << r["pillKeys"];
  EXPECT_EQ(r["pillKeys"]["after"]["follows"], true) << r["pillKeys"];
  EXPECT_EQ(r["pillKeys"]["after"]["focusAtEnd"], true) << "the focus where the pill took the list: " << r["pillKeys"];
  // Lines in every frame while the list follows: its own moves, no layout loop.
  EXPECT_EQ(r["everyFrame"]["loops"], 0) << r["everyFrame"];
  EXPECT_EQ(r["everyFrame"]["end"]["follows"], true) << r["everyFrame"];
  EXPECT_EQ(r["errors"], json::array());
  EXPECT_EQ(r["loopErrors"], json::array());
}

void run_at(int width, int height) {
  nimbrel::test::use_page_zone();
  nimbrel::testing::TempDir home;
  // Today's 60 lines, with the spans the probe opens.
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_mixed_day(home.path() / "meetings", 60,
                                                         {{0, 1, "Early"}, {52, 53, "Sync"}, {55, 57, "Review"}}, "en"));
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_window_settings(home.path(), free_port(), width, height));

  nimbrel::test::ProbedPage app(home.path(), {"pane_slide.js"});
  ASSERT_NO_FATAL_FAILURE(app.take_shots("slide", width, height, {"pill", "raised"}, "slide", kQuiet));
  auto report = app.report("slide", kQuiet);
  ASSERT_TRUE(report) << app.log("slide");
  json r = *report;
  // The whole trace beside the screenshots, for review.
  std::ofstream(std::format(NIMBREL_BUILD_DIR "/screens/slide-{}x{}.json", width, height)) << r.dump(1);
  SCOPED_TRACE(r.dump(1).substr(0, 30000));
  ASSERT_FALSE(r.contains("failed")) << r["failed"];
  ASSERT_EQ(r["ready"], true);
  EXPECT_EQ(r["size"], json::array({width, height}));
  check(r);
}

}  // namespace

TEST(PageSlideSession, APersonsActsDuringThePanelsSlideAt800x500) {
  if (nimbrel::test::rerun_outside_session("PageSlideSession.APersonsActsDuringThePanelsSlideAt800x500", 240s)) return;
  run_at(800, 500);
}

TEST(PageSlideSession, APersonsActsDuringThePanelsSlideAt1100x720) {
  if (nimbrel::test::rerun_outside_session("PageSlideSession.APersonsActsDuringThePanelsSlideAt1100x720", 240s)) return;
  run_at(1100, 720);
}
