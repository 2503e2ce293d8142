// The recorder on a private PulseAudio server: espeak-ng speech played into the virtual
// microphone goes through the real devices, conditioning chain, mixer, Silero detector and
// pipeline into today's day file and "transcript:line" events. The recogniser answers fixed
// words per segment (or is the generated Whisper model, loaded by the real loading code).
//
// The microphone is fed by a clocked player, so each sentence's time on the wall clock is known;
// a line's `t` is its onset less the detector's lead pad (0.3 s), its `d` its length plus both
// pads (0.3 s + 0.4 s), each within 0.5 s, or later and shorter by as much as the player was held
// up inside the speech (a stall of pacat or of the server on a loaded machine).
//
// `tests/recorder/live_chain_test.cpp` runs the recorder on the private PulseAudio server with the
// clocked player as the speaker: real devices, conditioning, mixer, Silero, pipeline, store and
// events, the recogniser scripted through `PipelineParts::load_backend` (timed lines, a pause that
// hears nothing, a join with `FakeTurnSplitter`), or the generated Whisper model ("tiny-brief": its
// decoder says <|0.00|> and end-of-text, so a window takes one step of each temperature) loaded by
// `load_backend` from the model folder.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "app/app_state.hpp"
#include "core/local_time.hpp"
#include "recorder/recorder.hpp"
#include "recording/capture_control.hpp"
#include "recording/model_catalog.hpp"
#include "tests/support/clocked_player.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_app_handle.hpp"
#include "tests/support/fake_backend.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/speech.hpp"
#include "tests/support/temp_env.hpp"
#include "transcriber/backend.hpp"

using namespace nimbrel;
using namespace std::chrono;
using nimbrel::testing::eventually;
using nimbrel::testing::FakeAppHandle;
using nimbrel::testing::FakeBackend;
using nimbrel::testing::FakeTurnSplitter;
using nlohmann::json;
namespace fs = std::filesystem;
namespace catalog = recording::model_catalog;
using Said = test::ClockedPlayer::Said;

namespace {

constexpr auto kLeadPad = 300ms;
constexpr auto kTailPad = 400ms;
constexpr std::uint32_t kSpeechRate = 22050;  // espeak-ng's

long long ms_between(system_clock::time_point a, system_clock::time_point b) {
  return duration_cast<milliseconds>(a - b).count();
}

transcriber::BackendOutput words(std::string text) { return transcriber::BackendOutput{std::move(text), "en"}; }

class LiveChain : public ::testing::Test {
 protected:
  test::PulseServer server;  // first: the player and the devices find it through PULSE_SERVER
  test::ClockedPlayer mic{"mic_in", kSpeechRate};
  nimbrel::testing::TempDir temp;
  std::shared_ptr<AppState> state = build_state({temp.path() / "data", temp.path() / "meetings"}).value();
  FakeAppHandle app;
  std::shared_ptr<FakeBackend::Script> recogniser = std::make_shared<FakeBackend::Script>();
  std::unique_ptr<recorder::Recorder> recorder;
  std::chrono::year_month_day today = LocalTime::now().date();

  ~LiveChain() override { recorder.reset(); }

  static const test::Sound& sentence(int i) {
    static const std::vector<test::Sound> sounds = [] {
      std::vector<test::Sound> s;
      for (const auto& text : test::crisp_sentences()) {
        s.push_back(test::espeak(text));
        if (s.back().rate != kSpeechRate) throw std::runtime_error("espeak-ng speaks at another rate");
      }
      return s;
    }();
    return sounds.at(std::size_t(i));
  }

  // Plays sentence `i` into the microphone and tells when it was said.
  Said say(int i) { return mic.say(sentence(i)); }

  transcriber::PipelineParts::BackendLoader scripted() {
    return [script = recogniser](bool, const fs::path&) -> Result<std::unique_ptr<transcriber::TranscriptionBackend>> {
      return std::unique_ptr<transcriber::TranscriptionBackend>(std::make_unique<FakeBackend>(script));
    };
  }
  static transcriber::PipelineParts::SplitterFactory no_splitter() {
    return []() -> Result<std::unique_ptr<transcriber::TurnSplitter>> { return fail("no splitter in this test"); };
  }

  // The recorder on the server's default microphone with these parts; returns once the devices
  // run and the detector has had some seconds of silence. (Until the worker has made its detector,
  // which can take seconds on a loaded machine, blocks wait in the mixed channel, and past its
  // 256 blocks they are dropped: speech then would be lost.)
  void start(transcriber::PipelineParts::BackendLoader load, transcriber::PipelineParts::SplitterFactory splitter) {
    Config config;
    config.whisper_model = "tiny";
    config.whisper_language = "en";
    const auto& model = *catalog::find("tiny");
    if (!fs::exists(catalog::model_path(state->app_dir, model))) {
      fs::create_directories(catalog::install_dir(state->app_dir, model));
      nimbrel::testing::write_file(catalog::model_path(state->app_dir, model), "not read by the scripted recogniser");
    }
    auto parts = recorder::default_recorder_parts();
    parts.pipeline.load_backend = std::move(load);
    parts.pipeline.make_splitter = std::move(splitter);
    auto listening = std::make_shared<std::atomic<bool>>(false);
    parts.pipeline.make_detector = [listening, make = std::move(parts.pipeline.make_detector)] {
      auto detector = make();
      *listening = true;
      return detector;
    };
    recorder = recorder::spawn_recorder(app, state, config, std::move(parts));
    ASSERT_TRUE(eventually([&] { return state->recording.get() && listening->load(); }, 60s));
    std::this_thread::sleep_for(3s);  // the waiting blocks taken
  }

  std::vector<json> events(const std::string& name) const {
    std::vector<json> out;
    for (auto& [event, payload] : app.events())
      if (event == name) out.push_back(payload);
    return out;
  }

  // The lines of today's day file as stored.
  std::vector<json> day_file() const {
    std::vector<json> lines;
    std::ifstream in(state->store->dir() / (format_day(today) + ".jsonl"));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
    return lines;
  }

  // A line (event or stored) that starts at the onset of `from` less the lead pad and lasts the
  // speech from there to the end of `to` plus both pads, each within 0.5 s. Where the player was
  // held up inside the speech, the stream carries silence there and the speech before it may be
  // too short to be heard as speech, so the line may start later and be shorter by as much.
  static void expect_timed(const json& line, const Said& from, const Said& to, const char* what) {
    SCOPED_TRACE(what);
    auto t = parse_rfc3339(line.at("t").get<std::string>());
    ASSERT_TRUE(t) << line.dump();
    const long long held_at_start = duration_cast<milliseconds>(from.held).count();
    const long long held = held_at_start + (to.onset == from.onset ? 0 : duration_cast<milliseconds>(to.held).count());
    auto start_off = ms_between(time_point_cast<system_clock::duration>(t->utc), from.onset - kLeadPad);
    long long want_d = ms_between(to.end + kTailPad, from.onset - kLeadPad);
    long long d_off = line.at("d").get<long long>() - want_d;
    EXPECT_GE(start_off, -500) << line.dump();
    EXPECT_LE(start_off, 500 + held_at_start) << line.dump();
    EXPECT_GE(d_off, -500 - held) << line.dump();
    EXPECT_LE(d_off, 500) << line.dump();
    std::printf("%s: t off by %lld ms, d off by %lld ms (the player held up %lld ms inside the speech)\n", what,
                start_off, d_off, held);
  }
};

// Two sentences 4 s apart become two lines of today's day file and two "transcript:line"
// events with the recogniser's words; speech while paused becomes nothing, and speech after
// the resume becomes a line again.
TEST_F(LiveChain, SentencesBecomeTimedLinesAndAPauseHearsNothing) {
  recogniser->answers.push_back(words("first sentence"));
  recogniser->answers.push_back(words("second sentence"));
  recogniser->answers.push_back(words("after the resume"));
  start(scripted(), no_splitter());

  Said first = say(0);
  std::this_thread::sleep_until(first.end + 4s);
  Said second = say(1);
  ASSERT_TRUE(eventually([&] { return events("transcript:line").size() >= 2; }, 60s)) << events("transcript:line").size();
  std::this_thread::sleep_for(500ms);  // nothing more comes

  auto lines = events("transcript:line");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["text"], "first sentence");
  EXPECT_EQ(lines[1]["text"], "second sentence");
  EXPECT_EQ(lines[0]["lang"], "en");
  expect_timed(lines[0], first, first, "first line");
  expect_timed(lines[1], second, second, "second line");
  auto stored = day_file();
  ASSERT_EQ(stored.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(parse_rfc3339(stored[i]["t"].get<std::string>())->utc,
              parse_rfc3339(lines[i]["t"].get<std::string>())->utc);
    EXPECT_EQ(stored[i]["d"], lines[i]["d"]);
    EXPECT_EQ(stored[i]["text"], lines[i]["text"]);
  }

  // Paused: the devices stop, and what is said meanwhile is never heard.
  state->capture->pause(std::nullopt);
  ASSERT_TRUE(eventually([&] {
    auto changes = events("capture:changed");
    return !changes.empty() && !changes.back()["suspended"].is_null();
  }));
  say(2);
  std::this_thread::sleep_for(500ms);
  state->capture->resume();
  ASSERT_TRUE(eventually([&] { return events("status:changed").size() >= 2; }));
  // The microphone's blocks reach the mixer again; then a second of silence before the sentence.
  const auto levels = events("audio:level").size();
  ASSERT_TRUE(eventually([&] { return events("audio:level").size() > levels; }));
  std::this_thread::sleep_for(1s);
  Said after = say(3);
  ASSERT_TRUE(eventually([&] { return events("transcript:line").size() >= 3; }, 60s));
  std::this_thread::sleep_for(500ms);

  lines = events("transcript:line");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2]["text"], "after the resume");
  expect_timed(lines[2], after, after, "line after the resume");
  EXPECT_EQ(day_file().size(), 3u);
  std::lock_guard lock(recogniser->mutex);
  EXPECT_EQ(recogniser->calls.size(), 3u) << "no segment for the speech during the pause";
}

// With a speaker-turn splitter, a sentence that starts within 3 s of the previous line's end
// joins it: the line is rewritten in place with the words of both, its start kept and its
// length reaching the second sentence's end.
TEST_F(LiveChain, ASentenceWithinThreeSecondsJoinsThePreviousLine) {
  recogniser->answers.push_back(words("good morning"));
  recogniser->answers.push_back(words("good morning and welcome"));
  auto splits = std::make_shared<FakeTurnSplitter::Script>();  // one turn over each block
  start(scripted(), [splits]() -> Result<std::unique_ptr<transcriber::TurnSplitter>> {
    return std::unique_ptr<transcriber::TurnSplitter>(std::make_unique<FakeTurnSplitter>(splits));
  });

  // Played as one sound, so the gap is exact in the stream: 0.7 s more than the 1.5 s of silence
  // that ends the first segment, and 1.5 s short of the 3 s between the line's end (its tail
  // pad) and the next segment's start (its lead pad) up to which a segment joins.
  auto said = mic.say_apart({&sentence(0), &sentence(1)}, 2200ms);
  Said first = said[0], second = said[1];
  ASSERT_TRUE(eventually([&] { return !events("transcript:line_updated").empty(); }, 60s))
      << "the sentences were played " << ms_between(second.onset, first.end) << " ms apart";
  std::printf("the sentences were played %lld ms apart\n", ms_between(second.onset, first.end));
  std::this_thread::sleep_for(500ms);

  auto lines = events("transcript:line");
  auto updates = events("transcript:line_updated");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(lines[0]["text"], "good morning");
  expect_timed(lines[0], first, first, "first line");
  EXPECT_EQ(updates[0]["t"], lines[0]["t"]);
  EXPECT_EQ(updates[0]["text"], "good morning and welcome");
  expect_timed(updates[0], first, second, "joined line");
  auto stored = day_file();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["text"], "good morning and welcome");
  EXPECT_EQ(stored[0]["d"], updates[0]["d"]);

  // The second block was the first line's audio, 0.2 s of silence, and the new segment.
  ASSERT_EQ(splits->blocks.size(), 2u);
  EXPECT_GT(splits->blocks[1].size(), splits->blocks[0].size() + 3200);
  EXPECT_TRUE(std::equal(splits->blocks[0].begin(), splits->blocks[0].end(), splits->blocks[1].begin()));
}

// Speech running past 24 s is cut. The cut falls in a pause of 1.1 s before a soft sentence (a
// fifth of the level), which a detector starting afresh at the cut would hear only from its
// first loud frame, less its lead pad: the second line begins where the first ends and runs to
// the end of the speech.
TEST_F(LiveChain, SpeechPastTheLongSpeechCutGoesOnInTheNextLine) {
  recogniser->answers.push_back(words("before the cut"));
  recogniser->answers.push_back(words("after the cut"));
  start(scripted(), no_splitter());

  auto speech_length = [](const test::Sound& s) {
    auto [first, last] = test::ClockedPlayer::speech_of(s);
    return nanoseconds(std::int64_t(last - first) * 1'000'000'000 / kSpeechRate);
  };
  static const test::Sound soft = [] {
    test::Sound s = sentence(2);
    for (float& v : s.samples) v *= 0.2f;
    return s;
  }();
  // Sentences about 0.4 s apart from the first onset to 23.3 s; the run, which starts 0.3 s
  // before that onset, reaches 24 s about 23.7 s after it, inside the pause.
  constexpr nanoseconds kBeforeCut = 23300ms;
  std::vector<const test::Sound*> sounds{&sentence(0)};
  nanoseconds spoken = speech_length(sentence(0));
  for (int i = 1; spoken + 400ms + speech_length(sentence(i % 4)) <= kBeforeCut; ++i) {
    sounds.push_back(&sentence(i % 4));
    spoken += 400ms + speech_length(sentence(i % 4));
  }
  const auto slack = (kBeforeCut - spoken) / std::max<std::ptrdiff_t>(1, std::ptrdiff_t(sounds.size()) - 1);
  std::vector<nanoseconds> gaps(sounds.size() - 1, 400ms + slack);
  sounds.push_back(&soft);
  gaps.push_back(1100ms);
  sounds.push_back(&sentence(1));
  gaps.push_back(400ms);
  auto said = mic.say_with_gaps(sounds, gaps);
  ASSERT_TRUE(eventually([&] { return events("transcript:line").size() >= 2; }, 60s));
  std::this_thread::sleep_for(500ms);  // nothing more comes

  auto lines = events("transcript:line");
  ASSERT_EQ(lines.size(), 2u);
  auto t0 = parse_rfc3339(lines[0]["t"].get<std::string>())->utc;
  auto t1 = parse_rfc3339(lines[1]["t"].get<std::string>())->utc;
  long long d0 = lines[0]["d"].get<long long>(), d1 = lines[1]["d"].get<long long>();
  EXPECT_NEAR(d0, 24'000, 40) << lines[0].dump();
  long long between = duration_cast<milliseconds>(t1 - t0).count() - d0;
  EXPECT_LE(std::abs(between), 30) << "the second line begins " << between << " ms after the first ends";
  auto first_onset = time_point_cast<system_clock::duration>(said.front().onset);
  EXPECT_LE(std::abs(ms_between(time_point_cast<system_clock::duration>(t0), first_onset - kLeadPad)), 500);
  auto end = time_point_cast<system_clock::duration>(t1) + milliseconds(d1);
  EXPECT_LE(std::abs(ms_between(end, said.back().end + kTailPad)), 500) << lines[1].dump();
  std::printf("lines of %lld and %lld ms; the second begins %lld ms after the first ends\n", d0, d1, between);
  std::lock_guard lock(recogniser->mutex);
  EXPECT_EQ(recogniser->calls.size(), 2u);
}

// The far side of a call plays on the speakers; mid-speech the user plugs in a headset and makes
// it the default output, and the call's stream moves there with it. System audio follows: the
// speech becomes one line from its onset to its end, nothing lost at the switch.
TEST_F(LiveChain, SpeechFollowsTheDefaultOutputMidSpeech) {
  recogniser->answers.push_back(words("the far side"));
  server.plug_sink("headset");
  start(scripted(), no_splitter());
  test::ClockedPlayer call{"speakers", kSpeechRate, "call"};

  std::vector<Said> said;
  std::jthread talk([&] { said = call.say_apart({&sentence(0), &sentence(1), &sentence(3)}, 500ms); });
  // Once the speech is heard, the output changes.
  ASSERT_TRUE(eventually([&] {
    auto levels = events("audio:level");
    return !levels.empty() && levels.back()["level"].get<double>() > 0.05;
  }, 30s));
  auto asked = steady_clock::now();
  server.pactl("set-default-sink headset");
  server.pactl("move-sink-input " + server.sink_input_of("call") + " headset");
  ASSERT_TRUE(eventually([&] { return server.source_of("Nimbrel system audio") == "headset.monitor"; }));
  std::printf("system audio moved %lld ms after the default output changed\n",
              static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - asked).count()));
  talk.join();
  ASSERT_TRUE(eventually([&] { return !events("transcript:line").empty(); }, 60s));
  std::this_thread::sleep_for(500ms);  // nothing more comes

  // One line that reaches the end of the speech and is at least as long as it. (Its start is
  // not checked as closely as a microphone line's: system audio is fitted to the microphone's
  // blocks by count, so under load it can come a little late to the mixer.)
  auto lines = events("transcript:line");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["text"], "the far side");
  auto t = time_point_cast<system_clock::duration>(parse_rfc3339(lines[0]["t"].get<std::string>())->utc);
  long long d = lines[0]["d"].get<long long>();
  long long end_off = ms_between(t + milliseconds(d), said.back().end + kTailPad);
  EXPECT_LE(std::abs(end_off), 500) << lines[0].dump();
  EXPECT_GE(d, ms_between(said.back().end, said.front().onset)) << lines[0].dump();
  std::printf("the line across the switch: t off by %lld ms, its end off by %lld ms\n",
              ms_between(t, said.front().onset - kLeadPad), end_off);
}

// What the real back end answered, seen on the way.
struct Answers {
  std::mutex mutex;
  std::vector<std::string> seen;  // "ok: TEXT" or "error: TEXT"
};
class Observed : public transcriber::TranscriptionBackend {
 public:
  Observed(std::unique_ptr<transcriber::TranscriptionBackend> inner, std::shared_ptr<Answers> answers)
      : inner_(std::move(inner)), answers_(std::move(answers)) {}
  Result<transcriber::BackendOutput> transcribe(std::span<const float> samples, std::string_view language) override {
    auto out = inner_->transcribe(samples, language);
    std::lock_guard lock(answers_->mutex);
    answers_->seen.push_back(out ? "ok: " + out->text : "error: " + out.error().describe());
    return out;
  }

 private:
  std::unique_ptr<transcriber::TranscriptionBackend> inner_;
  std::shared_ptr<Answers> answers_;
};

// The generated Whisper model, loaded by the program's loader from the model folder, runs on
// a spoken sentence without an error (its words are noise).
TEST_F(LiveChain, TheGeneratedWhisperModelRunsThroughTheChain) {
  const auto& model = *catalog::find("tiny");
  fs::create_directories(catalog::install_dir(state->app_dir, model));
  fs::copy_file(NIMBREL_WHISPER_BRIEF_MODEL, catalog::model_path(state->app_dir, model));
  nimbrel::testing::CapturedLog segment_log("nimbrel::transcriber");
  nimbrel::testing::CapturedLog pipeline_log("nimbrel::transcriber::pipeline");
  auto answers = std::make_shared<Answers>();
  start(
      [answers](bool parakeet, const fs::path& path) -> Result<std::unique_ptr<transcriber::TranscriptionBackend>> {
        auto real = NIMBREL_TRY(transcriber::load_backend(parakeet, path));
        return std::unique_ptr<transcriber::TranscriptionBackend>(std::make_unique<Observed>(std::move(real), answers));
      },
      no_splitter());

  say(0);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(answers->mutex);
        return !answers->seen.empty();
      },
      240s));
  std::lock_guard lock(answers->mutex);
  EXPECT_TRUE(answers->seen[0].starts_with("ok: ")) << answers->seen[0];
  EXPECT_EQ(pipeline_log.text().find("backend unavailable"), std::string::npos) << pipeline_log.text();
  EXPECT_EQ(segment_log.text().find("whisper error"), std::string::npos) << segment_log.text();
  std::printf("the generated model heard: %s\n", answers->seen[0].c_str());
}

// The program started before the sound server: each pass of the capture supervisor fails at
// once (no context is built while the server's socket is missing), and capture starts within
// about a second of the server coming up.
TEST(LiveChainLateServer, CaptureStartsOnceTheSoundServerAppears) {
  nimbrel::testing::TempDir temp;
  nimbrel::testing::ScopedEnv no_server("PULSE_SERVER", "unix:" + (temp.path() / "nowhere" / "native").string());
  auto state = build_state({temp.path() / "data", temp.path() / "meetings"}).value();
  FakeAppHandle app;
  Config config;
  config.whisper_model = "tiny";
  const auto& model = *catalog::find("tiny");
  fs::create_directories(catalog::install_dir(state->app_dir, model));
  nimbrel::testing::write_file(catalog::model_path(state->app_dir, model), "not read by the scripted recogniser");
  auto parts = recorder::default_recorder_parts();
  auto script = std::make_shared<FakeBackend::Script>();
  parts.pipeline.load_backend = [script](bool, const fs::path&) -> Result<std::unique_ptr<transcriber::TranscriptionBackend>> {
    return std::unique_ptr<transcriber::TranscriptionBackend>(std::make_unique<FakeBackend>(script));
  };
  auto recorder = recorder::spawn_recorder(app, state, config, std::move(parts));
  auto refused = [&] {
    for (auto& [event, payload] : app.events())
      if (event == "status:changed" && payload.value("error", "") == "connect to the sound server: Connection refused")
        return true;
    return false;
  };
  ASSERT_TRUE(eventually(refused)) << app.events().size();
  EXPECT_FALSE(state->recording.get());

  test::PulseServer server;
  auto up = steady_clock::now();
  ASSERT_TRUE(eventually([&] { return state->recording.get(); }, 60s));
  std::printf("capture started %lld ms after the sound server was up\n",
              static_cast<long long>(duration_cast<milliseconds>(steady_clock::now() - up).count()));
  recorder.reset();
}

}  // namespace
