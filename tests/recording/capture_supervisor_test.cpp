// The capture supervisor on a fake clock with fake devices: sequences of pauses, resumes,
// skipped events, expiries and device failures, each giving the devices' calls, the broadcasts
// and the state; and the supervisor's own thread woken by a command.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "recording/capture_control.hpp"
#include "recording/capture_supervisor.hpp"
#include "recording/event_skip.hpp"
#include "tests/support/fake_cached_events.hpp"
#include "tests/support/fake_devices.hpp"
#include "tests/support/temp_env.hpp"

namespace {

using nimbrel::LocalTime;
using nimbrel::recording::CachedEvent;
using nimbrel::recording::CaptureControl;
using nimbrel::recording::CaptureState;
using nimbrel::recording::CaptureSupervisor;
using nimbrel::testing::FakeDevices;

// Minutes are counted from 09:00, so at(10) is 09:10 and at(500) is 17:20.
LocalTime at(int minute) { return nimbrel::testing::morning(minute); }

// One step of a sequence.
struct Op {
  // Only Pass runs the supervisor. The pause, resume and skip steps change the shared control and
  // the last two change the fake, so their effect on the devices shows at the next Pass.
  enum Kind { Pass, Pause, PauseFor, Resume, Skip, Unskip, BreakDevices, FailStarts } kind;
  int arg = 0;           // the pass's minute, the pause's length in minutes, the failed starts
  std::string key = {};  // the event's id
};

// Drives a supervisor by hand, without its thread, so time moves only when a step says so. The
// callbacks capture this, so a World must stay where it was built.
class World {
 public:
  World() {
    // The day: "google:m" 09:10-09:20 and "google:n" 09:15-09:30.
    calendar.day = {{{"google", "m", "Meeting", at(10), at(20), false}, {"google", "n", "Next", at(15), at(30), false}}};
    auto devices = std::make_unique<FakeDevices>();
    // Taken before the move below gives the supervisor ownership; the raw pointer is good for as
    // long as the supervisor keeps the devices.
    fake = devices.get();
    // The real active_skip is used here, over the fake calendar and with "google" as the one
    // enabled account, so these sequences cover the lookup and the supervisor together.
    supervisor = std::make_unique<CaptureSupervisor>(
        control, std::move(devices),
        [this](const LocalTime& now, const std::vector<std::string>& skipped) {
          return nimbrel::recording::active_skip(&calendar, [] { return std::vector<std::string>{"google"}; }, now,
                                                 skipped);
        },
        [this](const CaptureState& s) { sent.push_back(nimbrel::recording::to_json(s).dump()); });
  }

  void run(const Op& op) {
    switch (op.kind) {
      // The minute is stored before the pass runs, because a later PauseFor counts from it.
      case Op::Pass: now = op.arg; supervisor->pass(at(now)); break;
      case Op::Pause: control->pause(std::nullopt); break;
      // The end is an absolute time measured from the last pass: after a pass at minute 0, a
      // length of 5 gives 09:05. A length of 0 gives an end that the next pass has already
      // reached.
      case Op::PauseFor: control->pause(at(now + op.arg)); break;
      case Op::Resume: control->resume(); break;
      case Op::Skip: control->set_event_skipped("google:" + op.key, true); break;
      case Op::Unskip: control->set_event_skipped("google:" + op.key, false); break;
      case Op::BreakDevices: fake->fail_running(); break;
      // The parentheses select the count constructor: an argument of 2 makes two copies of the
      // message, one for each start that is to fail.
      case Op::FailStarts: fake->fail_next_starts(std::vector<std::string>(op.arg, "no microphone")); break;
    }
  }
  // Joins the calls with single spaces, so that a whole sequence compares as one string such as
  // "start stop start".
  std::string calls() const {
    std::string out;
    for (const auto& c : fake->calls()) out += (out.empty() ? "" : " ") + c;
    return out;
  }

  std::shared_ptr<CaptureControl> control = std::make_shared<CaptureControl>();
  nimbrel::testing::FakeCachedEvents calendar;
  FakeDevices* fake = nullptr;
  // Declared after the control and the calendar it works on, so it is destroyed before them.
  std::unique_ptr<CaptureSupervisor> supervisor;
  std::vector<std::string> sent;  // the states handed to on_change
  int now = 0;
};

// The state with no pause and no skipped event. States are compared as whole strings, so the order
// of the keys counts as well.
const std::string kNone = R"({"suspended":null,"skipped_events":[]})";

// Devices that outlive the supervisor which owns them: they forward to a shared fake.
class SharedDevices : public nimbrel::recording::Devices {
 public:
  explicit SharedDevices(std::shared_ptr<FakeDevices> fake) : fake_(std::move(fake)) {}
  nimbrel::Result<void> start() override { return fake_->start(); }
  void stop() override { fake_->stop(); }
  bool failed() const override { return fake_->failed(); }

 private:
  std::shared_ptr<FakeDevices> fake_;
};

TEST(CaptureSupervisor, Sequences) {
  const std::string meeting_until = nimbrel::format_rfc3339(at(20));
  const std::string next_until = nimbrel::format_rfc3339(at(30));
  // Builds the state expected while a skipped event holds the devices. The last argument goes
  // between the brackets as it is, so it must carry its own quotes and commas, as in
  // "google:m","google:n".
  auto event = [](const std::string& id, const std::string& title, const std::string& until, const std::string& skipped) {
    return R"({"suspended":{"kind":"event","until":")" + until + R"(","event_id":"google:)" + id + R"(","title":")" +
           title + R"("},"skipped_events":[)" + skipped + "]}";
  };
  struct Case {
    std::string what;
    std::vector<Op> ops;
    // Compared in full, so an extra call fails the case. When the first pass already finds a
    // skipped event under way, no stop is expected, since nothing was started: "start" is then the
    // only call.
    std::string calls;               // the devices' calls, in order
    // Passes that change nothing send nothing: the open-ended pause has four passes but three
    // states, since minute 500 finds the same pause as minute 1.
    std::vector<std::string> sent;   // the states broadcast by the supervisor
  };
  // Ends are exclusive: a pause until 09:05 is over at the pass of minute 5, and the event from
  // 09:10 to 09:20 stops the devices at minute 10 and frees them at 20. Its key stays in
  // skipped_events after that, while a resume during the event removes it. Broken devices take two
  // passes, a stop and then a start, each with a broadcast although the state's text is the same.
  // The zero pause also sends the same text twice, without touching the devices.
  const std::vector<Case> cases = {
      {"the first pass starts the devices", {{Op::Pass, 0}}, "start", {kNone}},
      {"a pause until resumed holds until the resume",
       {{Op::Pass, 0}, {Op::Pause}, {Op::Pass, 1}, {Op::Pass, 500}, {Op::Resume}, {Op::Pass, 501}},
       "start stop start",
       {kNone, R"({"suspended":{"kind":"manual","until":null},"skipped_events":[]})", kNone}},
      {"a timed pause ends at its end, without a command",
       {{Op::Pass, 0}, {Op::PauseFor, 5}, {Op::Pass, 1}, {Op::Pass, 4}, {Op::Pass, 5}, {Op::Pass, 6}},
       "start stop start",
       {kNone,
        R"({"suspended":{"kind":"manual","until":")" + nimbrel::format_rfc3339(at(5)) + R"("},"skipped_events":[]})",
        kNone}},
      {"a pause of zero ends at the next pass, the devices running on",
       {{Op::Pass, 0}, {Op::PauseFor, 0}, {Op::Pass, 0}},
       "start",
       {kNone, kNone}},
      {"a skipped event stops the devices from its start to its end",
       {{Op::Skip, 0, "m"}, {Op::Pass, 0}, {Op::Pass, 9}, {Op::Pass, 10}, {Op::Pass, 19}, {Op::Pass, 20}},
       "start stop start",
       {R"({"suspended":null,"skipped_events":["google:m"]})", event("m", "Meeting", meeting_until, R"("google:m")"),
        R"({"suspended":null,"skipped_events":["google:m"]})"}},
      {"skipping an event under way arms it at the next pass",
       {{Op::Pass, 12}, {Op::Skip, 0, "m"}, {Op::Pass, 12}},
       "start stop",
       {kNone, event("m", "Meeting", meeting_until, R"("google:m")")}},
      {"resume during a skip records that event from then on",
       {{Op::Skip, 0, "m"}, {Op::Pass, 10}, {Op::Resume}, {Op::Pass, 11}, {Op::Pass, 12}},
       "start",
       {event("m", "Meeting", meeting_until, R"("google:m")"), kNone}},
      {"removing the key of the event under way restarts at the next pass",
       {{Op::Skip, 0, "m"}, {Op::Pass, 10}, {Op::Unskip, 0, "m"}, {Op::Pass, 11}},
       "start",
       {event("m", "Meeting", meeting_until, R"("google:m")"), kNone}},
      {"overlapping skipped events: the earlier first, then the other takes over",
       {{Op::Skip, 0, "m"}, {Op::Skip, 0, "n"}, {Op::Pass, 16}, {Op::Pass, 20}, {Op::Pass, 30}},
       "start",
       {event("m", "Meeting", meeting_until, R"("google:m","google:n")"),
        event("n", "Next", next_until, R"("google:m","google:n")"),
        R"({"suspended":null,"skipped_events":["google:m","google:n"]})"}},
      {"a pause during a skip shows the pause; its resume ends both",
       {{Op::Skip, 0, "m"}, {Op::Pass, 10}, {Op::Pause}, {Op::Pass, 11}, {Op::Resume}, {Op::Pass, 12}},
       "start",
       {event("m", "Meeting", meeting_until, R"("google:m")"), kNone}},
      {"failed devices are stopped, then started again at the next pass",
       {{Op::Pass, 0}, {Op::BreakDevices}, {Op::Pass, 1}, {Op::Pass, 2}, {Op::Pass, 3}},
       "start stop start",
       {kNone, kNone, kNone}},
      {"a start that fails is tried on every pass",
       {{Op::FailStarts, 2}, {Op::Pass, 0}, {Op::Pass, 1}, {Op::Pass, 2}, {Op::Pass, 3}},
       "start start start",
       {kNone}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new World for each case, so the clock, the skipped keys and the recorded calls begin
    // empty.
    World world;
    for (const auto& op : c.ops) world.run(op);
    EXPECT_EQ(world.calls(), c.calls);
    EXPECT_EQ(world.sent, c.sent);
  }
}

TEST(CaptureSupervisor, AStartFailureIsLoggedOncePerRunOfFailures) {
  // Created before the World, so the capture is in place for the first pass.
  nimbrel::testing::CapturedLog log("nimbrel::recording");
  World world;
  world.run({Op::FailStarts, 3});
  // Passes 0 to 2 use up the three failures and pass 3 succeeds, which gives the first four
  // starts.
  for (int m = 0; m < 4; ++m) world.run({Op::Pass, m});
  world.run({Op::Pause});
  world.run({Op::Pass, 4});
  // Armed while paused, so the start after the resume fails at minute 5 and the one at minute 6
  // works.
  world.run({Op::FailStarts, 1});
  world.run({Op::Resume});
  world.run({Op::Pass, 5});
  world.run({Op::Pass, 6});
  EXPECT_EQ(world.calls(), "start start start start stop start start");
  const std::string warning = "capture could not start: no microphone\n";
  // Four failed starts but two lines: one for the run at minutes 0 to 2 and one for minute 5,
  // because the success at minute 3 closed the first run.
  EXPECT_EQ(log.text(), warning + warning);
}

TEST(CaptureSupervisor, TheThreadStartsTheDevicesWakesOnACommandAndStopsThemAtTheEnd) {
  auto control = std::make_shared<CaptureControl>();
  auto fake = std::make_shared<FakeDevices>();
  // Guards the list of states, since on_change may run on the supervisor's thread while the list
  // belongs to the test.
  std::mutex mu;
  std::vector<std::string> sent;
  // Polls for at least five seconds in steps of 5 ms, far less than the ten-minute wait between
  // passes. It wants an exact match, so calls that have already gone past the expected text count
  // as a failure.
  auto wait_for_calls = [&](const std::string& expected) {
    for (int i = 0; i < 1000; ++i) {
      std::string calls;
      for (const auto& c : fake->calls()) calls += (calls.empty() ? "" : " ") + c;
      if (calls == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  };
  {
    // A long wait between passes: only the command's notification can bring the stop in time.
    nimbrel::recording::CaptureSupervisorThread thread(
        control, [fake] { return std::make_unique<SharedDevices>(fake); }, {},
        [&](const CaptureState& s) {
          std::lock_guard lock(mu);
          sent.push_back(nimbrel::recording::to_json(s).dump());
        },
        {.max_wait = std::chrono::minutes(10)});
    // Each command waits for the effect of the one before. A pause given before the first pass
    // could leave the devices never started, and a resume sent too early could cancel the pause
    // before any pass saw it.
    ASSERT_TRUE(wait_for_calls("start"));
    control->pause(std::nullopt);
    ASSERT_TRUE(wait_for_calls("start stop"));
    control->resume();
    ASSERT_TRUE(wait_for_calls("start stop start"));
  }
  // Leaving the block destroys the thread object, which must stop the running devices. The fake
  // can still be asked, because the test shares ownership of it.
  EXPECT_EQ(fake->calls().back(), "stop") << "the devices stop with the supervisor";
  std::lock_guard lock(mu);
  // One state each for the start, the pause and the resume; the final stop broadcasts none.
  EXPECT_EQ(sent.size(), 3u);
}

}  // namespace
