// The recorder wired on fake devices (the real `AudioDevices` over a fake microphone and fake
// system audio), the real mixer and pipeline with a fake recogniser: speech fed to the
// microphone becomes stored lines and "transcript:line" events; starts set `recording` (never
// cleared) and every start and stop raises the recogniser's reset flag (a start before the
// microphone opens); the settings choose the model.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <filesystem>
#include <thread>

#include "app/app_state.hpp"
#include "commands/app.hpp"
#include "core/local_time.hpp"
#include "recorder/recorder.hpp"
#include "recording/capture_control.hpp"
#include "recording/model_catalog.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/fake_devices.hpp"
#include "tests/support/level_detector.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_env.hpp"
#include "transcriber/control.hpp"

using namespace nimbrel;
using namespace std::chrono;
using nimbrel::testing::eventually;
using nimbrel::testing::FakeAppHandle;
using nimbrel::testing::FakeBackend;
using nimbrel::testing::FakeMicHost;
using nimbrel::testing::FakeSystemCapture;
namespace fs = std::filesystem;
namespace catalog = recording::model_catalog;

namespace {

class RecorderTest : public ::testing::Test {
 protected:
  nimbrel::testing::ScopedEnv tz{"TZ", std::string("Europe/Prague")};
  nimbrel::testing::TempDir temp;
  std::shared_ptr<AppState> state = build_state({temp.path() / "data", temp.path() / "meetings"}).value();
  FakeAppHandle app;
  std::shared_ptr<FakeMicHost> mic = std::make_shared<FakeMicHost>();
  std::shared_ptr<FakeSystemCapture::Log> system = std::make_shared<FakeSystemCapture::Log>();
  std::shared_ptr<FakeBackend::Script> recogniser = std::make_shared<FakeBackend::Script>();
  nimbrel::testing::LevelDetector detector;
  std::unique_ptr<recorder::Recorder> recorder;
  // 2025-03-14 10:00:00 in the test's zone.
  SysNanos t0 = LocalTime::from_local(local_time<Nanos>(local_days{year{2025} / 3 / 14} + hours(10))).utc;
  std::size_t sent = 0;
  std::atomic<bool> recogniser_fails_to_load{false};

  ~RecorderTest() override { recorder.reset(); }

  void SetUp() override {
    mic->set_devices({"desk"});
    // Nothing listens here: a missing model's download fails at once.
    catalog::set_hub_settings_for_tests({"http://127.0.0.1:9/", 2s});
  }

  recorder::RecorderParts parts() {
    recorder::RecorderParts p;
    p.make_devices = [this](Sender<recording::AudioFrame> mic_tx, Sender<recording::AudioFrame> system_tx,
                            recording::DeviceSettings settings, recording::DeviceHooks hooks) {
      return std::unique_ptr<recording::Devices>(std::make_unique<recording::AudioDevices>(
          mic, std::make_unique<FakeSystemCapture>(system), std::move(mic_tx), std::move(system_tx),
          std::move(settings), std::move(hooks)));
    };
    p.pipeline.load_backend = [this](bool, const fs::path&) -> Result<std::unique_ptr<transcriber::TranscriptionBackend>> {
      if (recogniser_fails_to_load) return fail("invalid model data");
      return std::unique_ptr<transcriber::TranscriptionBackend>(std::make_unique<FakeBackend>(recogniser));
    };
    p.pipeline.make_splitter = []() -> Result<std::unique_ptr<transcriber::TurnSplitter>> { return fail("none"); };
    p.pipeline.make_detector = detector.factory();
    p.supervisor.max_wait = 50ms;
    return p;
  }

  void spawn(Config config) {
    if (const auto* model = catalog::find(config.whisper_model)) {
      fs::create_directories(catalog::install_dir(state->app_dir, *model));
      nimbrel::testing::write_file(catalog::model_path(state->app_dir, *model), "model");
    }
    recorder = recorder::spawn_recorder(app, state, config, parts());
  }

  // Feeds the microphone in 20 ms blocks stamped on the test's clock.
  void speak(std::vector<float> samples) {
    for (std::size_t i = 0; i < samples.size(); i += 320) {
      recording::AudioFrame frame;
      frame.samples.assign(samples.begin() + i, samples.begin() + std::min(samples.size(), i + 320));
      frame.captured_at = t0 + Nanos(sent * 62'500);
      sent += frame.samples.size();
      ASSERT_TRUE(eventually([&] { return mic->feed(frame); }));
    }
  }
  void silence(std::size_t ms) { speak(std::vector<float>(ms * 16, 0.0f)); }

  std::vector<nlohmann::json> events(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& [event, payload] : app.events())
      if (event == name) out.push_back(payload);
    return out;
  }
  std::shared_ptr<transcriber::TranscriberControl> control() { return state->transcriber.get(); }
};

TEST_F(RecorderTest, SpeechOnTheMicrophoneBecomesLines) {
  Config config;
  config.whisper_model = "tiny";
  config.whisper_language = "de";
  config.mic_device = "desk";
  spawn(config);

  ASSERT_TRUE(eventually([&] { return !events("status:changed").empty(); }));
  EXPECT_EQ(events("status:changed")[0], (nlohmann::json{{"recording", true}}));
  EXPECT_TRUE(state->recording.get());
  ASSERT_TRUE(control());
  EXPECT_EQ(control()->language(), "de");
  EXPECT_EQ(control()->current_model_path(), catalog::model_path(state->app_dir, *catalog::find("tiny")));
  EXPECT_EQ(mic->opened(), std::vector<std::string>{"desk"});
  {
    std::lock_guard lock(system->mutex);
    EXPECT_EQ(system->calls, std::vector<std::string>{"start"});
  }

  silence(1000);
  speak(nimbrel::testing::word_audio(2, 1200));
  silence(2000);
  ASSERT_TRUE(eventually([&] { return !events("transcript:line").empty(); }));
  auto line = events("transcript:line")[0];
  EXPECT_EQ(line["text"], "charlie");
  EXPECT_EQ(line["lang"], "de");
  // The onset less the lead pad, on the microphone blocks' clock.
  auto start = parse_rfc3339(line["t"].get<std::string>());
  ASSERT_TRUE(start);
  EXPECT_NEAR(duration_cast<milliseconds>(start->utc - t0).count(), 700, 40);
  EXPECT_TRUE(line["t"].get<std::string>().ends_with("+01:00"));
  auto stored = state->store->load_day(year{2025} / 3 / 14).value();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].text, "charlie");
  EXPECT_FALSE(events("audio:level").empty());  // the mixer's meter
}

// Speech in the first blocks of a run, heard while system audio is still starting, becomes a
// whole line: the start's reset is taken before those blocks, not between them.
TEST_F(RecorderTest, SpeechInTheFirstBlocksOfARunIsKept) {
  {
    std::lock_guard lock(system->mutex);
    system->start_time = 500ms;
  }
  Config config;
  config.whisper_model = "tiny";
  config.mic_device = "desk";
  spawn(config);

  ASSERT_TRUE(eventually([&] { return mic->stream_open(); }));
  silence(500);
  speak(nimbrel::testing::word_audio(2, 1200));
  ASSERT_TRUE(eventually([&] { return state->recording.get(); }));  // the start has ended
  silence(2000);
  ASSERT_TRUE(eventually([&] { return !events("transcript:line").empty(); }));
  auto line = events("transcript:line")[0];
  EXPECT_EQ(line["text"], "charlie");
  auto start = parse_rfc3339(line["t"].get<std::string>());
  ASSERT_TRUE(start);
  EXPECT_NEAR(duration_cast<milliseconds>(start->utc - t0).count(), 200, 40);  // the onset less the lead pad
  EXPECT_NEAR(line["d"].get<double>(), 1900, 40);  // the word and both pads
}

// A pause stops the devices and a resume starts them; both raise the reset flag, and
// `recording` stays true while paused.
TEST_F(RecorderTest, PauseAndResumeResetTheDetectorAndKeepRecording) {
  Config config;
  config.whisper_model = "tiny";
  config.mic_device = "desk";
  config.system_audio_enabled = false;
  spawn(config);
  ASSERT_TRUE(eventually([&] { return state->recording.get(); }));
  ASSERT_TRUE(eventually([&] { return control() != nullptr; }));
  control()->take_reset();  // the first start's

  state->capture->pause(std::nullopt);
  ASSERT_TRUE(eventually([&] { return !mic->stream_open(); }));
  ASSERT_TRUE(eventually([&] { return !events("audio:level").empty(); }));
  EXPECT_EQ(events("audio:level").back(), (nlohmann::json{{"level", 0.0}}));
  EXPECT_TRUE(control()->take_reset());
  EXPECT_TRUE(state->recording.get());
  {
    std::lock_guard lock(system->mutex);
    EXPECT_EQ(system->calls, std::vector<std::string>{"stop"});  // stopped though disabled
  }

  state->capture->resume();
  ASSERT_TRUE(eventually([&] { return mic->stream_open(); }));
  // resume() raises nothing itself here: the flag comes from the start.
  EXPECT_TRUE(eventually([&] { return control()->take_reset(); }));
  EXPECT_EQ(events("status:changed").size(), 2u);
}

// What keeps the program from recording is in `get_status` from the moment it happens, also
// when no page listened to the event: devices that would not start, until a start succeeds; a
// model that would not load, until a later load succeeds; a model that would not download, until
// it is on disk. Each change of the model's failures sends "status:changed".
TEST_F(RecorderTest, GetStatusCarriesTheFailureThatKeepsItFromRecording) {
  const auto error = [&]() -> std::optional<std::string> {
    auto status = commands::app::get_status(*state);
    EXPECT_EQ(status.begin().key(), "recording");
    if (!status.contains("error")) return std::nullopt;
    EXPECT_EQ(std::prev(status.end()).key(), "error");
    return status["error"].get<std::string>();
  };
  const auto errors_sent = [&] {
    std::vector<std::string> out;
    for (auto& payload : events("status:changed")) out.push_back(payload.value("error", std::string()));
    return out;
  };

  // The devices: the configured microphone is not plugged in yet.
  Config config;
  config.whisper_model = "tiny";
  config.mic_device = "headset";
  spawn(config);
  ASSERT_TRUE(eventually([&] { return error().has_value(); }));
  EXPECT_EQ(error(), "input device not found: headset");
  mic->set_devices({"desk", "headset"});
  ASSERT_TRUE(eventually([&] { return errors_sent().size() == 2; }));
  EXPECT_EQ(error(), std::nullopt);
  EXPECT_EQ(errors_sent(), (std::vector<std::string>{"input device not found: headset", ""}));

  // The model: "base" is on disk but would not load; "tiny" loads again.
  const auto* base = catalog::find("base");
  fs::create_directories(catalog::install_dir(state->app_dir, *base));
  nimbrel::testing::write_file(catalog::model_path(state->app_dir, *base), "model");
  recogniser_fails_to_load = true;
  control()->set_model(false, catalog::model_path(state->app_dir, *base));
  silence(200);
  // The failure is in the status before its event is sent: wait for the event.
  ASSERT_TRUE(eventually([&] { return errors_sent().back() == "The “base” model could not be loaded."; }));
  EXPECT_EQ(error(), "The “base” model could not be loaded.");
  recogniser_fails_to_load = false;
  control()->set_model(false, catalog::model_path(state->app_dir, *catalog::find("tiny")));
  silence(200);
  ASSERT_TRUE(eventually([&] { return !error().has_value() && errors_sent().back().empty(); }));
}

// A model that is on disk but cannot be loaded is named in the status as the catalog names it,
// whatever the recogniser said; what it said is in the log, whole. A file of the model that is no
// regular file (a FIFO, a folder) fails the load at once, before the recogniser opens anything:
// a FIFO would hold the recogniser's thread for good.
TEST_F(RecorderTest, AModelThatCannotBeLoadedIsNamedInTheStatus) {
  using Make = std::function<void(const fs::path& dir, const std::string& file)>;
  const Make empty_file = [](const fs::path& dir, const std::string& file) { nimbrel::testing::write_file(dir / file, ""); };
  const Make folder = [](const fs::path& dir, const std::string& file) { fs::create_directories(dir / file); };
  const Make fifo = [](const fs::path& dir, const std::string& file) { nimbrel::testing::make_fifo(dir / file); };
  // The generated Parakeet model's files, but for `odd`, which `make` makes.
  const auto parakeet_but = [](std::string odd, Make make) -> Make {
    return [odd, make](const fs::path& dir, const std::string& file) {
      if (file == odd) return make(dir, file);
      fs::copy_file(fs::path(NIMBREL_TEST_MODELS) / "tdt" / file, dir / file);
    };
  };
  struct Case {
    const char* model;
    const char* how;
    Make make;  // makes one of the model's files
    std::string status;
    std::string logged;  // the start of the recogniser's error
    std::string reason;  // found in the logged error (when not empty)
  } cases[] = {
      {"tiny", "empty files", empty_file, "The “tiny” model could not be loaded.", "failed to load whisper model ", ""},
      {"base", "folders", folder, "The “base” model could not be loaded.", "failed to load whisper model ",
       "Is a directory"},
      {"tiny", "FIFOs", fifo, "The “tiny” model could not be loaded.", "failed to load whisper model ",
       "not a regular file"},
      {"parakeet-v3", "empty files", empty_file, "The “parakeet-v3” model could not be loaded.",
       "parakeet load failed: ", ""},
      {"parakeet-v3", "folders", folder, "The “parakeet-v3” model could not be loaded.", "parakeet load failed: ", ""},
      {"parakeet-v3", "a FIFO for its encoder", parakeet_but("encoder-model.int8.onnx", fifo),
       "The “parakeet-v3” model could not be loaded.", "parakeet load failed: ", "not a regular file"},
      {"parakeet-v3", "a FIFO for its decoder", parakeet_but("decoder_joint-model.int8.onnx", fifo),
       "The “parakeet-v3” model could not be loaded.", "parakeet load failed: ", "not a regular file"},
      {"parakeet-v3", "a FIFO for its vocabulary", parakeet_but("vocab.txt", fifo),
       "The “parakeet-v3” model could not be loaded.", "parakeet load failed: ", "not a regular file"},
      {"parakeet-v3", "a folder for its encoder", parakeet_but("encoder-model.int8.onnx", folder),
       "The “parakeet-v3” model could not be loaded.", "parakeet load failed: ", "Is a directory"},
  };
  int run = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " with " + c.how + " for its files");
    recorder.reset();
    const auto root = temp.path() / std::to_string(run++);
    state = build_state({root / "data", root / "meetings"}).value();
    const auto* model = catalog::find(c.model);
    ASSERT_NE(model, nullptr);
    const auto dir = catalog::install_dir(state->app_dir, *model);
    fs::create_directories(dir);
    for (auto file : model->files) c.make(dir, std::string(file));

    nimbrel::testing::CapturedLog log("nimbrel::transcriber::pipeline");
    const auto seen = app.events().size();
    const auto sent = [&] {
      auto all = app.events();
      for (auto i = seen; i < all.size(); ++i)
        if (all[i].first == "status:changed" && all[i].second.value("error", std::string()) == c.status) return true;
      return false;
    };
    Config config;
    config.whisper_model = c.model;
    config.mic_device = "desk";
    auto p = parts();
    p.pipeline.load_backend = transcriber::default_pipeline_parts().load_backend;
    recorder = recorder::spawn_recorder(app, state, config, std::move(p));
    const bool named = eventually(sent);
    // A recogniser that opened a FIFO anyway waits in it: let it go, so the test can end.
    for (auto file : model->files) nimbrel::testing::release_fifo_reader(dir / file);
    ASSERT_TRUE(named) << nlohmann::json(app.events()).dump();
    EXPECT_EQ(commands::app::get_status(*state)["error"], c.status);
    const auto path = catalog::model_path(state->app_dir, *model).string();
    EXPECT_NE(log.text().find(path + "); chunks will be empty: " + c.logged), std::string::npos) << log.text();
    EXPECT_NE(log.text().find(c.reason), std::string::npos) << log.text();
  }
}

// A model that is not on disk and cannot be downloaded is the failure until it arrives.
TEST_F(RecorderTest, GetStatusCarriesAFailedDownloadUntilTheModelIsThere) {
  Config config;
  config.whisper_model = "small";  // not on disk, and the hub refuses at once
  config.mic_device = "desk";
  recorder = recorder::spawn_recorder(app, state, config, parts());
  ASSERT_TRUE(eventually([&] { return commands::app::get_status(*state).contains("error"); }));
  EXPECT_TRUE(commands::app::get_status(*state)["error"].get<std::string>().starts_with("download"))
      << commands::app::get_status(*state).dump();
  const auto* small = catalog::find("small");
  fs::create_directories(catalog::install_dir(state->app_dir, *small));
  nimbrel::testing::write_file(catalog::model_path(state->app_dir, *small), "model");
  // The status clears before the event that says so is sent: wait for both.
  ASSERT_TRUE(eventually(
      [&] {
        auto sent = events("status:changed");
        return !commands::app::get_status(*state).contains("error") && !sent.empty() &&
               sent.back().value("error", std::string()).empty();
      },
      30s));
}

// A model name the catalog does not know runs "large-v3-turbo"; the settings stay as they were.
TEST_F(RecorderTest, UnknownModelFallsBackToLargeV3Turbo) {
  Config config;
  config.whisper_model = "enormous";
  spawn(config);
  ASSERT_TRUE(eventually([&] { return control() != nullptr; }));
  EXPECT_EQ(control()->current_model_path(), catalog::model_path(state->app_dir, *catalog::find("large-v3-turbo")));
  EXPECT_FALSE(control()->parakeet());
  EXPECT_EQ(&recorder::chosen_model("parakeet-v3"), catalog::find("parakeet-v3"));
  EXPECT_EQ(config.whisper_model, "enormous");
}

}  // namespace
