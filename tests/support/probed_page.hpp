#pragma once
// The product page in the real web view for the session tests (run inside a virtual X server,
// tests/support/x11_session.hpp): a day of transcript to show, and the test build of the program
// (nimbrel_bridge_app) in a home of its own, running probe scripts of tests/data/page_probe/ in
// the page that report through the bridge.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "app/window_state.hpp"
#include "core/local_time.hpp"
#include "store/store.hpp"
#include "tests/support/noon_zone.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::test {

// The zone the page session tests run in, the test process and the program alike: a noon zone
// (noon_zone) chosen at the first call and kept for the process, so the day written for today is
// the day the page shows, half over and clear of midnight for the run, whatever the hour in UTC.
inline const std::string& page_zone() {
  static const std::string zone = nimbrel::testing::noon_zone();
  return zone;
}

// Sets TZ of this process to page_zone(), as a test does before it writes the day.
inline void use_page_zone() { ::setenv("TZ", page_zone().c_str(), 1); }

// Today in the machine's zone (use_page_zone).
inline std::chrono::year_month_day today() { return nimbrel::LocalTime::now().date(); }

// The times of today's `count` lines in the machine's zone (use_page_zone): evenly from local
// midnight to a minute before `now`.
inline std::vector<nimbrel::LocalTime> today_times(int count, nimbrel::LocalTime now = nimbrel::LocalTime::now()) {
  using namespace std::chrono_literals;
  const auto midnight = now.utc - (now.local() - std::chrono::floor<std::chrono::days>(now.local()));
  const auto length = now.utc - midnight - 1min;
  std::vector<nimbrel::LocalTime> at;
  for (int i = 0; i < count; ++i) at.push_back(nimbrel::LocalTime::from_utc(midnight + length * i / count));
  return at;
}

// Today's `count` lines in `dir` (today_times), the first in English; a span titled `title` over
// lines `first` to `last`.
inline void write_day(const std::filesystem::path& dir, int count, int first, int last, const std::string& title) {
  auto store = nimbrel::Store::create(dir);
  auto at = today_times(count);
  for (int i = 0; i < count; ++i) {
    auto text = std::format("Line {}: what was said at this point of the day, long enough to wrap now and then.", i);
    ASSERT_TRUE(store->append(at[i], 1800, text, i == 0 ? std::optional<std::string_view>("en") : std::nullopt));
  }
  auto span = store->create_span_with(at[first], at[last], title, "", nimbrel::SpanSource::User, std::nullopt);
  ASSERT_TRUE(span) << span.error().describe();
}

// Line `i` of a day of lines of two lengths: every fourth long enough to wrap in the narrowed list
// twice over, the others one short sentence.
inline std::string mixed_line_text(int i) {
  return std::format("Line {}: what was said at this point of the day{}", i,
                     i % 4 == 0 ? ", and then a good deal more, long enough to wrap in the narrowed list twice over." : ".");
}

struct DaySpan {
  int first, last;  // its lines
  std::string title;
};

// Today's `count` lines in `dir` (today_times, mixed_line_text), the first in `first_language`
// when one is given, with `spans`.
inline void write_mixed_day(const std::filesystem::path& dir, int count, const std::vector<DaySpan>& spans,
                            std::optional<std::string_view> first_language = std::nullopt) {
  auto store = nimbrel::Store::create(dir);
  auto at = today_times(count);
  for (int i = 0; i < count; ++i) {
    ASSERT_TRUE(store->append(at[i], 1800, mixed_line_text(i), i == 0 ? first_language : std::nullopt));
  }
  for (const auto& [first, last, title] : spans) {
    auto span = store->create_span_with(at[first], at[last], title, "", nimbrel::SpanSource::User, std::nullopt);
    ASSERT_TRUE(span) << span.error().describe();
  }
}

// Today's 60 lines (write_mixed_day) with five spans, as the probes that open spans with the
// pointer want them: one at the very top of the day, three between (one with a title long enough
// to fill its box's width) and one at the end, two lines after it.
inline void write_spans_day(const std::filesystem::path& dir) {
  const std::string long_title =
      "Long planning round on the release, the support rota, the staging machines and the numbers of the third quarter";
  write_mixed_day(dir, 60, {{0, 1, "Early"}, {26, 28, "Mid"}, {40, 41, long_title}, {52, 53, "Sync"}, {55, 57, "Review"}});
}

// The settings of `home` for the test build: the defaults with the MCP server on `mcp_port` (a
// free one), and the main window at `width` × `height`.
inline void write_window_settings(const std::filesystem::path& home, std::uint16_t mcp_port, int width, int height) {
  const auto app_dir = home / ".local/share/com.quendalor.nimbrel";
  nimbrel::Config config;
  config.mcp_port = mcp_port;
  ASSERT_TRUE(config.save(app_dir));
  ASSERT_TRUE(nimbrel::window_state::save(app_dir / "window-state.json", "main", {width, height, 0, 0, false}));
}

// The main window as it looks now, written to build/screens/`name` (kept for review); its path.
inline std::filesystem::path shoot_window(const std::string& name) {
  std::filesystem::create_directories(NIMBREL_BUILD_DIR "/screens");
  std::filesystem::path shot = std::filesystem::path(NIMBREL_BUILD_DIR "/screens") / name;
  command_output("xwd -silent -name Nimbrel | convert xwd:- " + shot.string());
  return shot;
}

// The test build with the product page, started with HOME at `home` (transcripts in
// home/meetings, settings in home/.local/share/com.quendalor.nimbrel), TZ as this process has it
// (use_page_zone for a test of today; unset or empty, UTC: spawn drops an empty variable) and
// the probe scripts named (files of tests/data/page_probe/, kit.js first); reports go to
// home/reports, its output to home/app.txt.
// Stopped when destroyed: SIGTERM, SIGKILL after 10 s.
class ProbedPage {
 public:
  ProbedPage(const std::filesystem::path& home, const std::vector<std::string>& probes, Env extra = {})
      : reports_(home / "reports"), log_(home / "app.txt") {
    std::filesystem::create_directories(reports_);
    std::string scripts = NIMBREL_TEST_DATA "/page_probe/kit.js";
    for (const auto& p : probes) scripts += ":" NIMBREL_TEST_DATA "/page_probe/" + p;
    const char* tz = std::getenv("TZ");
    Env env = {{"HOME", home.string()},
               {"XDG_DATA_HOME", ""},
               {"XDG_CONFIG_HOME", ""},
               {"NIMBREL_TEST_REPORT", reports_.string()},
               {"NIMBREL_TEST_PROBE", scripts},
               {"NIMBREL_LOG", "info"},
               {"TZ", tz && *tz ? tz : "UTC"}};
    env.insert(env.end(), extra.begin(), extra.end());
    pid_ = spawn({NIMBREL_BUILD_DIR "/nimbrel_bridge_app"}, env, log_);
  }
  ~ProbedPage() {
    using namespace std::chrono_literals;
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    if (!wait_exit(pid_, 10s)) kill(pid_, SIGKILL), wait_exit(pid_, 5s);
  }
  ProbedPage(const ProbedPage&) = delete;
  ProbedPage& operator=(const ProbedPage&) = delete;

  // The "results" of the report `name`, once it is written; none once the probes have made no
  // progress for `quiet`: none of their reports (progress reports "NAME-so-far", screenshot
  // requests, other reports) was written meanwhile. However long a loaded machine makes the
  // run, it goes on while the page moves. Each progress is told on standard output, where a
  // session run (rerun_in_session) sees it too.
  std::optional<nlohmann::json> report(const std::string& name, std::chrono::milliseconds quiet) const {
    auto file = reports_ / (name + ".json");
    auto seen = marks();
    for (auto until = std::chrono::steady_clock::now() + quiet; !std::filesystem::exists(file);) {
      auto now = marks();
      if (now != seen) {
        std::string changed;
        for (const auto& [report, mark] : now) {
          if (auto was = seen.find(report); was == seen.end() || was->second != mark) changed += " " + report;
        }
        std::cout << "the page's progress:" << changed << std::endl;
        seen = std::move(now);
        until = std::chrono::steady_clock::now() + quiet;
      } else if (std::chrono::steady_clock::now() >= until) {
        std::cout << "no progress of the page for " << std::chrono::duration_cast<std::chrono::seconds>(quiet).count()
                  << " s, waiting for the report " << name << std::endl;
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nlohmann::json::parse(nimbrel::testing::read_file(file))["results"];
  }

  // Sends `signal` to the program and waits, at most `limit`, for it to end: its exit status
  // (128 and the signal's number when the signal ended it); none at the limit.
  std::optional<int> end_with(int signal, std::chrono::milliseconds limit) {
    kill(pid_, signal);
    auto status = wait_exit(pid_, limit);
    if (status) pid_ = -1;
    return status;
  }

  // Answers the probe `probe`'s screenshot requests ("shot-NAME" reports) in the order of `names`,
  // each unless the probes make no progress for `quiet` before it comes: the window goes to build/screens/webkit-KIND-NAME-WxH.png (shoot_window),
  // and the file "shot-NAME-taken" among the reports tells the probe to go on.
  void take_shots(const std::string& kind, int width, int height, std::initializer_list<const char*> names,
                  const std::string& probe, std::chrono::milliseconds quiet) const {
    for (const char* name : names) {
      ASSERT_TRUE(report(std::string("shot-") + name, quiet)) << name << "\n" << log(probe);
      auto shot = shoot_window(std::format("webkit-{}-{}-{}x{}.png", kind, name, width, height));
      EXPECT_TRUE(std::filesystem::exists(shot)) << shot;
      std::ofstream(reports_ / std::format("shot-{}-taken", name)) << "";
    }
  }

  // The program's process.
  pid_t pid() const { return pid_; }

  // What the program wrote so far, and the last progress report of the probe `name`.
  std::string log(const std::string& name = "") const {
    auto so_far = reports_ / (name + "-so-far.json");
    std::string out = nimbrel::testing::read_file(log_);
    if (std::filesystem::exists(so_far)) out += "\nthe probe's last progress report: " + nimbrel::testing::read_file(so_far);
    return out;
  }

 private:
  // Each report written so far (a ".json" file of the report folder) with its size and time.
  std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> marks() const {
    std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(reports_, ec)) {
      if (entry.path().extension() != ".json") continue;
      std::error_code gone;
      auto size = entry.file_size(gone);
      auto time = entry.last_write_time(gone);
      if (!gone) out[entry.path().stem().string()] = {size, time};
    }
    return out;
  }

  std::filesystem::path reports_, log_;
  pid_t pid_ = -1;
};

// Runs the test build with the probe `probe` (a file of tests/data/page_probe/, after kit.js) in
// `home` (its day and settings written) and takes the probe's report `name`: its results in
// `results`, also written to build/screens/NAME-WxH.json for review. Fails when no report comes
// (the probes made no progress for `quiet`), when the probe failed or when it found no day.
inline void take_probe_report(const std::filesystem::path& home, const std::string& probe, const std::string& name, int width,
                              int height, std::chrono::milliseconds quiet, nlohmann::json& results) {
  ProbedPage app(home, {probe});
  auto report = app.report(name, quiet);
  ASSERT_TRUE(report) << app.log(name);
  results = *report;
  std::filesystem::create_directories(NIMBREL_BUILD_DIR "/screens");
  std::ofstream(std::format(NIMBREL_BUILD_DIR "/screens/{}-{}x{}.json", name, width, height)) << results.dump(1);
  ASSERT_FALSE(results.contains("failed")) << results["failed"] << "\n" << results.dump(1).substr(0, 20000);
  ASSERT_EQ(results["ready"], true) << results.dump(1).substr(0, 20000);
}

}  // namespace nimbrel::test
