// Seeded random sequences of a person's acts on today's transcript in the real web view (WebKitGTK
// in a virtual X server, with a private D-Bus session) at 800 × 500 and 1100 × 720, with the test
// build's real input (clicks, double clicks, keys, the wheel, drags, the window resized) and new
// lines landing in random frames, every frame before it is painted checked by the probe
// tests/data/page_probe/follow_acts.js against its model of following the live end: the list
// follows exactly when the person's last deciding act made it (a load, the pill, "Follow live", the
// listening line, a scroll of theirs that ended at the bottom) and not after opening a span or a
// scroll of theirs that ended elsewhere; while it follows untouched (or with only clicks on lines
// since) the live edge is in view above the action bar and the pill hidden; an opened span's box
// stays in view until the person scrolls or asks for the live end, and is centred as far as the
// list allows once all holds still; no press during the span panel's slide reaches what the slide
// moves. After them directed sequences: a span opened with the mouse where its box lies wholly
// below the view, in the bottom padding a selection raises, also with the window resized to the
// other size 1, 2 and 3 frames into the panel's slide; a box centred at the list's end moved by a
// clamp (the last line rewritten short), with a line coming once the clamped frame is painted; a
// turn of the wheel up from the live end with a line coming in its first steps (the turn goes on);
// a turn of the wheel up from the live end whose first step the span panel's closing clamps back
// to the end before the frame is painted (the list no longer follows); End and a turn of the wheel
// down from a little above the end whose first step the panel's closing clamps to the end (the
// list follows).
// Also on a day of 20,000 lines at 800 × 500 (fewer, shorter sequences). The report goes to the
// build folder (screens/follow-WxH.json, screens/follow-long-WxH.json).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <format>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/probed_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using nimbrel::test::free_port;

namespace {

constexpr auto kQuiet = 300s;

// Today's 64 lines, with spans at the very top of the day (lines 0-1), in its middle with a
// right-to-left title (30-32), near its end (50-51, 54-56) and at its end (60-62, one line after it).
void write_today(const fs::path& dir) {
  nimbrel::test::write_mixed_day(dir, 64, {{0, 1, "Early"}, {30, 32, "مراجعة الخطة الفصلية"}, {50, 51, "Sync"}, {54, 56, "Review"}, {60, 62, "Last"}});
}

// Today's 20,000 lines, the earlier ones short and written straight into the day file (as the
// store writes them), the last 64 as `write_today`'s with its spans but the first.
void write_long_today(const fs::path& dir) {
  constexpr int kCount = 20000;
  constexpr int kTail = 64;
  auto at = nimbrel::test::today_times(kCount);
  fs::create_directories(dir);
  {
    std::ofstream out(dir / (nimbrel::format_day(nimbrel::test::today()) + ".jsonl"));
    for (int i = 0; i < kCount - kTail; ++i) {
      nlohmann::ordered_json line = {{"t", nimbrel::format_rfc3339(at[i])}, {"d", 1800},
                                     {"text", std::format("Line {}: what was said at this point of the day.", i)}};
      out << line.dump() << "\n";
    }
    ASSERT_TRUE(out.good());
  }
  auto store = nimbrel::Store::create(dir);
  for (int i = kCount - kTail; i < kCount; ++i) ASSERT_TRUE(store->append(at[i], 1800, nimbrel::test::mixed_line_text(i), std::nullopt));
  for (auto [lo, hi, title] : {std::tuple{30, 32, "مراجعة الخطة الفصلية"}, {50, 51, "Sync"}, {54, 56, "Review"}, {60, 62, "Last"}}) {
    auto span = store->create_span_with(at[kCount - kTail + lo], at[kCount - kTail + hi], title, "", nimbrel::SpanSource::User, std::nullopt);
    ASSERT_TRUE(span) << span.error().describe();
  }
}

// The findings of `kind`, each told as a failure with the sequence's acts.
void expect_none(const json& r, const std::string& kind, const std::string& what) {
  int count = 0;
  for (const auto& seq : r["sequences"]) count += seq["counts"].value(kind, 0);
  if (count == 0) return;
  std::string shown;
  for (const auto& f : r["findings"]) {
    if (f["kind"] == kind) shown += "\n  " + f.dump();
  }
  ADD_FAILURE() << count << " frames or presses " << what << "; the first of each sequence:" << shown;
}

void check(const json& r, bool long_day) {
  std::map<std::string, int> acts;
  for (const auto& seq : r["sequences"]) {
    std::string line;
    for (const auto& a : seq["acts"]) {
      std::string name = a["act"];
      ++acts[name];
      line += " " + name;
      if (a.contains("then")) {
        line += "+" + a["then"].get<std::string>();
        ++acts[std::string("wheel+") + a["then"].get<std::string>()];
      }
    }
    std::cout << "seed " << seq["seed"] << " at " << seq["size"].dump() << ": " << seq["frames"] << " frames;" << line << "\n";
  }
  for (const auto& [name, n] : acts) std::cout << name << ": " << n << "\n";
  // The sequences reached the acts the rule is about.
  if (!long_day) {
    for (const char* name : {"openMouse", "openKeys", "double", "wheel", "wheelThenLive", "close", "resize", "wheelThenOpen",
                             "liveThenWheel", "openThenInSlide", "dragBar"}) {
      EXPECT_GT(acts[name], 0) << name;
    }
    EXPECT_GT(acts["wheel+pill"] + acts["wheel+followLive"], 0) << "the live end asked for during a wheel's scroll";
  }
  EXPECT_GT(acts["openMouse"] + acts["openKeys"] + acts["double"] + acts["wheelThenOpen"] + acts["openThenInSlide"], 0)
      << "no span opened";
  // The directed sequences met their case: a span opened with the mouse where its box lay below
  // the view (and, resized, the window resized while the panel slid).
  if (!long_day) {
    // How many of the directed sequences named `seed` met their case.
    auto met = [&](const char* seed) {
      int n = 0;
      for (const auto& seq : r["sequences"]) n += seq["seed"] == seed && seq.value("met", false) ? 1 : 0;
      return n;
    };
    EXPECT_EQ(met("openBelowView"), 1) << "no span opened where its box lay below the view, in the list's bottom padding";
    EXPECT_EQ(met("openBelowViewResized"), 3)
        << "of the three openings below the view with the window resized in the slide, only " << met("openBelowViewResized")
        << " met their case";
    EXPECT_EQ(met("clampThenLine"), 1) << "no opened span's box moved by a clamp of the list at its end";
    EXPECT_EQ(met("lineInTurn"), 1) << "no line came in the first steps of a turn of the wheel up while the list followed";
    EXPECT_EQ(met("wheelInClose"), 1) << "no turn of the wheel up had its first step clamped back to the end by the panel's closing";
    EXPECT_EQ(met("downInClose"), 1) << "End and a turn of the wheel down did not both have their first step clamped to the end by the panel's closing";
  }

  expect_none(r, "following", "where the list followed otherwise than the person's last deciding act made it");
  expect_none(r, "liveEdge", "with the live edge out of view while the list followed untouched");
  expect_none(r, "pill", "with the pill while the list followed untouched");
  expect_none(r, "box", "with an opened span's box wholly out of view");
  expect_none(r, "centre", "at rest with an opened span's box not centred as far as the list allows");
  expect_none(r, "centring", "where an opened span's box jumped away from the view's middle while it was being centred");
  expect_none(r, "clampBack", "where a box moved by a clamp jumped back once the clamp was painted");
  expect_none(r, "turnLost", "where a line arriving in a turn of the wheel up put the live end back over the turn");
  expect_none(r, "slidePress", "during the span panel's slide that reached what the slide moves");
  EXPECT_EQ(r["errors"], json::array());
}

void run_at(int width, int height, bool long_day = false) {
  nimbrel::test::use_page_zone();
  nimbrel::testing::TempDir home;
  if (long_day) ASSERT_NO_FATAL_FAILURE(write_long_today(home.path() / "meetings"));
  else ASSERT_NO_FATAL_FAILURE(write_today(home.path() / "meetings"));
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_window_settings(home.path(), free_port(), width, height));

  nimbrel::test::ProbedPage app(home.path(), {"follow_acts.js"});
  auto report = app.report("follow", kQuiet);
  ASSERT_TRUE(report) << app.log("follow");
  json r = *report;
  fs::create_directories(NIMBREL_BUILD_DIR "/screens");
  std::ofstream(std::format(NIMBREL_BUILD_DIR "/screens/follow-{}{}x{}.json", long_day ? "long-" : "", width, height)) << r.dump(1);
  ASSERT_FALSE(r.contains("failed")) << r["failed"];
  ASSERT_EQ(r["ready"], true) << r.dump().substr(0, 3000);
  EXPECT_EQ(r["size"], json::array({width, height}));
  EXPECT_EQ(r["listening"], true);
  check(r, long_day);
}

}  // namespace

TEST(PageFollowSession, APersonsActsInRandomOrderAt800x500) {
  if (nimbrel::test::rerun_outside_session("PageFollowSession.APersonsActsInRandomOrderAt800x500", 300s)) return;
  run_at(800, 500);
}

TEST(PageFollowSession, APersonsActsInRandomOrderAt1100x720) {
  if (nimbrel::test::rerun_outside_session("PageFollowSession.APersonsActsInRandomOrderAt1100x720", 300s)) return;
  run_at(1100, 720);
}

TEST(PageFollowSession, APersonsActsOnALongDayAt800x500) {
  if (nimbrel::test::rerun_outside_session("PageFollowSession.APersonsActsOnALongDayAt800x500", 600s)) return;
  run_at(800, 500, true);
}
