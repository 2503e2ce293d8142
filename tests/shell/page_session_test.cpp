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
#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

#include "tests/support/x11_session.hpp"  // last: Xlib's macros

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;
using nimbrel::test::command_output;
using nimbrel::test::free_port;
using nimbrel::test::wait_until;

namespace {

// Today's lines (local time is UTC here): `count` lines evenly from midnight to a minute ago,
// or over the first half hour when the day is younger than that; a span over lines 100–160.
void write_day(const fs::path& dir, int count) {
  auto store = nimbrel::Store::create(dir);
  auto now = std::chrono::system_clock::now();
  auto midnight = std::chrono::floor<std::chrono::days>(now);
  auto length = std::max<std::chrono::nanoseconds>(now - midnight - 1min, 30min);
  std::vector<nimbrel::LocalTime> at;
  for (int i = 0; i < count; ++i) {
    auto t = midnight + length * i / count;
    at.push_back(nimbrel::LocalTime::from_utc(std::chrono::time_point_cast<std::chrono::nanoseconds>(t)));
    auto text = std::format("Line {}: what was said at this point of the day, long enough to wrap now and then.", i);
    ASSERT_TRUE(store->append(at.back(), 1800, text, i == 0 ? std::optional<std::string_view>("en") : std::nullopt));
  }
  auto span = store->create_span_with(at[100], at[160], "Design review", "", nimbrel::SpanSource::User, std::nullopt);
  ASSERT_TRUE(span) << span.error().describe();
}

}  // namespace

TEST(PageSession, ProductPageShowsADayOfLines) {
  if (!std::getenv("NIMBREL_IN_SESSION")) {
    auto run = nimbrel::test::rerun_in_session("PageSession.*");
    EXPECT_EQ(run.status, 0) << run.output;
    std::cout << run.output;
    return;
  }

  nimbrel::testing::TempDir home;
  auto reports = home.path() / "reports";
  fs::create_directories(reports);
  auto app_log = home.path() / "app.txt";
  setenv("TZ", "UTC", 1);
  write_day(home.path() / "meetings", 600);
  auto app_dir = home.path() / ".local/share/com.quendalor.nimbrel";
  nimbrel::Config config;
  config.mcp_port = free_port();
  ASSERT_TRUE(config.save(app_dir));

  nimbrel::test::Env env = {{"HOME", home.path().string()},
                            {"XDG_DATA_HOME", ""},
                            {"XDG_CONFIG_HOME", ""},
                            {"NIMBREL_TEST_REPORT", reports.string()},
                            {"NIMBREL_TEST_PROBE", NIMBREL_TEST_DATA "/page_probe/probe.js"},
                            {"NIMBREL_LOG", "info"},
                            {"TZ", "UTC"}};
  pid_t app = nimbrel::test::spawn({NIMBREL_BUILD_DIR "/nimbrel_bridge_app"}, env, app_log);
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      if (!nimbrel::test::wait_exit(pid, 10s)) kill(pid, SIGKILL), nimbrel::test::wait_exit(pid, 5s);
    }
  } stop{app};

  auto report = reports / "page.json";
  ASSERT_TRUE(wait_until([&] { return fs::exists(report); }, 120s)) << nimbrel::testing::read_file(app_log);
  json r = json::parse(nimbrel::testing::read_file(report))["results"];
  SCOPED_TRACE(r.dump(2));
  ASSERT_EQ(r["ready"], true);
  EXPECT_EQ(r["lines"], 600);
  EXPECT_EQ(r["spanTitle"], "Design review");
  // Nothing records in this build, so there is no live edge: folded runs around the span.
  EXPECT_EQ(r["recording"], false);
  EXPECT_EQ(r["live"], false);
  EXPECT_EQ(r["blocks"], json::parse(R"(["nb-chatter", "nb-span-box", "nb-chatter"])"));
  EXPECT_EQ(r["rail"], json::parse("[0, 248]"));
  EXPECT_EQ(r["minimap"][1], 88);
  EXPECT_GT(r["minimapPainted"].get<int>(), 500);
  EXPECT_EQ(r["calendarSelected"], r["today"]);
  EXPECT_EQ(r["calendarHasData"], json::array({r["today"]}));
  EXPECT_EQ(r["appended"], 15);
  EXPECT_EQ(r["lastShown"], "live line 14");
  EXPECT_EQ(r["selected"], 5);
  EXPECT_EQ(r["actionBar"], true);
  // The page logs only the commands of parts this build does not have yet.
  for (const auto& e : r["errors"]) EXPECT_NE(e.get<std::string>().find("is not available yet"), std::string::npos) << e;
  std::cout << "frame times in the web view while lines stream in (ms): " << r["frames"].dump() << "\n";

  // The window as it looks, kept for review.
  fs::create_directories(NIMBREL_BUILD_DIR "/screens");
  std::string shot = NIMBREL_BUILD_DIR "/screens/webkit-day.png";
  command_output("xwd -silent -name Nimbrel | convert xwd:- " + shot);
  ASSERT_TRUE(fs::exists(shot));
  EXPECT_GT(std::stoi("0" + command_output("identify -format %k " + shot)), 50);
}
