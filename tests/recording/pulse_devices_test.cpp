// The audio devices on a real PulseAudio server (a private one with null sinks): the device
// list, speech reaching the microphone and system channels with its energy and timing, an
// unplugged microphone and its return, and the system-audio stream's rebuild and stop.
#include <cmath>

#include <gtest/gtest.h>

#include "recording/audio_devices.hpp"
#include "recording/pulse_mic.hpp"
#include "recording/pulse_system_audio.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/speech.hpp"
#include "tests/support/temp_env.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::system_clock;

namespace {

std::vector<AudioFrame> collect(Receiver<AudioFrame>& rx, std::chrono::milliseconds span) {
  std::vector<AudioFrame> frames;
  auto until = std::chrono::steady_clock::now() + span;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto frame = rx.recv_for(until - now);
    if (frame) frames.push_back(std::move(*frame));
  }
  return frames;
}

// Frames until they hold at least `samples` samples: the server makes audio at its own pace,
// which a loaded machine slows (a minute at most).
std::vector<AudioFrame> collect_samples(Receiver<AudioFrame>& rx, std::size_t samples) {
  std::vector<AudioFrame> frames;
  std::size_t n = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  for (auto now = std::chrono::steady_clock::now(); n < samples && now < until; now = std::chrono::steady_clock::now()) {
    auto frame = rx.recv_for(until - now);
    if (!frame) continue;
    n += frame->samples.size();
    frames.push_back(std::move(*frame));
  }
  return frames;
}

// Frames until one is stamped at `stamp` or later (a minute at most): the audio of a span of
// time, however late the device thread hands it on.
std::vector<AudioFrame> collect_through(Receiver<AudioFrame>& rx, Stamp stamp) {
  std::vector<AudioFrame> frames;
  auto until = std::chrono::steady_clock::now() + 60s;
  for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
    auto frame = rx.recv_for(until - now);
    if (!frame) continue;
    bool last = frame->captured_at >= stamp;
    frames.push_back(std::move(*frame));
    if (last) break;
  }
  return frames;
}

// The frames waiting now.
std::vector<AudioFrame> drain_frames(Receiver<AudioFrame>& rx) {
  std::vector<AudioFrame> frames;
  while (auto frame = rx.try_recv()) frames.push_back(std::move(*frame));
  return frames;
}

std::size_t sample_count(const std::vector<AudioFrame>& frames) {
  std::size_t n = 0;
  for (const auto& f : frames) n += f.samples.size();
  return n;
}

double rms_of(const std::vector<AudioFrame>& frames) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& f : frames) {
    for (float s : f.samples) sum += double(s) * s;
    n += f.samples.size();
  }
  return n ? std::sqrt(sum / double(n)) : 0.0;
}

// The stamp of the first frame louder than `threshold` (RMS), if any.
std::optional<Stamp> onset(const std::vector<AudioFrame>& frames, float threshold) {
  for (const auto& f : frames) {
    if (rms_level(f.samples) > threshold) return f.captured_at;
  }
  return std::nullopt;
}

// How far the frames' stamps stray from the time their samples stand for, counted from the
// first frame: small when blocks leave as the audio arrives, in fragments of about 20 ms.
std::chrono::milliseconds stamp_drift(const std::vector<AudioFrame>& frames) {
  std::chrono::nanoseconds worst{0};
  std::size_t before = 0;
  for (const auto& f : frames) {
    std::chrono::nanoseconds audio(std::int64_t(before) * 1'000'000'000 / block_rate);
    worst = std::max(worst, std::chrono::abs((f.captured_at - frames.front().captured_at) - audio));
    before += f.samples.size();
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(worst);
}

// Where the spoken sound first gets loud, from its start.
std::chrono::milliseconds lead_in(const test::Sound& sound) {
  for (std::size_t i = 0; i < sound.samples.size(); ++i) {
    if (std::abs(sound.samples[i]) > 0.05f) return std::chrono::milliseconds(i * 1000 / sound.rate);
  }
  return 0ms;
}

struct Rig {
  test::PulseServer server;
  std::vector<std::pair<std::string, json>> events;
  std::mutex mutex;
  Receiver<AudioFrame> mic_rx, system_rx;
  std::unique_ptr<AudioDevices> devices;

  Rig() {
    auto [mic_tx, mic] = make_channel<AudioFrame>(block_queue_capacity);
    auto [system_tx, sys] = make_channel<AudioFrame>(block_queue_capacity);
    mic_rx = std::move(mic);
    system_rx = std::move(sys);
    DeviceHooks hooks;
    hooks.emit = [this](const std::string& name, const json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(name, payload);
    };
    devices = std::make_unique<AudioDevices>(std::make_shared<PulseMicHost>(), std::make_unique<PulseSystemCapture>(),
                                             std::move(mic_tx), std::move(system_tx),
                                             DeviceSettings{"default", true}, std::move(hooks));
  }
  // The events so far, after waiting up to a minute for at least `count` of them: a failure is
  // marked before its event goes out on the stream's thread.
  std::vector<std::string> take_events(std::size_t count = 0) {
    for (int i = 0; i < 1200; ++i) {
      {
        std::lock_guard lock(mutex);
        if (events.size() >= count) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [name, payload] : events) out.push_back(name + " " + payload.dump());
    events.clear();
    return out;
  }
};

TEST(PulseDevices, ListsTheMicrophonesAndNoMonitor) {
  test::PulseServer server;
  PulseMicHost host;
  EXPECT_EQ(*list_mic_devices(host), (std::vector<std::string>{"default", "virtual_mic"}));

  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  EXPECT_EQ(host.open("speakers.monitor", tx, {}).error().message(), "input device not found: speakers.monitor");
  EXPECT_EQ(host.open("Virtual_mic", tx, {}).error().message(), "input device not found: Virtual_mic");
  EXPECT_TRUE(host.open("virtual_mic", tx, {}));
  server.unplug_mic();
  EXPECT_EQ(host.open("default", tx, {}).error().message(), "no default input device");
}

TEST(PulseDevices, SpeechInEachSinkArrivesOnItsOwnChannel) {
  Rig rig;
  ASSERT_TRUE(rig.devices->start());
  EXPECT_EQ(rig.take_events(), std::vector<std::string>{R"(status:changed {"recording":true})"});
  const test::Sound speech = test::espeak("the quarterly numbers are on the shared drive");
  const auto length = std::chrono::milliseconds(speech.samples.size() * 1000 / speech.rate);

  struct Route {
    const char* sink;
    Receiver<AudioFrame>* hears;
    Receiver<AudioFrame>* quiet;
  };
  for (const Route& route : {Route{"mic_in", &rig.mic_rx, &rig.system_rx},
                             Route{"speakers", &rig.system_rx, &rig.mic_rx}}) {
    SCOPED_TRACE(route.sink);
    // Silence first: blocks keep coming while nothing plays.
    collect(*route.hears, 500ms);
    drain_frames(*route.quiet);
    auto before = collect_samples(*route.hears, 8001);
    EXPECT_GT(sample_count(before), 8000u);
    EXPECT_LT(rms_of(before), 0.003);

    auto played_at = Clock::now();
    rig.server.play(route.sink, speech);
    auto during = collect_through(*route.hears, played_at + length + 1500ms);
    auto other = drain_frames(*route.quiet);
    rig.server.wait_played();

    EXPECT_GT(rms_of(during), 0.03);
    // Quiet, a few tens of milliseconds; a loaded machine delays the device thread by a few
    // hundred. Blocks of the server's default 2 s fragments would be off by up to 2 s.
    EXPECT_LT(stamp_drift(during), 700ms);
    EXPECT_GT(sample_count(other), 8000u);
    EXPECT_LT(rms_of(other), 0.003);
    auto loud = onset(during, 0.02f);
    ASSERT_TRUE(loud);
    auto late = std::chrono::duration_cast<std::chrono::milliseconds>(*loud - (played_at + lead_in(speech)));
    EXPECT_GT(late, -30ms);
    EXPECT_LT(late, 1500ms);
    std::printf("%s: onset %lld ms after the sound's own, speech RMS %.3f, stamps off by %lld ms at most\n",
                route.sink, static_cast<long long>(late.count()), rms_of(during),
                static_cast<long long>(stamp_drift(during).count()));
  }
  rig.devices->stop();
  EXPECT_EQ(rig.take_events(), std::vector<std::string>{R"(audio:level {"level":0.0})"});
}

TEST(PulseDevices, UnpluggedMicrophoneFailsTheDevicesUntilItReturns) {
  Rig rig;
  nimbrel::testing::CapturedLog logs("nimbrel::recording");
  ASSERT_TRUE(rig.devices->start());
  rig.take_events();
  ASSERT_FALSE(collect_samples(rig.mic_rx, 1).empty());

  rig.server.unplug_mic();
  for (int i = 0; i < 1200 && !rig.devices->failed(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(rig.devices->failed());
  EXPECT_EQ(rig.take_events(1),
            std::vector<std::string>{R"(status:changed {"error":"mic stream error: Entity killed","recording":false})"});
  EXPECT_NE(logs.text().find("mic stream error: Entity killed"), std::string::npos) << logs.text();

  // The supervisor's restart: refused while the microphone is gone (quietly), then it runs.
  rig.devices->stop();
  EXPECT_EQ(rig.devices->start().error().message(), "no default input device");
  rig.server.plug_mic();
  ASSERT_TRUE(rig.devices->start());
  EXPECT_FALSE(rig.devices->failed());
  EXPECT_EQ(rig.take_events(), (std::vector<std::string>{R"(audio:level {"level":0.0})",
                                                        R"(status:changed {"recording":true})"}));
  drain_frames(rig.mic_rx);
  EXPECT_GT(sample_count(collect_samples(rig.mic_rx, 4001)), 4000u);
  rig.devices->stop();
}

SystemAudioSettings backoff(std::chrono::milliseconds unit) {
  SystemAudioSettings settings;
  settings.backoff_unit = unit;
  return settings;
}

const std::string system_client = "Nimbrel system audio";

TEST(PulseSystemAudio, RebuildsAStoppedStream) {
  test::PulseServer server;
  nimbrel::testing::CapturedLog logs("nimbrel::recording", spdlog::level::info);
  PulseSystemCapture capture(backoff(50ms));
  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  ASSERT_TRUE(capture.start(tx));
  ASSERT_FALSE(collect_samples(rx, 1).empty());

  std::string first = server.source_output_of(system_client);
  ASSERT_NE(first, "");
  server.unplug_speakers();
  std::string rebuilt;
  for (int i = 0; i < 1200 && (rebuilt.empty() || rebuilt == first); ++i) {
    std::this_thread::sleep_for(50ms);
    rebuilt = server.source_output_of(system_client);
  }
  EXPECT_NE(rebuilt, "");
  EXPECT_NE(rebuilt, first);
  drain_frames(rx);
  EXPECT_GT(sample_count(collect_samples(rx, 4001)), 4000u);
  capture.stop();
  EXPECT_EQ(server.source_output_of(system_client), "");
  EXPECT_NE(logs.text().find("system-audio stream stopped: Entity killed"), std::string::npos) << logs.text();
  EXPECT_NE(logs.text().find("system-audio capture restarted"), std::string::npos) << logs.text();
}

// A headset is plugged in and made the default output: the capture moves to its monitor, the
// old stream recording until the new one runs, and what plays there is heard. No stream
// failed, so nothing was rebuilt.
TEST(PulseSystemAudioFollow, FollowsTheDefaultOutputToANewSink) {
  test::PulseServer server;
  nimbrel::testing::CapturedLog logs("nimbrel::recording", spdlog::level::info);
  PulseSystemCapture capture;
  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  ASSERT_TRUE(capture.start(tx));
  EXPECT_EQ(server.source_of(system_client), "speakers.monitor");
  server.plug_sink("headset");
  const test::Sound speech = test::espeak("the quarterly numbers are on the shared drive");
  const auto length = std::chrono::milliseconds(speech.samples.size() * 1000 / speech.rate);

  auto asked = std::chrono::steady_clock::now();
  server.pactl("set-default-sink headset");
  ASSERT_TRUE(nimbrel::testing::eventually([&] { return server.source_of(system_client) == "headset.monitor"; }))
      << logs.text();
  std::printf("system audio moved %lld ms after the default output changed\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked)
                                         .count()));
  drain_frames(rx);
  server.play("headset", speech);
  auto during = collect(rx, length + 1500ms);
  server.wait_played();
  EXPECT_GT(rms_of(during), 0.03);
  EXPECT_NE(logs.text().find("system audio follows the default output: headset.monitor"), std::string::npos)
      << logs.text();
  EXPECT_EQ(logs.text().find("system-audio stream stopped"), std::string::npos) << logs.text();
  capture.stop();
  EXPECT_EQ(server.source_output_of(system_client), "");
}

TEST(PulseSystemAudio, StopDuringTheBackOffReturnsAtOnce) {
  test::PulseServer server;
  PulseSystemCapture capture(backoff(60s));
  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  ASSERT_TRUE(capture.start(tx));
  std::string stream = server.source_output_of(system_client);
  ASSERT_NE(stream, "");
  server.unplug_speakers();
  for (int i = 0; i < 1200 && server.source_output_of(system_client) != ""; ++i) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(200ms);  // the supervisor is in its first wait, a minute long

  auto asked = std::chrono::steady_clock::now();
  capture.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s);  // half the back-off
}

TEST(PulseSystemAudio, FirstOpeningFailureIsReturned) {
  test::PulseServer server;
  SystemAudioSettings settings;
  settings.source = "no_such_source";
  PulseSystemCapture capture(settings);
  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  auto started = capture.start(tx);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "open record stream on no_such_source: No such entity");
  capture.stop();
}

}  // namespace
