// The product page in the real web view (WebKitGTK in a virtual X server, with a private D-Bus
// session) over a day of transcript: a probe script run in the page reports what the views
// show, streams live lines through the shell's events, opens a folded run and selects lines
// with clicks. The window's screenshot is kept in the build folder (screens/webkit-day.png).
#include <gtest/gtest.h>

#include <chrono>
#include <format>
#include <iostream>

#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "tests/support/probed_page.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using nimbrel::test::command_output;
using nimbrel::test::free_port;
using nimbrel::test::write_day;

TEST(PageSession, ProductPageShowsADayOfLines) {
  if (nimbrel::test::rerun_outside_session("PageSession.*")) return;

  nimbrel::testing::TempDir home;
  nimbrel::test::use_page_zone();
  // Today's lines with a span over lines 100-160.
  write_day(home.path() / "meetings", 600, 100, 160, "Design review");
  nimbrel::Config config;
  config.mcp_port = free_port();
  ASSERT_TRUE(config.save(home.path() / ".local/share/com.quendalor.nimbrel"));

  nimbrel::test::ProbedPage app(home.path(), {"probe.js"});
  auto report = app.report("page", 120s);
  ASSERT_TRUE(report) << app.log();
  json r = *report;
  SCOPED_TRACE(r.dump(2));
  ASSERT_EQ(r["ready"], true);
  EXPECT_EQ(r["lines"], 600);
  EXPECT_EQ(r["spanTitle"], "Design review");
  // Nothing records in this build (there is no sound server), so the live edge tells that
  // failure: folded runs around the span, then the day's latest lines (how many depends on the
  // time of day the lines are spread over) before the live edge.
  EXPECT_EQ(r["recording"], false);
  EXPECT_EQ(r["live"], true);
  ASSERT_GE(r["blocks"].size(), 3u);
  EXPECT_EQ(json(std::vector<json>(r["blocks"].begin(), r["blocks"].begin() + 3)),
            json::parse(R"(["nb-chatter", "nb-span-box", "nb-chatter"])"));
  for (std::size_t i = 3; i < r["blocks"].size(); ++i) EXPECT_EQ(r["blocks"][i], "nb-line") << i;
  EXPECT_EQ(r["rail"], json::parse("[0, 248]"));
  EXPECT_EQ(r["minimap"][1], 88);
  EXPECT_GT(r["minimapPainted"].get<int>(), 500);
  EXPECT_EQ(r["calendarSelected"], r["today"]);
  EXPECT_EQ(r["calendarHasData"], json::array({r["today"]}));
  EXPECT_EQ(r["appended"], 15);
  EXPECT_EQ(r["lastShown"], "live line 14");
  EXPECT_EQ(r["selected"], 5);
  EXPECT_EQ(r["actionBar"], true);
  // The page logs no failed command: no command of this build answers "is not available yet",
  // so any error the page logged fails here.
  for (const auto& e : r["errors"]) EXPECT_NE(e.get<std::string>().find("is not available yet"), std::string::npos) << e;
  std::cout << "frame times in the web view while lines stream in (ms): " << r["frames"].dump() << "\n";

  // The window as it looks, kept for review.
  fs::path shot = nimbrel::test::shoot_window("webkit-day.png");
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(std::stoi("0" + command_output("identify -format %k " + shot.string())), 50);
}
