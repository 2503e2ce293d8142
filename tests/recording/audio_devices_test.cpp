// The audio devices on a fake host: what the page is told about starts, failed starts, stops
// and a microphone that breaks while running, and which parts are started and stopped.
#include "recording/audio_devices.hpp"

#include <gtest/gtest.h>

#include "tests/support/fake_devices.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;
using nlohmann::json;

namespace {

// Wires real AudioDevices to fakes. Each recording object is held through a shared pointer, so the
// test can still read it after the matching fake or hook has been moved into the devices.
struct Rig {
  std::shared_ptr<nimbrel::testing::FakeMicHost> host = std::make_shared<nimbrel::testing::FakeMicHost>();
  std::shared_ptr<nimbrel::testing::FakeSystemCapture::Log> system = std::make_shared<nimbrel::testing::FakeSystemCapture::Log>();
  std::shared_ptr<std::vector<std::pair<std::string, json>>> events =
      std::make_shared<std::vector<std::pair<std::string, json>>>();
  std::shared_ptr<std::vector<std::string>> hooks = std::make_shared<std::vector<std::string>>();
  // Both receiving ends stay alive as long as the rig does; the tests read blocks from the
  // microphone's one only.
  Receiver<AudioFrame> mic_rx, system_rx;
  // Declared last, so it is destroyed first, while the fakes, the logs and the receivers still
  // exist.
  std::unique_ptr<AudioDevices> devices;

  explicit Rig(DeviceSettings settings = {}) {
    host->set_devices({"usb_mic", "Headset"});
    auto [mic_tx, mic] = make_channel<AudioFrame>(block_queue_capacity);
    auto [system_tx, sys] = make_channel<AudioFrame>(block_queue_capacity);
    mic_rx = std::move(mic);
    system_rx = std::move(sys);
    // The hooks capture copies of the shared pointers and not the rig itself, so they do not
    // depend on where the rig lives. Designated initializers must follow the order in which
    // DeviceHooks declares its fields.
    DeviceHooks hooks_in{
        .emit = [events = events](const std::string& name, const json& payload) { events->emplace_back(name, payload); },
        // Whether the microphone was already open: a reset raised then would come too late.
        .before_start = [h = hooks, host = host] {
          h->push_back(host->stream_open() ? "before_start, open" : "before_start");
        },
        .on_start = [h = hooks] { h->push_back("on_start"); },
        .on_stop = [h = hooks] { h->push_back("on_stop"); },
        .on_start_failed = [h = hooks](const std::string& error) { h->push_back("on_start_failed: " + error); },
    };
    // The fake system capture is handed over for good; from here on the test reaches it only
    // through the shared log.
    devices = std::make_unique<AudioDevices>(host, std::make_unique<nimbrel::testing::FakeSystemCapture>(system),
                                             std::move(mic_tx), std::move(system_tx), std::move(settings),
                                             std::move(hooks_in));
  }
  // Copies the list under the log's mutex, so the caller compares a snapshot and holds no lock.
  std::vector<std::string> system_calls() {
    std::lock_guard lock(system->mutex);
    return system->calls;
  }
  // The events so far, as one line each, then forgotten.
  std::vector<std::string> take_events() {
    // Payloads become text, so comparisons depend on the JSON form: nlohmann::json sorts object
    // keys, which puts "error" before "recording", and prints a floating zero as 0.0.
    std::vector<std::string> out;
    for (auto& [name, payload] : *events) out.push_back(name + " " + payload.dump());
    events->clear();
    return out;
  }
};

const std::string ok = R"(status:changed {"recording":true})";
const std::string level0 = R"(audio:level {"level":0.0})";
// The message is pasted in without escaping, so it must hold no quotes or backslashes. For "x" the
// line is status:changed {"error":"x","recording":false}.
std::string failed(const std::string& error) {
  return R"(status:changed {"error":")" + error + R"(","recording":false})";
}

TEST(AudioDevices, StartStopAndWhatThePageIsTold) {
  struct Case {
    const char* name;
    DeviceSettings settings;
    std::optional<std::string> system_refusal;
    std::vector<std::string> events;        // after start, then stop
    std::vector<std::string> system_calls;  // after start, then stop
  };
  // System audio is optional: when it is refused, the start still succeeds and the page gets the
  // same two events as when it works. With the setting off it is not started, but stop is still
  // passed on to it.
  const std::vector<Case> cases = {
      {"system audio on", {"default", true}, {}, {ok, level0}, {"start", "stop"}},
      {"system audio refused", {"usb_mic", true}, "no monitor source", {ok, level0}, {"start", "stop"}},
      {"system audio off: stopped all the same", {"Headset", false}, {}, {ok, level0}, {"stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.settings);
    // Set through the shared log after construction but before start, which is when the refusal
    // has to be in place.
    rig.system->refusal = c.system_refusal;
    ASSERT_TRUE(rig.devices->start());
    // A list of exactly one name: the microphone is opened once, under the name from the settings.
    EXPECT_EQ(rig.host->opened(), std::vector<std::string>{c.settings.mic_device});
    EXPECT_TRUE(rig.host->stream_open());
    EXPECT_FALSE(rig.devices->failed());
    rig.devices->stop();
    EXPECT_FALSE(rig.host->stream_open());
    EXPECT_EQ(rig.take_events(), c.events);
    EXPECT_EQ(rig.system_calls(), c.system_calls);
    // A single list for all three cases: a refused system capture must not raise on_start_failed.
    // Had the microphone been opened before the hook ran, the first entry would read
    // "before_start, open".
    EXPECT_EQ(*rig.hooks, (std::vector<std::string>{"before_start", "on_start", "on_stop"}));
  }
}

TEST(AudioDevices, MicrophoneBlocksReachTheChannelUntilStop) {
  Rig rig;
  ASSERT_TRUE(rig.devices->start());
  ASSERT_TRUE(rig.host->feed(AudioFrame{{0.5f, -0.5f}, stamp_now()}));
  // try_recv does not wait, so the block must already be in the channel when feed returns.
  auto frame = rig.mic_rx.try_recv();
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->samples, (std::vector<float>{0.5f, -0.5f}));
  rig.devices->stop();
  // With the stream closed by stop, the host has nobody to give the block to and feed reports
  // that.
  EXPECT_FALSE(rig.host->feed(AudioFrame{{0.1f}, stamp_now()}));
}

TEST(AudioDevices, FailuresAreReportedOncePerRun) {
  Rig rig({"missing", false});
  // The rig's host knows only "usb_mic" and "Headset", so each of these starts fails in the same
  // way and returns the full message to the caller.
  for (int i = 0; i < 3; ++i) {
    auto started = rig.devices->start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "input device not found: missing");
  }
  EXPECT_EQ(rig.take_events(), std::vector<std::string>{failed("input device not found: missing")});
  // Every failed start is told to the hook; the page hears of the first.
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ((*rig.hooks)[i], i % 2 == 0 ? "before_start" : "on_start_failed: input device not found: missing");
  // Three attempts at two hooks each make six entries.
  EXPECT_EQ(rig.hooks->size(), 6u);  // never "on_start"

  // The device appears: the next start succeeds, and a later failure is reported again.
  rig.host->set_devices({"missing"});
  // A successful start ends the run of failures, which arms the report for the next one.
  ASSERT_TRUE(rig.devices->start());
  rig.devices->stop();
  rig.host->set_devices({});
  EXPECT_FALSE(rig.devices->start());
  EXPECT_FALSE(rig.devices->start());
  // The earlier take_events emptied the list, so it begins with the good start. The two failures
  // after the stop add one line between them.
  EXPECT_EQ(rig.take_events(), (std::vector<std::string>{ok, level0, failed("input device not found: missing")}));
}

TEST(AudioDevices, BrokenMicrophoneMarksTheDevicesFailedUntilARestart) {
  Rig rig;
  ASSERT_TRUE(rig.devices->start());
  // Drops the event of the good start, so that the next check sees only what the break causes.
  rig.take_events();
  rig.host->break_stream("Entity killed");
  EXPECT_TRUE(rig.devices->failed());
  rig.host->break_stream("Entity killed");
  // The second break adds nothing: one event for two errors, with the host's text behind a "mic
  // stream error: " prefix.
  EXPECT_EQ(rig.take_events(), std::vector<std::string>{failed("mic stream error: Entity killed")});

  // The supervisor stops them; restarts fail while the device is gone (quietly: the run of
  // failures was reported), then succeed.
  rig.devices->stop();
  // Stop clears the failed mark, even before any new start has been tried.
  EXPECT_FALSE(rig.devices->failed());
  rig.host->set_devices({});
  EXPECT_FALSE(rig.devices->start());
  rig.host->set_devices({"usb_mic"});
  ASSERT_TRUE(rig.devices->start());
  EXPECT_FALSE(rig.devices->failed());
  // The zero level comes from the stop and the other line from the last start. The failed start
  // between them leaves no trace, because the break already opened this run of failures.
  EXPECT_EQ(rig.take_events(), (std::vector<std::string>{level0, ok}));
}

TEST(AudioDevices, DeviceList) {
  nimbrel::testing::FakeMicHost host;
  // "default" is put in front of whatever the host lists, so even a host without devices offers
  // one choice.
  EXPECT_EQ(*list_mic_devices(host), std::vector<std::string>{"default"});
  host.set_devices({"default", "usb_mic"});
  // Names are not merged: a host device that is itself called "default" appears a second time.
  EXPECT_EQ(*list_mic_devices(host), (std::vector<std::string>{"default", "default", "usb_mic"}));
  host.fail_enumeration("Connection refused");
  // An enumeration error is passed on with its text unchanged, and not turned into a list holding
  // just "default".
  EXPECT_EQ(list_mic_devices(host).error().message(), "Connection refused");
}

}  // namespace
