// Clicks that land where the person aimed, in the real web view (WebKitGTK in a virtual X server,
// with a private D-Bus session) at 800 × 500 and 1100 × 720, with a person's clicks and presses
// (the test build hands GDK events to the window) and lines arriving every 0.5 to 5 s, every drawn
// frame checked before it is painted by the probe tests/data/page_probe/aimed_clicks.js over
// today's 60 lines with five spans: no click of a double click on "Open" (80 to 450 ms apart, the
// later ones two clicks of their own to the display), nor a third click at that point, reaches
// the span panel that slid in under the still pointer (no question asked, the span stays open),
// and the panel's close takes a click once the pointer moves there; a click on a line while the
// list follows keeps the live edge in view above the action bar, and so does the rest of the
// selection's way (another line, "Discard"); a line that arrives while the button is held on
// "Open", on a line or on the action bar's "Discard" leaves the list and the bar as they are until
// the release, which clicks what was pressed (the span opened, its box stays in view; the line
// starts a selection; the selection goes), or until the window loses the focus; the rest of a double click that the list moved under the pointer (a line's
// next to the live edge while the list follows, "Open" of a span with the panel open on another)
// or whose first click took away what it aimed at ("Jump to live", "Discard") or brought the
// action bar under it (the listening line's while the list follows) reaches nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <iostream>
#include <string>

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

void check(const json& c) {
  std::cout << "where the panel's Delete buttons rest: " << c["rest"].dump() << "\n";

  // Double clicks on "Open", then a third click: none reaches the panel, however slow.
  ASSERT_EQ(c["double"].size(), 8u);
  int late = 0;
  int on_delete = 0;
  for (const json& one : c["double"]) {
    SCOPED_TRACE(one.dump());
    std::cout << std::format("double at {} {} ms apart (count {}, third {}), under the pointer at rest: {}; heard {}, {} of {} frames asked\n",
                             one["at"].dump(), one["gap"].dump(), one["count"].dump(), one["third"].dump(), one["under"].dump(),
                             one["heard"].dump(), one["asked"].dump(), one["frames"].dump());
    ASSERT_EQ(one["opened"], "[data-act=\"open-span\"]") << "the first click did not open the span";
    ASSERT_EQ(one["underPanel"], true) << "the panel did not come under the pointer";
    EXPECT_EQ(one["heard"], json::array());
    EXPECT_GT(one["frames"].get<int>(), 0);
    EXPECT_EQ(one["asked"], 0) << "frames with a question";
    EXPECT_EQ(one["closedInFrames"], 0);
    EXPECT_EQ(one["open"], true);
    EXPECT_EQ(one["dialog"], false);
    EXPECT_EQ(one["closed"], true) << "the panel's close took no click after the pointer moved";
    if (one["count"] == 1) ++late;
    if (one["under"].get<std::string>().starts_with("[data-act=\"delete")) ++on_delete;
  }
  EXPECT_GT(late, 0) << "no second click came as a click of its own";
  EXPECT_GT(on_delete, 0) << "no case had a Delete button come under the pointer";

  // A click on a line while the list follows, another, "Discard": the live edge in view in every
  // frame from the first click on.
  ASSERT_EQ(c["line"].size(), 3u);
  for (const json& one : c["line"]) {
    SCOPED_TRACE(one.dump());
    ASSERT_EQ(one["follows"], true) << "the list did not follow before the click";
    ASSERT_FALSE(one["target"].is_null()) << "no line in view";
    ASSERT_GE(one["steps"].size(), 3u);
    EXPECT_EQ(one["steps"][0]["selected"], 1);
    EXPECT_EQ(one["steps"][0]["bar"], true);
    EXPECT_EQ(one["steps"][2]["discarded"], true);
    EXPECT_GT(one["selectingFrames"].get<int>(), 0);
    EXPECT_EQ(one["offCount"], 0) << "frames with the live edge out of view or the list not following: " << one["off"];
  }

  // The rest of a double click that the list moved under the pointer: the line clicked first
  // stays the selection's only line, no text selected; "Open" with the panel open on another span
  // opens its span and selects nothing.
  ASSERT_EQ(c["again"].size(), 11u);
  int moved = 0;
  int onto_line = 0;
  int pane = 0;
  for (const json& one : c["again"]) {
    SCOPED_TRACE(one.dump());
    ASSERT_TRUE(one.contains("presses")) << "nothing to double-click";
    ASSERT_EQ(one["presses"].size(), 2u);
    // A machine under load may part the two clicks by more than the display's double-click time:
    // the second is then a click of its own, which this rule leaves alone.
    if (!one["presses"][1].get<std::string>().starts_with("2 ")) continue;
    if (one["kind"] == "line") {
      ASSERT_FALSE(one["row"].is_null()) << "no line in view";
      ASSERT_EQ(one["follows"], true);
      ASSERT_TRUE(one["presses"][0].get<std::string>().ends_with("nb-line")) << "the first press missed the line";
      EXPECT_GT(one["frames"].get<int>(), 0);
      const auto only = std::format("{}-{}", one["row"].get<int>(), one["row"].get<int>());
      EXPECT_EQ(one["selections"], json::array({only})) << "frames with another selection";
      EXPECT_EQ(one["text"], 0) << "text selected";
      if (one["reached"].size() == 2 && one["reached"][1] != one["row"]) ++moved;
    } else if (one["kind"] != "open") {
      // "Jump to live", the listening line, "Discard": the second press reaches nothing of the
      // pane (no selection started, no word of the action bar or the strip below selected).
      ++pane;
      std::cout << std::format("double on {} {} ms apart: presses {}, handled {}, text {}\n", one["kind"].dump(), one["gap"].dump(),
                               one["presses"].dump(), one["downs"].dump(), one["text"].dump());
      EXPECT_EQ(one["downs"].size(), 1u) << "the second press was handled";
      EXPECT_EQ(one["text"], "");
      if (one["kind"] == "listening") {
        EXPECT_EQ(one["unending"], true) << "the first click started no selection at the live edge";
      } else {
        EXPECT_TRUE(one["selStart"].is_null()) << "a selection started";
      }
      if (one["kind"] == "pill") EXPECT_EQ(one["follows"], true);
    } else {
      if (one["presses"][1].get<std::string>().ends_with("nb-line")) ++onto_line;
      EXPECT_EQ(one["open"], true);
      EXPECT_EQ(one["selection"], false);
      EXPECT_EQ(one["dialog"], false);
    }
  }
  EXPECT_GT(moved, 0) << "no second press came on another line than the first";
  EXPECT_GT(onto_line, 0) << "no second press on \"Open\" came on a line";
  EXPECT_GT(pane, 0) << "no double click on the pane's controls came as one";

  // A line while the button is held: nothing rebuilt until the release, which clicks what was
  // pressed; the line shows after it.
  ASSERT_EQ(c["held"].size(), 6u);
  for (const json& one : c["held"]) {
    SCOPED_TRACE(one.dump());
    ASSERT_FALSE(one["at"].is_null()) << "nothing to press";
    ASSERT_EQ(one["taken"], true) << "the page never had the line";
    EXPECT_GT(one["heldFrames"].get<int>(), 0);
    EXPECT_EQ(one["rebuiltHeld"], 0) << "the list or the action bar rebuilt while the button was held";
    EXPECT_EQ(one["lostInFrames"], 0) << "frames without the pressed element";
    EXPECT_EQ(one["shownAfter"], true) << "no frame after the release showed the line";
    if (one["blur"] == true) {
      // The window lost the focus with the button held: the line shows without the release.
      EXPECT_EQ(one["shownBlurred"], true) << "the line waited for a release after the window lost the focus";
    } else if (one["what"] == "open") {
      ASSERT_EQ(one["pressed"], "[data-act=\"open-span\"]");
      EXPECT_EQ(one["clicks"], json::array({"[data-act=\"open-span\"]"}));
      EXPECT_EQ(one["opened"], one["span"]);
      EXPECT_EQ(one["boxOut"], 0) << "frames with the opened span's box out of view";
    } else if (one["what"] == "discard") {
      ASSERT_EQ(one["pressed"], "[data-act=\"discard\"]");
      EXPECT_EQ(one["clicks"], json::array({"[data-act=\"discard\"]"}));
      EXPECT_EQ(one["discarded"], true);
    } else {
      ASSERT_EQ(one["pressed"], "nb-line");
      EXPECT_EQ(one["clicks"], json::array({"nb-line"}));
      EXPECT_EQ(one["selected"], json::array({one["line"], one["line"]}));
    }
  }
}

void run_at(int width, int height) {
  nimbrel::test::use_page_zone();
  nimbrel::testing::TempDir home;
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_spans_day(home.path() / "meetings"));
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_window_settings(home.path(), free_port(), width, height));

  json r;
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::take_probe_report(home.path(), "aimed_clicks.js", "aimed", width, height, kQuiet, r));
  SCOPED_TRACE(r.dump(1).substr(0, 20000));
  EXPECT_EQ(r["size"], json::array({width, height}));
  EXPECT_EQ(r["listening"], true);
  check(r["cases"]);
  EXPECT_EQ(r["errors"], json::array());
}

}  // namespace

TEST(PageClickSession, ClicksLandWhereAimedAt800x500) {
  if (nimbrel::test::rerun_outside_session("PageClickSession.ClicksLandWhereAimedAt800x500", 240s)) return;
  run_at(800, 500);
}

TEST(PageClickSession, ClicksLandWhereAimedAt1100x720) {
  if (nimbrel::test::rerun_outside_session("PageClickSession.ClicksLandWhereAimedAt1100x720", 240s)) return;
  run_at(1100, 720);
}
