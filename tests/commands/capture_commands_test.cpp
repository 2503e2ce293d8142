// The capture commands through the dispatcher: answers, broadcasts, the saved skipped list and
// the recogniser's reset.
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>

#include "agents/agents_state.hpp"
#include "app/app_state.hpp"
#include "recording/capture_control.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/temp_env.hpp"
#include "transcriber/control.hpp"

using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using nimbrel::LocalTime;
using nimbrel::recording::ActiveSkip;

class CaptureCommands : public nimbrel::testing::CommandFixture {
 protected:
  CaptureCommands() {
    control = std::make_shared<nimbrel::transcriber::TranscriberControl>(
        "auto", nimbrel::transcriber::ModelLocation{false, "/m"});
    state->transcriber.set(control);
  }
  json answer(const std::string& name, const json& args = json::object()) {
    auto r = invoke(name, args);
    EXPECT_TRUE(r) << name << ": " << r.error();
    return r ? *r : json();
  }
  // The "capture:changed" payloads broadcast so far.
  std::vector<json> broadcasts() const {
    std::vector<json> out;
    for (const auto& [name, payload] : app->events())
      if (name == "capture:changed") out.push_back(payload);
    return out;
  }
  std::vector<std::string> stored_skipped() const {
    auto loaded = nimbrel::Config::load(state->app_dir);
    return loaded ? loaded->skipped_events : std::vector<std::string>{"<unreadable>"};
  }
  void break_settings_folder() {
    fs::remove_all(state->app_dir);
    std::ofstream(state->app_dir) << "a file where the folder should be";
  }
  void mend_settings_folder() { fs::remove(state->app_dir); }

  std::shared_ptr<nimbrel::transcriber::TranscriberControl> control;
};

TEST_F(CaptureCommands, PauseAndResume) {
  EXPECT_EQ(answer("capture_state"), json::parse(R"({"suspended":null,"skipped_events":[]})"));
  EXPECT_EQ(answer("capture_pause"), json::parse(R"({"suspended":{"kind":"manual","until":null},"skipped_events":[]})"));

  const auto before = LocalTime::now().utc;
  auto timed = answer("capture_pause", {{"untilMs", 90'000}});
  const auto after = LocalTime::now().utc;
  EXPECT_EQ(timed["suspended"]["kind"], "manual");
  auto until = nimbrel::parse_rfc3339(timed["suspended"]["until"].get<std::string>());
  ASSERT_TRUE(until);
  EXPECT_GE(until->utc - before, std::chrono::seconds(90));
  // However long the command took: the end is 90 s after a moment within it (to the millisecond).
  EXPECT_LE(until->utc - after, std::chrono::seconds(90) + std::chrono::milliseconds(1));
  EXPECT_EQ(until->offset, LocalTime::from_utc(until->utc).offset);

  // Ends beyond what can be represented are refused and change nothing.
  for (auto ms : {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()})
    EXPECT_EQ(failure("capture_pause", {{"untilMs", ms}}), "input is out of range") << ms;
  EXPECT_EQ(answer("capture_state"), timed);

  EXPECT_FALSE(control->take_reset());
  EXPECT_EQ(answer("capture_resume"), json::parse(R"({"suspended":null,"skipped_events":[]})"));
  EXPECT_TRUE(control->take_reset());
  EXPECT_EQ(broadcasts().size(), 3u) << "each change, and nothing for reads or refusals";
  EXPECT_EQ(broadcasts().back(), json::parse(R"({"suspended":null,"skipped_events":[]})"));
  EXPECT_FALSE(fs::exists(state->app_dir / "config.json")) << "a pause is never saved";
}

TEST_F(CaptureCommands, SkippedEventsAreSavedAndResumeDuringASkipRecordsThatEvent) {
  auto skip = [&](std::string key, bool on) { return answer("capture_set_event_skipped", {{"eventId", key}, {"skipped", on}}); };
  skip("ics:b", true);
  EXPECT_EQ(skip("google:a", true)["skipped_events"], json::parse(R"(["google:a","ics:b"])"));
  EXPECT_EQ(stored_skipped(), (std::vector<std::string>{"google:a", "ics:b"}));

  // The supervisor arms the running event; resuming ends the skip and forgets its key.
  const auto end = LocalTime::now().plus_ms(600'000);
  ASSERT_TRUE(state->capture->arm_event(ActiveSkip{"google:a", "Standup", end}));
  EXPECT_EQ(answer("capture_state")["suspended"]["kind"], "event");
  EXPECT_EQ(answer("capture_state")["suspended"]["title"], "Standup");
  EXPECT_EQ(answer("capture_resume"), json::parse(R"({"suspended":null,"skipped_events":["ics:b"]})"));
  EXPECT_EQ(stored_skipped(), (std::vector<std::string>{"ics:b"}));
  EXPECT_TRUE(control->take_reset());

  // Removing the running event's key ends its skip at once.
  ASSERT_TRUE(state->capture->arm_event(ActiveSkip{"ics:b", "Review", end}));
  EXPECT_EQ(skip("ics:b", false), json::parse(R"({"suspended":null,"skipped_events":[]})"));

  // Nothing changed: nothing saved (the folder is broken, yet the command succeeds), still broadcast.
  break_settings_folder();
  const auto sent = broadcasts().size();
  EXPECT_EQ(skip("ics:zzz", false)["skipped_events"], json::array());
  EXPECT_EQ(broadcasts().size(), sent + 1);
}

TEST_F(CaptureCommands, AFailedSaveFailsTheCommandAndTheNextChangeSavesAgain) {
  answer("capture_set_event_skipped", {{"eventId", "google:a"}, {"skipped", true}});
  break_settings_folder();
  const auto sent = broadcasts().size();

  auto r = invoke("capture_set_event_skipped", {{"eventId", "google:b"}, {"skipped", true}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("os error"), std::string::npos) << r.error();
  EXPECT_EQ(broadcasts().size(), sent) << "no broadcast for a failed command";
  // The switchboard keeps the change; the settings in memory keep what the file holds.
  EXPECT_EQ(state->capture->skipped(), (std::vector<std::string>{"google:a", "google:b"}));
  EXPECT_EQ(state->config.get().skipped_events, (std::vector<std::string>{"google:a"}));

  // A resume whose save fails raises no reset.
  ASSERT_FALSE(invoke("capture_resume"));
  EXPECT_FALSE(control->take_reset());

  // Once the folder is back, the same request (no change to the switchboard) saves the list.
  mend_settings_folder();
  EXPECT_EQ(answer("capture_set_event_skipped", {{"eventId", "google:b"}, {"skipped", true}})["skipped_events"],
            json::parse(R"(["google:a","google:b"])"));
  EXPECT_EQ(stored_skipped(), (std::vector<std::string>{"google:a", "google:b"}));
}

TEST_F(CaptureCommands, StartUpSeedsTheSkippedSetAndTheFirstSaveTidiesTheList) {
  nimbrel::Config config;
  config.skipped_events = {"ics:b", "google:a", "ics:b"};
  ASSERT_TRUE(config.save(tmp.path() / "data"));
  auto built = nimbrel::build_state({tmp.path() / "data", tmp.path() / "t"});
  ASSERT_TRUE(built);
  state = *built;
  nimbrel::agents::attach(*state);
  dispatcher = std::make_unique<nimbrel::commands::Dispatcher>(state, app, pool,
                                                              nimbrel::commands::machine_services());
  EXPECT_EQ(answer("capture_state")["skipped_events"], json::parse(R"(["google:a","ics:b"])"));
  answer("capture_set_event_skipped", {{"eventId", "google:a"}, {"skipped", true}});
  EXPECT_EQ(stored_skipped(), (std::vector<std::string>{"google:a", "ics:b"}));
}

}  // namespace
