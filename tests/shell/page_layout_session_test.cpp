// The product page's layout in the real web view (WebKitGTK in a virtual X server, with a private
// D-Bus session) at the largest and the smallest window it is made for, 1100 × 720 and 800 × 500
// (sized through the saved window state): today's lines with two spans whose titles are 150
// characters long, measured by the probe tests/data/page_probe/layouts.js. The markdown viewer
// holds a long file in a scrolling body between its header and footer; the join buttons stay on
// one line inside the list with the span's title cut, the span panel closed or open; the first
// click of a selection leaves its line in place; with the panel open in the small window the
// live edge, the span boxes' buttons, the panel's delete buttons and the consent strip fit; the
// "Jump to live" pill with its count is one line high and clear of the consent strip, the panel
// closed and open.
// Screenshots for review go to the build folder (screens/webkit-layout-*.png).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <format>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <string>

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

struct WindowSize {
  int width, height;
};

// A span title of 150 characters starting with `mark`.
std::string long_title(const std::string& mark) {
  std::string title = mark + " quarterly planning with the design, research and platform teams on the roadmap";
  while (title.size() < 150) title += ", the budget and the hiring plan";
  return title.substr(0, 150);
}

// Today's 40 lines with a span over lines 10-14 titled "A …" and one over lines 20-24 titled "B …".
void write_layout_day(const fs::path& dir) {
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_day(dir, 40, 10, 14, long_title("A")));
  auto store = nimbrel::Store::create(dir);
  auto days = store->list_days();
  ASSERT_TRUE(days && days->size() == 1);
  auto lines = store->load_day(days->front());
  ASSERT_TRUE(lines && lines->size() == 40u);
  auto span = store->create_span_with((*lines)[20].t, (*lines)[24].t, long_title("B"), "", nimbrel::SpanSource::User,
                                      std::nullopt);
  ASSERT_TRUE(span) << span.error().describe();
}

void expect_join_buttons(const json& joins, const std::string& where) {
  ASSERT_EQ(joins.size(), 2u) << where;
  for (const auto& b : joins) {
    SCOPED_TRACE(where + ": " + b["act"].get<std::string>());
    std::string full = b["act"] == "join-prev" ? "Extend “" + long_title("A") + "”" : "Start “" + long_title("B") + "” here";
    EXPECT_EQ(b["inList"], true) << "the button is " << b["width"] << " px wide";
    EXPECT_EQ(b["oneLine"], true);
    EXPECT_EQ(b["nameCut"], true);
    EXPECT_EQ(b["shown"], full);
    EXPECT_EQ(b["title"], full);
    EXPECT_EQ(b["label"], full);
  }
}

void expect_in_place(const json& click, const std::string& where) {
  EXPECT_EQ(click["inView"], true) << where << ": " << click;
  EXPECT_LE(std::abs(click["after"].get<double>() - click["before"].get<double>()), 1.0) << where << ": " << click;
}

}  // namespace

TEST(PageLayoutSession, ViewerJoinButtonsAndTheSmallestWindowInTheRealWebView) {
  if (nimbrel::test::rerun_outside_session("PageLayoutSession.*", 400s)) return;
  nimbrel::test::use_page_zone();
  for (WindowSize size : {WindowSize{1100, 720}, WindowSize{800, 500}}) {
    SCOPED_TRACE(std::format("{}x{}", size.width, size.height));
    nimbrel::testing::TempDir home;
    ASSERT_NO_FATAL_FAILURE(write_layout_day(home.path() / "meetings"));
    ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_window_settings(home.path(), free_port(), size.width, size.height));

    nimbrel::test::ProbedPage app(home.path(), {"layouts.js"});
    ASSERT_NO_FATAL_FAILURE(app.take_shots("layout", size.width, size.height, {"viewer", "panel", "joins-panel", "pause-menu", "pill", "pill-panel"}, "layouts", 120s));
    auto report = app.report("layouts", 120s);
    ASSERT_TRUE(report) << app.log("layouts");
    json r = *report;
    SCOPED_TRACE(r.dump(2));
    ASSERT_EQ(r["ready"], true);
    EXPECT_EQ(r["size"], json::array({size.width, size.height}));
    EXPECT_EQ(r["listening"], true);

    // The viewer: a long file scrolls inside a body of its own, the dialog at most 80 % of the
    // window with its header and footer in view; a short one shows whole.
    const json& v = r["viewerLong"];
    if (size.width == 1100) {
      EXPECT_GE(v["body"].get<int>(), 300);
    }
    EXPECT_GE(v["body"].get<int>(), 200);
    EXPECT_EQ(v["scrolls"], true);
    EXPECT_LE(v["dialog"].get<double>(), 0.8 * v["window"].get<double>() + 0.5);
    EXPECT_EQ(v["header"], true);
    EXPECT_EQ(v["footer"], true);
    const json& s = r["viewerShort"];
    EXPECT_EQ(s["scrolls"], false);
    EXPECT_EQ(s["lastShown"], true);
    EXPECT_EQ(s["header"], true);
    EXPECT_EQ(s["footer"], true);

    // The join buttons, the panel closed and open; the first click left its line in place.
    expect_join_buttons(r["joinsClosed"], "panel closed");
    expect_join_buttons(r["joinsOpen"], "panel open");
    expect_in_place(r["firstClick"], "panel closed");
    expect_in_place(r["firstClickPanel"], "panel open");
    EXPECT_EQ(r["actionBar"],
              json::parse(R"({"inList": true, "buttonsInBar": true, "buttonsOffText": true, "buttonsOneLine": true, "textInBar": true})"))
        << "the action bar, panel open";

    // With the panel open nothing runs out of the list, the span boxes or the panel's head.
    ASSERT_EQ(r["panelOpen"], true);
    const json& l = r["layout"];
    EXPECT_LE(l["listScroll"][0].get<int>(), l["listScroll"][1].get<int>());
    EXPECT_EQ(l["chipInList"], true);
    EXPECT_EQ(l["pauseInList"], true);
    EXPECT_GE(l["liveTitleWidth"].get<int>(), 40);
    EXPECT_EQ(l["liveTitleOneLine"], true);
    EXPECT_LE(l["liveTitleLine"].get<int>(), 2);
    EXPECT_EQ(l["spanButtonsInBox"], json::parse("[true, true]"));
    EXPECT_EQ(l["deleteSideBySide"], true);
    EXPECT_EQ(l["deleteAtRight"], true);
    EXPECT_EQ(l["deleteOneLine"], json::parse("[true, true]"));
    EXPECT_EQ(l["learnMoreOneLine"], true);
    EXPECT_EQ(l["learnMoreInStrip"], true);

    EXPECT_EQ(r["pauseMenu"], true);
    EXPECT_EQ(r["pauseMenuInList"], true);
    EXPECT_EQ(r["pauseInView"], true);
    EXPECT_EQ(r["pillAfterMenu"], false);

    // This web view keeps no row in place across a rebuild of the list by itself.
    expect_in_place(r["rebuilds"]["middle"], "a rebuild in the middle of the day");
    EXPECT_EQ(r["rebuilds"]["end"], json::parse(R"({"liveInView": true, "pill": false})"));

    // The "Jump to live" pill with its count, away from the end with the panel closed and open:
    // one line of its text high inside, clear of the consent strip.
    for (const char* panel : {"closed", "open"}) {
      const json& p = r["pill"][panel];
      SCOPED_TRACE(std::string("the pill, panel ") + panel + ": " + p.dump());
      EXPECT_EQ(p["shown"], true);
      EXPECT_EQ(p["badge"], "1 new");
      EXPECT_NEAR(p["inner"].get<double>(), p["line"].get<double>(), 1.0);
      EXPECT_EQ(p["meets"], false);
    }
    EXPECT_EQ(r["errors"], json::array());
  }
}
