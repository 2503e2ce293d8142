// The probes' layout-loop check (tests/data/page_probe/kit.js) in the real web view (WebKitGTK in
// a virtual X server, with a private D-Bus session), measured by the probe
// tests/data/page_probe/layout_loop.js over today's lines with a span: the transcript's own moves
// from its resize callbacks (new lines while the list follows, the span panel's slide in and out)
// tell no layout loop; a box whose ResizeObserver changes its size again in every drawn frame, or
// in one of every two or three, is told as one, once per loop; a short run of notices, or one in
// every six frames, is not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <iostream>

#include <nlohmann/json.hpp>

#include "tests/support/probed_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
using nimbrel::test::free_port;

TEST(PageLoopSession, LayoutLoopsThatRepeatFailTheProbesAndThePanesOwnMovesDoNot) {
  if (nimbrel::test::rerun_outside_session("PageLoopSession.*")) return;
  nimbrel::test::use_page_zone();
  nimbrel::testing::TempDir home;
  // Today's 60 lines with a span over lines 40-45, at the smallest window.
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_day(home.path() / "meetings", 60, 40, 45, "Design review"));
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_window_settings(home.path(), free_port(), 800, 500));

  nimbrel::test::ProbedPage app(home.path(), {"layout_loop.js"});
  auto report = app.report("layout-loop", 150s);
  ASSERT_TRUE(report) << app.log("layout-loop");
  json r = *report;
  SCOPED_TRACE(r.dump(2));
  ASSERT_FALSE(r.contains("failed")) << r["failed"];
  ASSERT_EQ(r["ready"], true);
  EXPECT_EQ(r["listening"], true);

  const json& pane = r["pane"];
  EXPECT_EQ(pane["arrived"], 8);
  EXPECT_EQ(pane["opened"], true);
  EXPECT_EQ(pane["closed"], true);
  EXPECT_EQ(pane["loops"], 0) << "the transcript's own moves: " << pane;
  std::cout << "frames with the notice while lines arrived and the panel slid: " << pane["noticed"] << "\n";

  // {period, frames, layout loops told}.
  struct Case {
    int period, frames, loops;
  };
  const Case cases[] = {{1, 150, 1}, {2, 150, 1}, {3, 150, 1}, {1, 15, 0}, {6, 240, 0}};
  ASSERT_EQ(r["loops"].size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const json& got = r["loops"][i];
    SCOPED_TRACE(got.dump());
    EXPECT_EQ(got["period"], cases[i].period);
    EXPECT_EQ(got["frames"], cases[i].frames);
    // The box brings the notice in its frames (the drawn frames a loaded machine skips aside).
    EXPECT_GT(got["noticed"].get<int>(), 0);
    EXPECT_EQ(got["loops"], cases[i].loops);
  }
  EXPECT_EQ(r["errors"], json::array());
}
