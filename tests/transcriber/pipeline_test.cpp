// The transcription pipeline with a fake recogniser, a fake turn splitter and a detector driven
// by the audio's level: segments timed against the blocks' stamps, resets and back-end swaps
// kept in order with the segments, the long-speech cut, the bounded segment queue, and the
// bootstrap that waits for the model.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <span>
#include <thread>

#include "core/channel.hpp"
#include "core/local_time.hpp"
#include "recording/model_catalog.hpp"
#include "store/store.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/level_detector.hpp"
#include "tests/support/temp_env.hpp"
#include "transcriber/pipeline.hpp"
#include "transcriber/vad.hpp"

using namespace nimbrel;
using namespace nimbrel::transcriber;
using namespace std::chrono;
using nimbrel::testing::eventually;
using nimbrel::testing::FakeBackend;
using nimbrel::testing::FakeTurnSplitter;
using nimbrel::testing::word_audio;
using recording::MixedFrame;
namespace fs = std::filesystem;
namespace catalog = recording::model_catalog;

namespace {

constexpr std::size_t kBlock = 320;  // 20 ms

// A recogniser that holds its first call until released, to keep a segment in recognition.
class HeldBackend : public TranscriptionBackend {
 public:
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, released = false;
    void release() {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    bool wait_entered() {
      std::unique_lock lock(mu);
      return cv.wait_for(lock, 120s, [this] { return entered; });
    }
  };
  HeldBackend(std::unique_ptr<TranscriptionBackend> inner, std::shared_ptr<Hold> hold)
      : inner_(std::move(inner)), hold_(std::move(hold)) {}
  Result<BackendOutput> transcribe(std::span<const float> samples, std::string_view language) override {
    {
      std::unique_lock lock(hold_->mu);
      hold_->entered = true;
      hold_->cv.notify_all();
      hold_->cv.wait(lock, [this] { return hold_->released; });
    }
    return inner_->transcribe(samples, language);
  }

 private:
  std::unique_ptr<TranscriptionBackend> inner_;
  std::shared_ptr<Hold> hold_;
};

struct Emitted {
  ChunkKind kind;
  Chunk chunk;
};

class PipelineTest : public ::testing::Test {
 protected:
  nimbrel::testing::ScopedEnv tz{"TZ", std::string("Europe/Prague")};
  nimbrel::testing::TempDir temp;
  std::shared_ptr<Store> store = Store::create(temp.path() / "meetings");
  std::shared_ptr<TranscriberControl> control =
      std::make_shared<TranscriberControl>("en", ModelLocation{false, "/models/ggml-base.bin"});
  std::shared_ptr<FakeBackend::Script> recogniser = std::make_shared<FakeBackend::Script>();
  std::shared_ptr<FakeBackend::Script> second = std::make_shared<FakeBackend::Script>();
  std::shared_ptr<FakeTurnSplitter::Script> turns = std::make_shared<FakeTurnSplitter::Script>();
  std::shared_ptr<HeldBackend::Hold> hold;
  nimbrel::testing::LevelDetector detector;
  VadSegmenter::DetectorFactory make_detector = detector.factory();
  bool with_splitter = false;
  std::vector<fs::path> loads;  // model paths asked of the loader (under `mu`)

  std::mutex mu;
  std::condition_variable cv;
  std::vector<Emitted> emitted;

  std::optional<Sender<MixedFrame>> tx;
  std::unique_ptr<Pipeline> pipeline;
  // The first block's stamp: 2025-03-14 10:00:00 in the test's zone.
  SysNanos t0 = LocalTime::from_local(local_time<Nanos>(local_days{year{2025} / 3 / 14} + hours(10))).utc;
  std::size_t sent = 0;  // samples sent

  ~PipelineTest() override { stop(); }

  // Ends the pipeline, letting a held recognition go first.
  void stop() {
    if (hold) hold->release();
    pipeline.reset();
    tx.reset();
  }

  PipelineParts parts(std::size_t queue_seconds = 300) {
    PipelineParts p;
    p.load_backend = [this](bool, const fs::path& path) -> Result<std::unique_ptr<TranscriptionBackend>> {
      std::lock_guard lock(mu);
      loads.push_back(path);
      if (path.filename() == "missing.bin") return fail("no such model");
      std::unique_ptr<TranscriptionBackend> backend =
          std::make_unique<FakeBackend>(path.filename() == "second.bin" ? second : recogniser);
      if (hold && loads.size() == 1) backend = std::make_unique<HeldBackend>(std::move(backend), hold);
      return backend;
    };
    p.make_splitter = [this]() -> Result<std::unique_ptr<TurnSplitter>> {
      if (!with_splitter) return fail("no network in this build");
      return std::unique_ptr<TurnSplitter>(std::make_unique<FakeTurnSplitter>(turns));
    };
    p.make_detector = make_detector;
    p.queue_seconds = queue_seconds;
    return p;
  }

  void start(std::size_t queue_seconds = 300) {
    auto [s, r] = make_channel<MixedFrame>(1 << 16);
    tx = std::move(s);
    pipeline = std::make_unique<Pipeline>(std::move(r), control, store, sink(), parts(queue_seconds));
  }

  ChunkSink sink() {
    return [this](ChunkKind kind, const Chunk& chunk) {
      std::lock_guard lock(mu);
      emitted.push_back({kind, chunk});
      cv.notify_all();
    };
  }

  // Sends audio in 20 ms blocks stamped on the test's clock.
  void send(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); i += kBlock) {
      MixedFrame frame;
      frame.samples.assign(samples.begin() + i, samples.begin() + std::min(samples.size(), i + kBlock));
      frame.captured_at = t0 + Nanos(sent * 62'500);
      sent += frame.samples.size();
      ASSERT_EQ(tx->try_send(std::move(frame)), SendStatus::sent);
    }
  }
  void silence(std::size_t ms) { send(std::vector<float>(ms * 16, 0.0f)); }
  void word(std::size_t index, std::size_t ms) { send(word_audio(index, ms)); }

  // Waits until the worker has run the samples sent through the detector (a detector replaced
  // drops its partial frame, so a little is never seen).
  void wait_worker() {
    auto until = steady_clock::now() + 120s;
    while (*detector.seen + 2048 < sent && steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  }
  std::vector<Emitted> wait_lines(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 120s, [&] { return emitted.size() >= n; });
    return emitted;
  }
  std::vector<TranscriptLine> day() { return store->load_day(year{2025} / 3 / 14).value(); }
  Nanos offset(const Chunk& chunk) { return chunk.start.utc - t0; }
};

// Two utterances: each becomes a line timed from its onset less the lead pad, lasting its
// speech plus both pads.
TEST_F(PipelineTest, SegmentsAreTimedAgainstTheBlockStamps) {
  start();
  silence(1000);
  word(0, 1200);  // onset at 1.0 s
  silence(2000);
  word(1, 800);  // onset at 4.2 s
  silence(2000);

  auto lines = wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].chunk.text, "alpha");
  EXPECT_EQ(lines[1].chunk.text, "bravo");
  for (auto& line : lines) EXPECT_EQ(line.kind, ChunkKind::New);
  // Frames of 32 ms: the onset is found within one frame.
  EXPECT_NEAR(duration_cast<milliseconds>(offset(lines[0].chunk)).count(), 1000 - 300, 40);
  EXPECT_NEAR(duration_cast<milliseconds>(offset(lines[1].chunk)).count(), 4200 - 300, 40);
  EXPECT_NEAR(duration_cast<milliseconds>(lines[0].chunk.duration).count(), 1200 + 300 + 400, 80);
  EXPECT_NEAR(duration_cast<milliseconds>(lines[1].chunk.duration).count(), 800 + 300 + 400, 80);
  EXPECT_EQ(day().size(), 2u);
}

// A reset raised while a segment is still being recognised applies after it: the next segment,
// though it starts within 3 s, starts a new line. Without the reset it joins.
TEST_F(PipelineTest, ResetTakesEffectInOrderWithTheSegments) {
  for (bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "no reset");
    stop();
    emitted.clear();
    loads.clear();
    sent = 0;
    *detector.seen = 0;
    store = Store::create(temp.path() / (reset ? "with-reset" : "without"));
    with_splitter = true;
    hold = std::make_shared<HeldBackend::Hold>();
    start();
    silence(500);
    word(0, 1000);
    silence(1700);  // the segment is cut and handed on
    ASSERT_TRUE(hold->wait_entered());
    wait_worker();
    if (reset) control->request_reset();
    word(1, 1000);  // 1.3 s after the first segment's end
    silence(1700);
    wait_worker();
    hold->release();

    auto events = wait_lines(2);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, ChunkKind::New);
    EXPECT_EQ(events[1].kind, reset ? ChunkKind::New : ChunkKind::Updated);
    EXPECT_EQ(day().size(), reset ? 2u : 1u);
    if (!reset) {
      EXPECT_EQ(events[1].chunk.text, "alpha bravo");
    }
  }
}

// A model change is loaded by the worker and swapped in behind the segments cut before it;
// a failed load keeps the back end that runs.
TEST_F(PipelineTest, ReloadSwapsTheBackendBehindEarlierSegments) {
  hold = std::make_shared<HeldBackend::Hold>();
  start();
  silence(500);
  word(0, 1000);
  silence(1700);
  ASSERT_TRUE(hold->wait_entered());
  wait_worker();
  control->set_model(false, "/models/missing.bin");
  word(1, 1000);
  silence(1700);
  wait_worker();
  control->set_model(false, "/models/second.bin");
  word(2, 1000);
  silence(1700);
  wait_worker();
  hold->release();

  auto lines = wait_lines(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(recogniser->calls.size(), 2u);  // alpha, then bravo after the failed reload
  ASSERT_EQ(second->calls.size(), 1u);
  EXPECT_EQ(second->calls[0].heard, "charlie");
}

// Speech running on is cut at 24 s; the next segment begins where the cut one ends.
TEST_F(PipelineTest, LongSpeechIsCutAt24Seconds) {
  start();
  silence(500);
  word(3, 30'000);
  silence(2000);
  auto lines = wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  auto first = duration_cast<milliseconds>(lines[0].chunk.duration).count();
  EXPECT_GE(first, 24'000);
  EXPECT_LE(first, 24'000 + 40);
  EXPECT_NEAR(duration_cast<milliseconds>(offset(lines[0].chunk)).count(), 200, 40);
  EXPECT_EQ(lines[1].chunk.start.utc, lines[0].chunk.start.utc + lines[0].chunk.duration);
  EXPECT_NEAR(duration_cast<milliseconds>(offset(lines[1].chunk) + lines[1].chunk.duration).count(), 30'900, 40);
  EXPECT_EQ(lines[1].chunk.text, "delta");
}

// A detector whose probability for a frame is its loudest sample, so a test writes the
// probabilities as the audio's level.
VadSegmenter::DetectorFactory level_is_probability() {
  return [] {
    return silero::VadSession::with_probability_source(pipeline_vad_settings(),
                                                       [](std::span<const float> frame) -> Result<float> {
                                                         float most = 0.0f;
                                                         for (float s : frame) most = std::max(most, std::abs(s));
                                                         return most;
                                                       });
  };
}

class PipelineCutTest : public PipelineTest {
 protected:
  PipelineCutTest() {
    make_detector = level_is_probability();
    for (const char* text : {"first", "second", "third"}) recogniser->answers.push_back(BackendOutput{text, "en"});
  }
  void level(float value, std::size_t ms) { send(std::vector<float>(ms * 16, value)); }
  Nanos end_of(const Chunk& chunk) { return offset(chunk) + chunk.duration; }
};

// Speech goes on past the cut at a probability between the two thresholds (which never opens a
// run) and rises again: the second segment begins at the sample after the first one.
TEST_F(PipelineCutTest, SpeechAfterTheCutStaysInTheRun) {
  start();
  silence(500);
  level(0.9f, 23'600);  // the run starts at 180 ms, so the cut falls at 24.18 s
  level(0.4f, 1000);
  level(0.9f, 2000);
  silence(2000);
  auto lines = wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].chunk.text, "first");
  EXPECT_EQ(lines[1].chunk.text, "second");
  EXPECT_NEAR(duration_cast<milliseconds>(offset(lines[0].chunk)).count(), 180, 30);
  EXPECT_NEAR(duration_cast<milliseconds>(lines[0].chunk.duration).count(), 24'000, 30);
  EXPECT_NEAR(duration_cast<milliseconds>(offset(lines[1].chunk) - end_of(lines[0].chunk)).count(), 0, 30);
  EXPECT_NEAR(duration_cast<milliseconds>(end_of(lines[1].chunk)).count(), 27'100 + 400, 30);
}

// The cut falls 1 s into the silence that ends the run: the run ends before the cut, and no
// segment follows for it; the next utterance is a line of its own.
TEST_F(PipelineCutTest, ACutInTheClosingSilenceLeavesNothingBehind) {
  start();
  silence(500);
  level(0.9f, 22'680);  // silence from 23.19 s; the cut at 24.18 s
  silence(3000);
  level(0.9f, 1000);  // from 26.18 s
  silence(2000);
  auto lines = wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NEAR(duration_cast<milliseconds>(lines[0].chunk.duration).count(), 24'000, 30);
  EXPECT_EQ(lines[1].chunk.text, "second");
  EXPECT_NEAR(duration_cast<milliseconds>(offset(lines[1].chunk)).count(), 26'180 - 300, 30);
  std::lock_guard lock(recogniser->mutex);
  EXPECT_EQ(recogniser->calls.size(), 2u);
}

// Segments that do not fit the queue while recognition is held are dropped and logged; the
// queue takes segments again once it drains.
TEST_F(PipelineTest, FullQueueDropsSegmentsAndLogs) {
  nimbrel::testing::CapturedLog log("nimbrel::transcriber::pipeline");
  hold = std::make_shared<HeldBackend::Hold>();
  start(3);
  silence(500);
  word(0, 1000);  // held in recognition
  silence(1700);
  ASSERT_TRUE(hold->wait_entered());
  word(1, 1000);  // 1.7 s queued
  silence(1700);
  word(2, 1000);  // would make 3.4 s: dropped
  silence(1700);
  wait_worker();
  hold->release();
  auto lines = wait_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].chunk.text, "alpha");
  EXPECT_EQ(lines[1].chunk.text, "bravo");
  EXPECT_NE(log.text().find("segment queue full"), std::string::npos) << log.text();
  word(3, 1000);
  silence(1700);
  EXPECT_EQ(wait_lines(3).back().chunk.text, "delta");
}

// When the mixer goes, the worker ends; what it had cut is still stored.
TEST_F(PipelineTest, ClosedChannelEndsTheWorkerAfterQueuedSegments) {
  hold = std::make_shared<HeldBackend::Hold>();
  start();
  silence(500);
  word(0, 1000);
  silence(1700);
  word(1, 1000);
  silence(1700);
  ASSERT_TRUE(hold->wait_entered());
  wait_worker();
  tx.reset();
  hold->release();
  EXPECT_EQ(wait_lines(2).size(), 2u);
}

// ---- Bootstrap ----

class BootstrapTest : public PipelineTest {
 protected:
  fs::path app_dir = temp.path() / "app";
  const catalog::Model& tiny = *catalog::find("tiny");
  const catalog::Model& base = *catalog::find("base");
  milliseconds first_wait = 50ms;

  void SetUp() override {
    fs::create_directories(app_dir / "models");
    // Nothing listens here: every download fails at once.
    catalog::set_hub_settings_for_tests({"http://127.0.0.1:9/", 2s});
  }
  std::unique_ptr<PipelineBootstrap> spawn(Receiver<MixedFrame> frames) {
    BootstrapSettings settings{.first_wait = first_wait, .longest_wait = std::max(first_wait, 200ms)};
    return std::make_unique<PipelineBootstrap>(app_dir, tiny, std::move(frames), control, store, sink(), nullptr,
                                               parts(), settings);
  }
};

// A failed download is retried and logged; the worker starts once the model the control names
// now is present, also when it came from elsewhere.
TEST_F(BootstrapTest, RetriesUntilTheCurrentModelIsPresent) {
  nimbrel::testing::CapturedLog log("nimbrel::transcriber::pipeline", spdlog::level::info);
  control->set_model(false, catalog::model_path(app_dir, tiny));
  auto [s, r] = make_channel<MixedFrame>(1 << 16);
  tx = std::move(s);
  auto bootstrap = spawn(std::move(r));
  ASSERT_TRUE(eventually([&] {
    auto text = log.text();
    auto first = text.find("model download failed");
    return first != std::string::npos && text.find("model download failed", first + 1) != std::string::npos;
  })) << log.text();
  EXPECT_FALSE(bootstrap->started());
  // The setting moves to "base", which another download brings.
  control->set_model(false, catalog::model_path(app_dir, base));
  nimbrel::testing::write_file(catalog::model_path(app_dir, base), "model");
  ASSERT_TRUE(eventually([&] { return bootstrap->started(); }));
  EXPECT_NE(log.text().find("model tiny not present"), std::string::npos) << log.text();

  silence(500);
  word(4, 1000);
  silence(1700);
  auto lines = wait_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].chunk.text, "echo");
}

// The pause after a failed download is slept through, not polled: news from the control (a
// finished download of the model, or a change to a model that is present) ends it at once.
TEST_F(BootstrapTest, NewsOfTheModelEndsTheLongPause) {
  first_wait = 10min;
  for (bool change : {false, true}) {
    SCOPED_TRACE(change ? "the model changes to one present" : "a download of the model finishes");
    control->set_model(false, catalog::model_path(app_dir, tiny));
    fs::remove(catalog::model_path(app_dir, tiny));
    fs::remove(catalog::model_path(app_dir, base));
    nimbrel::testing::CapturedLog log("nimbrel::transcriber::pipeline");
    auto [s, r] = make_channel<MixedFrame>(16);
    auto bootstrap = spawn(std::move(r));
    ASSERT_TRUE(eventually([&] { return log.text().find("model download failed") != std::string::npos; }));
    if (change) {
      nimbrel::testing::write_file(catalog::model_path(app_dir, base), "model");
      control->set_model(false, catalog::model_path(app_dir, base));
    } else {
      nimbrel::testing::write_file(catalog::model_path(app_dir, tiny), "model");
      control->model_arrived();
    }
    EXPECT_TRUE(eventually([&] { return bootstrap->started(); }));
  }
}

// A model already present starts the worker without a download.
TEST_F(BootstrapTest, PresentModelStartsAtOnce) {
  nimbrel::testing::CapturedLog log("nimbrel::transcriber::pipeline", spdlog::level::info);
  control->set_model(false, catalog::model_path(app_dir, tiny));
  nimbrel::testing::write_file(catalog::model_path(app_dir, tiny), "model");
  auto [s, r] = make_channel<MixedFrame>(16);
  auto bootstrap = spawn(std::move(r));
  ASSERT_TRUE(eventually([&] { return bootstrap->started(); }));
  EXPECT_EQ(log.text().find("not present"), std::string::npos);
}

}  // namespace
