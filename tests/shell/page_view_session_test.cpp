// The transcript list holds still in the real web view (WebKitGTK in a virtual X server, with a
// private D-Bus session), which has no scroll anchoring and lays out each new row at an estimated
// height until its next rendering step: at 1100 × 720 and 800 × 500 (sized through the saved
// window state), the span panel closed and open, the probe tests/data/page_probe/still_view.js
// traces the rows' and the live edge's places frame by frame over today's 69 lines (three spans;
// folded, they fit the larger window) and a past day of 243 lines with two spans. Start-up lands
// at the live end, and it stays there in every frame while the chips of agent sessions make the
// list grow past the window; new lines keep the live edge at the list's bottom in every frame;
// "Jump to live" reaches the end; a rebuild moves no row in view, neither while the user reads
// nor while the list scrolls; the first click of a selection leaves its line in place (where
// the list follows the live end, the live edge stays in view above the action bar); a saved
// selection's span is in view and centred (as far as the list goes) once the list settles; the
// span panel opened and closed, a click on the last line and "Follow live" (real clicks) leave
// the list following its live end, in every frame before paint, from the click on and as new
// lines arrive; "Follow live" taken after the wheel or a scroll moved the view away brings the
// live edge back into view and keeps it there as lines arrive; a span saved on the last line and opened while the list
// follows is seen in every frame of the slide and ends wholly in view once the panel has slid in,
// also when the lines after it wrap into many more rows in the narrowed list and when a line
// arrives in any of the slide's first frames, and the first line after the slide leaves the pill
// as it was in every frame; a span opened from the bottom of the view is seen in every frame
// while the list centres it.
// Screenshots for review go to the build folder (screens/webkit-view-*.png).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <format>
#include <fstream>
#include <initializer_list>
#include <iostream>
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
using nimbrel::test::command_output;
using nimbrel::test::free_port;

namespace {

// How long the probe may make no progress before the run fails, and the session run (which
// sees that progress in the test's output) before it is ended.
constexpr auto kQuiet = 150s;
constexpr auto kSessionQuiet = 240s;

struct ViewSize {
  int width, height;
};

// What was said, in lengths from a few words to a few lines of the list.
std::string said(int i) {
  static const char* const parts[] = {
      "we agreed on the plan",
      "the numbers for the third quarter came in lower than the forecast, so the budget needs another look",
      "who takes the follow-up with the design team about the new onboarding screens and the copy",
      "fine",
      "the release goes out on Thursday unless the last migration test fails again on the staging machines, in "
      "which case we wait for the fix and tell support before the weekend",
  };
  return std::format("Line {}: {}.", i, parts[i % 5]);
}

// `count` lines `step` apart from `first`, with spans (first index, last index, title).
void write_lines(const fs::path& dir, nimbrel::LocalTime first, std::chrono::nanoseconds step, int count,
                 const std::vector<std::tuple<int, int, std::string>>& spans) {
  auto store = nimbrel::Store::create(dir);
  std::vector<nimbrel::LocalTime> at;
  for (int i = 0; i < count; ++i) {
    at.push_back(nimbrel::LocalTime::from_utc(first.utc + step * i));
    ASSERT_TRUE(store->append(at.back(), 1800, said(i), i == 0 ? std::optional<std::string_view>("en") : std::nullopt));
  }
  for (const auto& [lo, hi, title] : spans) {
    auto span = store->create_span_with(at[lo], at[hi], title, "", nimbrel::SpanSource::User, std::nullopt);
    ASSERT_TRUE(span) << span.error().describe();
  }
}

// Today's 69 lines 20 s apart, the last a minute ago, spans over lines 5-9, 20-29 (the one the
// probe starts agent sessions on) and 40-45; a past day of 243 lines a minute apart from 09:00,
// spans over lines 60-69 and 150-159. In the page session tests' zone (use_page_zone).
void write_days(const fs::path& dir) {
  auto from = nimbrel::LocalTime::from_utc(nimbrel::LocalTime::now().utc - 1min - 68 * 20s);
  ASSERT_NO_FATAL_FAILURE(write_lines(dir, from, 20s, 69, {{5, 9, "Stand-up"}, {20, 29, "Design review"}, {40, 45, "Hiring"}}));
  auto past = nimbrel::LocalTime::from_local(std::chrono::local_days{std::chrono::year{2025} / 3 / 4} + 9h);
  ASSERT_NO_FATAL_FAILURE(write_lines(dir, past, 1min, 243, {{60, 69, "Planning"}, {150, 159, "Retrospective"}}));
}

// A number no further from 0 than `limit` (a value the probe could not measure is none).
bool within(const json& value, double limit) { return value.is_number() && std::abs(value.get<double>()) <= limit; }

// In every frame the live edge is in view, at the list's visible bottom (within 1 px) when the
// list overflows, and the pill is hidden.
void expect_at_end(const json& frames, const std::string& where) {
  ASSERT_FALSE(frames.empty()) << where;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const json& f = frames[i];
    EXPECT_EQ(f["inView"], true) << where << ", frame " << i << ": " << f;
    if (f["overflows"] == true) {
      EXPECT_TRUE(within(f["gap"], 1.0)) << where << ", frame " << i << ": " << f;
    }
    EXPECT_EQ(f["pill"], false) << where << ", frame " << i;
  }
}

// In every frame the list overflows and is at its end (within 1 px), the live edge is within
// 1 px of its place when the list rests there, and the pill is hidden; else how many frames are
// not, and the first of them.
void expect_kept_at_end(const json& frames, const json& rest, const std::string& where) {
  ASSERT_FALSE(frames.empty()) << where;
  ASSERT_TRUE(rest.is_number()) << where << ": the live edge's place at rest: " << rest;
  auto off = [&](const json& f) {
    return f["overflows"] != true || !within(f["end"], 1.0) || !f["gap"].is_number() ||
           !within(f["gap"].get<double>() - rest.get<double>(), 1.0) || f["pill"] != false;
  };
  auto first = std::ranges::find_if(frames, off);
  if (first == frames.end()) return;
  ADD_FAILURE() << where << ": " << std::ranges::count_if(frames, off) << " of " << frames.size()
                << " frames off the end; the first, frame " << (first - frames.begin()) << " (the live edge at rest "
                << rest << "): " << *first;
}

// No frame is `off`; else how many frames are (`what`), and the first of them.
template <class Off>
void expect_no_frame(const json& frames, Off off, const std::string& what, const std::string& where) {
  ASSERT_FALSE(frames.empty()) << where;
  auto first = std::ranges::find_if(frames, off);
  if (first == frames.end()) return;
  ADD_FAILURE() << where << ": " << std::ranges::count_if(frames, off) << " of " << frames.size() << " frames " << what
                << "; the first, frame " << (first - frames.begin()) << ": " << *first;
}

// In every frame the live edge is wholly in view.
void expect_live_in_view(const json& frames, const std::string& where) {
  expect_no_frame(frames, [](const json& f) { return f["inView"] != true; }, "with the live edge out of view", where);
}

// In every frame the span's box is at least partly in view (never wholly above or below it).
void expect_box_seen(const json& frames, const std::string& where) {
  expect_no_frame(frames, [](const json& f) { return f["out"] != false; }, "with the box wholly out of view", where);
}

void expect_end_in_view(const json& end, const std::string& where) {
  EXPECT_EQ(end["inView"], true) << where << ": " << end;
  EXPECT_EQ(end["pill"], false) << where << ": " << end;
}

// The probe's findings at one window size.
void check_view(const json& r, ViewSize size) {
  ASSERT_FALSE(r.contains("failed")) << r["failed"];
  ASSERT_EQ(r.value("ready", false), true);
  for (const char* key : {"startUp", "chips", "closed", "open", "liveEnd", "followFromAway", "spanOpened", "lineInSlide", "nearBottom", "pastDay"}) {
    ASSERT_TRUE(r.contains(key)) << key;
  }
  for (const char* key : {"wheel", "middle"}) ASSERT_TRUE(r["followFromAway"].contains(key)) << key;
  for (const char* key : {"open", "close", "lastClick", "followLive"}) ASSERT_TRUE(r["liveEnd"].contains(key)) << key;
  for (const char* where : {"closed", "open"}) {
    for (const char* key : {"following", "jump", "rebuilds", "firstClick", "pastClick", "scroll", "save"}) {
      ASSERT_TRUE(r[where].contains(key)) << where << ": " << key;
    }
  }
  EXPECT_EQ(r["size"], json::array({size.width, size.height}));

  // Start-up ends at the live end; the chips of eight agent sessions arriving on a span keep it
  // there in every frame.
  expect_end_in_view(r["startUp"]["end"], "start-up");
  ASSERT_FALSE(r["startUp"]["trace"].empty());
  for (const json& f : r["startUp"]["trace"]) EXPECT_EQ(f["pill"], false) << "a frame of start-up: " << f;
  const json& chips = r["chips"];
  EXPECT_EQ(chips["chips"], 8);
  EXPECT_EQ(chips["after"]["fits"], false) << "the list overflows once the chips show";
  if (size.width == 1100) {
    EXPECT_EQ(chips["before"]["fits"], true) << "folded, today fits before the chips: " << chips["before"];
  }
  expect_at_end(chips["frames"], "the chips arriving");
  expect_end_in_view(chips["end"], "after the chips");
  EXPECT_EQ(r["listening"], true);

  for (const char* where : {"closed", "open"}) {
    SCOPED_TRACE(std::string("panel ") + where);
    const json& o = r[where];
    // New lines while the list follows: the live edge never leaves the bottom.
    expect_at_end(o["following"]["frames"], "new lines");
    expect_end_in_view(o["following"]["end"], "after new lines");
    // "Jump to live" from the top reaches the end.
    EXPECT_EQ(o["jump"]["pillBefore"], true);
    expect_end_in_view(o["jump"]["end"], "after Jump to live");
    // Rebuilds in the middle of the list move no row in view that they keep.
    ASSERT_EQ(o["rebuilds"].size(), 3u);
    for (const json& m : o["rebuilds"]) {
      EXPECT_GT(m["kept"].get<int>(), 0) << m;
      EXPECT_TRUE(within(m["worst"], 1.0)) << "a rebuild mid-list: " << m;
    }
    // The first click of a selection leaves its line in place in every frame, on today and on
    // the past day; where the list follows today's live end, the live edge stays in view above
    // the action bar instead.
    for (const char* click : {"firstClick", "pastClick"}) {
      EXPECT_EQ(o[click]["selected"], 1) << click << ": " << o[click];
      if (o[click]["follows"] == true) {
        EXPECT_EQ(o[click]["edgeOut"], 0) << click << ": " << o[click];
      } else {
        EXPECT_TRUE(within(o[click]["worst"], 1.0)) << click << ": " << o[click];
      }
    }
    // Scrolling down the past day: no frame moves a row down, the rebuild on the way included.
    EXPECT_EQ(o["scroll"]["moved"], true);
    EXPECT_GE(o["scroll"]["rebuilds"].get<int>(), 1);
    EXPECT_TRUE(within(o["scroll"]["worst"], 1.0)) << "against the scroll: " << o["scroll"];
    // A saved selection: the new span's box in view, centred as far as the list allows.
    const json& s = o["save"];
    EXPECT_EQ(s["selected"], 4) << s;
    EXPECT_EQ(s["opened"], true) << s;
    EXPECT_EQ(s["saved"], true) << s;
    EXPECT_EQ(s["inView"], true) << s;
    if (s["atLimit"].is_null()) {
      EXPECT_TRUE(within(s["offCentre"], 1.0)) << s;
    }
  }
  // The page moving under the live end while the list follows keeps following: the panel closed,
  // a click on the last line (the selection it starts grows the list's bottom padding), "Follow
  // live" after a click on a tail line; the end and the live edge hold in every frame before it is
  // painted as 8 new lines arrive, and from the frame after the click on.
  // Opening the panel (on the span at the list's end) ends following: the box stays in view in
  // every frame, and the 8 new lines count on the pill.
  const json& live = r["liveEnd"];
  EXPECT_EQ(live["startFollowing"], true) << live;
  for (const char* key : {"close", "lastClick", "followLive"}) {
    SCOPED_TRACE(std::string("the live end: ") + key);
    const json& c = live[key];
    if (std::string(key) != "close") EXPECT_EQ(c["jumped"], false) << "the list did not follow before it";
    expect_kept_at_end(c["lines"], c["rest"], "8 new lines");
  }
  const json& opened = live["open"];
  EXPECT_EQ(opened["jumped"], false) << "the list did not follow before it";
  EXPECT_EQ(opened["opened"], true);
  EXPECT_EQ(opened["follows"], false);
  expect_box_seen(opened["act"], "the panel opening");
  expect_box_seen(opened["lines"], "8 new lines after the panel opened");
  EXPECT_TRUE(opened["count"].is_string() && opened["count"].get<std::string>().find('8') != std::string::npos) << opened["count"];
  EXPECT_EQ(live["close"]["closed"], true);
  expect_kept_at_end(live["close"]["act"], live["close"]["rest"], "the panel closing");
  EXPECT_EQ(live["lastClick"]["lastLine"], true);
  EXPECT_EQ(live["lastClick"]["selected"], 1);
  expect_kept_at_end(live["lastClick"]["act"], live["lastClick"]["rest"], "the click on the last line");
  const json& follow = live["followLive"];
  EXPECT_EQ(follow["unending"], true);
  EXPECT_EQ(follow["grew"], 8);
  EXPECT_EQ(follow["liveInBox"], true);
  expect_kept_at_end(follow["act"], follow["rest"], "after Follow live");

  // "Follow live" from a list that does not follow, after one notch of the wheel up and with the
  // middle of the day in view: the list goes to the live end with the selection and keeps the
  // live edge in view in every frame before it is painted as 8 new lines arrive.
  for (const char* how : {"wheel", "middle"}) {
    SCOPED_TRACE(std::string("Follow live from away: ") + how);
    const json& f = r["followFromAway"][how];
    EXPECT_EQ(f["jumped"], false) << "the list did not follow before it";
    EXPECT_EQ(f["away"], true) << "the view moved away from the live end";
    EXPECT_EQ(f["tail"], true) << "the line selected lies in the live tail";
    EXPECT_EQ(f["canFollow"], true);
    EXPECT_EQ(f["unending"], true);
    EXPECT_EQ(f["grew"], 8);
    ASSERT_FALSE(f["act"].empty());
    EXPECT_EQ(f["act"].back()["inView"], true) << "once Follow live is taken: " << f["act"].back();
    expect_live_in_view(f["lines"], "8 new lines");
  }
  // A span saved on the day's last line with none, one long and two lines after it, opened while
  // the list follows: once the panel has slid in, its box is wholly in view, centred as far as
  // the list allows.
  ASSERT_EQ(r["spanOpened"].size(), 3u);
  for (int after : {0, 1, 2}) {
    const json& s = r["spanOpened"][after];
    std::cout << std::format("a span with {} lines after it opened while following: the box {} ({} px high), off the middle by {}, "
                             "at the list's {}\n",
                             after, s["box"].dump(), s["height"].dump(), s["offCentre"].dump(),
                             s["atLimit"].is_null() ? "middle" : s["atLimit"].get<std::string>());
    SCOPED_TRACE(std::format("a span with {} lines after it opened while following: {}", after, s.dump()));
    EXPECT_EQ(s["after"], after);
    ASSERT_EQ(s["lastLine"], true);
    EXPECT_EQ(s["saved"], true);
    EXPECT_EQ(s["following"], true) << "the list followed before the span was opened";
    EXPECT_EQ(s["opened"], true);
    ASSERT_FALSE(s["frames"].empty());
    expect_box_seen(s["frames"], "the panel sliding in");
    EXPECT_EQ(s["inView"], true) << "the box once the list holds still: " << s["box"];
    if (s["atLimit"].is_null()) {
      EXPECT_TRUE(within(s["offCentre"], 1.0)) << "off the middle by " << s["offCentre"];
    }
    // The first line after the slide follows or not by the list's rule: the pill is as it was
    // before it in every frame that shows it (where the list kept its end, also in a list made
    // so low that the line, laid out at first at a row's estimated height, could leave the end
    // for the box).
    ASSERT_TRUE(s["pillBefore"].is_boolean());
    if (s["pillBefore"] == false) EXPECT_EQ(s["pillLower"], false) << "the list follows in the lower list";
    expect_no_frame(s["firstLine"], [&](const json& f) { return f["pill"] != s["pillBefore"]; }, "with the pill changed",
                    "the first line after the slide");
  }
  // The first of these opened again with a long line arriving in each of the slide's first 6
  // frames (counted from the click): the box is seen in every frame and ends wholly in view.
  ASSERT_EQ(r["lineInSlide"].size(), 6u);
  for (const json& s : r["lineInSlide"]) {
    std::cout << std::format("a line {} frames into the slide: the box at {}, {} frames\n", s["k"].dump(), s["box"].dump(),
                             s["frames"].size());
    SCOPED_TRACE(std::format("a line {} frames into the slide: {}", s["k"].dump(), s.dump()));
    EXPECT_EQ(s["following"], true) << "the list followed before the span was opened";
    EXPECT_EQ(s["arrived"], true);
    EXPECT_EQ(s["opened"], true);
    expect_box_seen(s["frames"], "the panel sliding in");
    EXPECT_EQ(s["inView"], true) << "the box once the list holds still: " << s["box"];
  }
  // A span in the middle of the day opened from the bottom of the view: the box is seen in
  // every frame while the panel slides in and the list centres it.
  const json& near = r["nearBottom"];
  EXPECT_EQ(near["opened"], true) << near;
  EXPECT_EQ(near["before"]["out"], false) << near;
  expect_box_seen(near["frames"], "a span opened from the bottom of the view");
  EXPECT_EQ(near["box"]["out"], false) << near;

  EXPECT_EQ(r["pastDay"], true);
  EXPECT_EQ(r["errors"], json::array());
}

void run_at(ViewSize size) {
  nimbrel::test::use_page_zone();
  nimbrel::testing::TempDir home;
  ASSERT_NO_FATAL_FAILURE(write_days(home.path() / "meetings"));
  ASSERT_NO_FATAL_FAILURE(nimbrel::test::write_window_settings(home.path(), free_port(), size.width, size.height));

  // The run takes as long as the machine's load makes it: it fails only when the probe makes no
  // progress (no report of its own, the progress reports included) for kQuiet.
  nimbrel::test::ProbedPage app(home.path(), {"still_view.js"});
  ASSERT_NO_FATAL_FAILURE(app.take_shots("view", size.width, size.height,
                                         {"startup", "jump-panel", "live-opened", "live-closed", "follow-live"}, "view", kQuiet));
  auto report = app.report("view", kQuiet);
  ASSERT_TRUE(report) << app.log("view");
  json r = *report;
  SCOPED_TRACE(r.dump(1).substr(0, 20000));
  check_view(r, size);
}

}  // namespace

TEST(PageViewSession, TheListHoldsStillAt1100x720) {
  if (nimbrel::test::rerun_outside_session("PageViewSession.TheListHoldsStillAt1100x720", kSessionQuiet)) return;
  run_at({1100, 720});
}

TEST(PageViewSession, TheListHoldsStillAt800x500) {
  if (nimbrel::test::rerun_outside_session("PageViewSession.TheListHoldsStillAt800x500", kSessionQuiet)) return;
  run_at({800, 500});
}
