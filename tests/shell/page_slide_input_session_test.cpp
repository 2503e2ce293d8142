// The pointer while the span panel slides, in the real web view (WebKitGTK in a virtual X
// server, with a private D-Bus session) at 800 × 500 and 1100 × 720, with a person's clicks (the
// test build hands GDK events to the window), measured by the probe
// tests/data/page_probe/slide_input.js over today's 60 lines with five spans: a double click on
// "Open" (the second press 80-300 ms after the first) never reaches what slid under the pointer
// (a Delete button of the panel, the minimap, the list's rows), nor does the rest of a double
// click reach the list's scroll bar where it came to rest; a click aimed at "Follow live" on the
// moving action bar, at the moving box, or a press on the list's scroll bar where it slid to,
// lands nowhere; "Follow live" taken with Return during the slide works, and so does a click in
// the first frame after the slide.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <format>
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
using nimbrel::test::free_port;

namespace {

constexpr auto kQuiet = 150s;

// Where a case ends: no part that the slide moves heard a press or a click of the case's pointer
// input, the span it opened is the open one, its box wholly in view and centred as far as the
// list allows, nothing else asked the list to scroll (the minimap jumps through the same request
// as the opening), no question asked (the Delete buttons ask first).
void expect_rests(const json& one) {
  const json& end = one["end"];
  EXPECT_EQ(end["heard"], json::array()) << one;
  EXPECT_EQ(end["open"], end["span"]) << one;
  EXPECT_EQ(end["box"]["at"], "in") << one;
  EXPECT_EQ(end["centred"], true) << one;
  EXPECT_EQ(end["dialog"], false) << one;
  EXPECT_EQ(end["jumps"], 1) << "another scroll was asked for: " << one;
}

void tell(const char* name, const json& one) {
  std::cout << name << " " << one.value("span", "") << ": ";
  for (const char* key : {"at", "acted", "delay", "gap", "count", "landed", "afterRest"}) {
    if (one.contains(key)) std::cout << key << " " << one[key].dump() << ", ";
  }
  std::cout << "ends " << one["end"].dump() << "\n";
}

void check(const json& r) {
  const json& c = r["cases"];
  std::cout << "where the panel's Delete buttons and the list's right edge rest: " << c["rest"].dump() << "\n";

  // A double click on "Open": the second press (counted as such) lands nowhere, in the slide and
  // after it rests.
  ASSERT_EQ(c["double"].size(), 16u);
  for (const json& one : c["double"]) {
    SCOPED_TRACE(one.dump());
    tell("double", one);
    ASSERT_EQ(one["count"], 2) << "no double click made";
    EXPECT_EQ(one["slid"], 2);
    expect_rests(one);
    EXPECT_EQ(one["end"]["selection"], false);
  }
  // Held in the slide: "Follow live" clicked where the action bar shows it takes nothing (no span
  // saved, the selection neither following live nor discarded, no purge asked); "Open" clicked
  // again where the minimap passes under it, the box clicked, the list's scroll bar pressed:
  // nothing heard, the box still ends centred.
  ASSERT_EQ(c["followLive"].size(), 6u);
  for (const json& one : c["followLive"]) {
    SCOPED_TRACE(one.dump());
    tell("followLive", one);
    ASSERT_EQ(one["held"], true);
    ASSERT_FALSE(one["acted"].is_null()) << "no Follow live to click in the slide";
    const json& end = one["end"];
    EXPECT_EQ(end["heard"], json::array());
    EXPECT_EQ(end["open"], end["span"]);
    EXPECT_EQ(end["spans"], one["spansBefore"]);
    EXPECT_EQ(end["selection"], true);
    EXPECT_EQ(end["unending"], false);
    EXPECT_EQ(end["dialog"], false);
    EXPECT_EQ(end["jumps"], 1);
  }
  for (const char* name : {"minimap", "box", "scrollBar"}) {
    ASSERT_EQ(c[name].size(), std::string(name) == "minimap" ? 3u : 6u) << name;
    for (const json& one : c[name]) {
      SCOPED_TRACE(one.dump());
      tell(name, one);
      ASSERT_EQ(one["held"], true);
      ASSERT_FALSE(one["acted"].is_null()) << "nothing to aim at in the slide";
      expect_rests(one);
    }
  }
  // The rest of a double click where the list's scroll bar came to rest presses nothing.
  ASSERT_EQ(c["restBar"].size(), 3u);
  for (const json& one : c["restBar"]) {
    SCOPED_TRACE(one.dump());
    ASSERT_EQ(one["onBox"], true) << "the first click is not on the box's title";
    tell("restBar", one);
    ASSERT_EQ(one["count"], 2) << "no double click made";
    ASSERT_EQ(one["afterRest"], true) << "the second click came in the slide";
    expect_rests(one);
  }
  // Toggled in any frames, the main view takes no pointer exactly while the slide runs.
  ASSERT_EQ(c["toggles"].size(), 4u);
  for (const json& one : c["toggles"]) {
    std::cout << "toggles: " << one["acts"].dump() << ", " << one["frames"] << " frames\n";
    EXPECT_EQ(one["off"], json::array()) << one;
    EXPECT_EQ(one["rests"], true) << one;
  }
  // Keys work in the slide; a click works as soon as it rests.
  EXPECT_EQ(c["keys"]["held"], true) << c["keys"];
  ASSERT_TRUE(c["keys"]["acted"].is_object()) << c["keys"];
  EXPECT_EQ(c["keys"]["acted"]["focused"], true) << c["keys"];
  EXPECT_EQ(c["keys"]["end"]["unending"], true) << c["keys"];
  EXPECT_EQ(c["after"]["closeShown"], true) << c["after"];
  EXPECT_EQ(c["after"]["landed"], "[data-act=\"close\"]") << c["after"];
  EXPECT_EQ(c["after"]["open"], nullptr) << c["after"];
  EXPECT_EQ(c["after"]["panel"], false) << c["after"];
}

void run_at(int width, int height) {
  nimbrel::test::use_page_zone();
  nimbrel::testing::TempDir home;
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_spans_day(home.path() / "meetings"));
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_window_settings(home.path(), free_port(), width, height));

  json r;
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::take_probe_report(home.path(), "slide_input.js", "slide-input", width, height, kQuiet, r));
  SCOPED_TRACE(r.dump(1).substr(0, 20000));
  EXPECT_EQ(r["size"], json::array({width, height}));
  check(r);
  EXPECT_EQ(r["errors"], json::array());
}

}  // namespace

TEST(PageSlideInputSession, WhatTheSlideMovesTakesNoClickAt800x500) {
  if (nimbrel::test::rerun_outside_session("PageSlideInputSession.WhatTheSlideMovesTakesNoClickAt800x500", 240s)) return;
  run_at(800, 500);
}

TEST(PageSlideInputSession, WhatTheSlideMovesTakesNoClickAt1100x720) {
  if (nimbrel::test::rerun_outside_session("PageSlideInputSession.WhatTheSlideMovesTakesNoClickAt1100x720", 240s)) return;
  run_at(1100, 720);
}
