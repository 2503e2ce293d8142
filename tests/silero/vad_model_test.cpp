// The detector with the real network, on speech that espeak-ng speaks at test time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "silero/embedded_model.hpp"
#include "silero/vad_session.hpp"
#include "tests/support/temp_env.hpp"

using namespace nimbrel;
using namespace nimbrel::silero;
namespace fs = std::filesystem;
using nimbrel::testing::TempDir;

namespace {

constexpr std::size_t rate = 16000;
// Samples per millisecond, 16 at this rate. Dividing a sample index by it gives its time in the
// audio: sample 64000 lies at 4000 ms.
constexpr std::size_t per_ms = rate / 1000;

// A sentence spoken by espeak-ng, as 16 kHz mono floats, trimmed to where the voice is.
std::vector<float> speak(const std::string& text) {
  TempDir dir;
  auto wav = dir.path() / "speech.wav";
  auto raw = dir.path() / "speech.raw";
  // Both the text and the paths stand in single quotes for the shell, so the text must hold no
  // apostrophe. sox writes headerless 32-bit floats, which lets the file be read straight into the
  // vector below.
  auto cmd = std::format("espeak-ng -v en-us -s 150 -w '{}' '{}' && sox '{}' -t raw -r 16000 -c 1 -e floating-point -b 32 '{}'",
                         wav.string(), text, wav.string(), raw.string());
  // The && makes a failure of either program a nonzero status. ADD_FAILURE marks the test as
  // failed without leaving it, so the caller goes on with an empty vector.
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "could not make speech: " << cmd;
    return {};
  }
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples(fs::file_size(raw) / sizeof(float));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  auto loud = [](float x) { return std::abs(x) > 0.02f; };
  auto first = std::ranges::find_if(samples, loud);
  // The search runs backwards from the end, and base() of a reverse iterator points one past the
  // element found. The half-open range returned therefore still includes the last loud sample.
  auto last = std::ranges::find_if(samples.rbegin(), samples.rend(), loud).base();
  return {first, last};
}

// Fractions of a second count too: 1.5 gives 24000 zeros.
std::vector<float> silence(double seconds) { return std::vector<float>(static_cast<std::size_t>(seconds * rate), 0.0f); }

// Uniform noise between -amplitude and amplitude. A fixed seed makes a stretch the same on each
// run, and the callers pass different seeds so that no two stretches repeat each other.
std::vector<float> noise(double seconds, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-amplitude, amplitude);
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (auto& x : out) x = dist(rng);
  return out;
}

void append(std::vector<float>& to, const std::vector<float>& part) { to.insert(to.end(), part.begin(), part.end()); }

// One stretch of detected speech. It is added at its start with end and sample count 0, and these
// are filled in by the matching end, so a run that never ended keeps end_ms 0 and fails
// expect_brackets.
struct Run {
  std::uint64_t start_ms;
  std::uint64_t end_ms;
  std::size_t samples;
};

// Feeds the audio in 10 ms blocks and pairs each start with its end.
std::vector<Run> detect(const std::vector<float>& audio, std::size_t* starts = nullptr) {
  auto session = VadSession::create(VadSettings{});
  EXPECT_TRUE(session) << session.error().describe();
  if (!session) return {};
  std::vector<Run> runs;
  std::size_t start_count = 0;
  for (std::size_t at = 0; at < audio.size(); at += 160) {
    // The last block may be shorter than 160 samples, and subspan must not reach past the audio.
    auto block = std::span<const float>(audio).subspan(at, std::min<std::size_t>(160, audio.size() - at));
    auto got = session->process(block);
    EXPECT_FALSE(got.error) << got.error->describe();
    // Feeding stops at the first error, and transitions returned by that same call are not
    // recorded.
    if (got.error) break;
    for (auto& t : got.transitions) {
      if (auto* s = std::get_if<SpeechStart>(&t)) {
        ++start_count;
        runs.push_back({s->start_ms, 0, 0});
      } else {
        auto& e = std::get<SpeechEnd>(t);
        EXPECT_FALSE(runs.empty());
        // EXPECT_FALSE does not leave the function, and back() on an empty vector is undefined, so
        // an end without a start is skipped after being reported.
        if (runs.empty()) continue;
        // An end repeats the start of its run; a different value would mean that it belongs to
        // another run.
        EXPECT_EQ(runs.back().start_ms, e.start_ms);
        runs.back().end_ms = e.end_ms;
        runs.back().samples = e.samples.size();
      }
    }
  }
  // Written only here, so a session that could not be created leaves the caller's value as it was.
  if (starts) *starts = start_count;
  return runs;
}

// Where a stretch of speech lies in the test audio, in ms.
struct Span {
  std::uint64_t from_ms;
  std::uint64_t to_ms;
};

// The run must start before the voice, no earlier than the lead pad and a frame of the
// network's delay allow, and end after the voice, within the tail pad and the time the
// network takes to fall silent.
void expect_brackets(const Run& run, const Span& voice) {
  SCOPED_TRACE(std::format("run {}-{} ms, voice {}-{} ms", run.start_ms, run.end_ms, voice.from_ms, voice.to_ms));
  EXPECT_LE(run.start_ms, voice.from_ms);
  // The pads are added on the left because the times are unsigned: from_ms - 500 would wrap round
  // for a voice in the first half second. A voice at 4000 ms allows starts from 3500 to 4000.
  EXPECT_GE(run.start_ms + 300 + 200, voice.from_ms);
  EXPECT_GE(run.end_ms, voice.to_ms);
  EXPECT_LE(run.end_ms, voice.to_ms + 400 + 500);
  // The samples must cover exactly the reported times, 16 for each millisecond: a run of 1000 ms
  // carries 16000.
  EXPECT_EQ(run.samples, (run.end_ms - run.start_ms) * per_ms);
}

const char* const sentence = "The quick brown fox jumps over the lazy dog beside the river.";
const char* const second_sentence = "Please send the report to the whole team before Friday.";

TEST(VadModel, OneSentenceBetweenSilenceAndNoiseIsOneRun) {
  auto voice = speak(sentence);
  // Stops the test when synthesis failed or gave too little; an empty voice would leave nothing to
  // detect.
  ASSERT_GT(voice.size(), 2 * rate);
  std::vector<float> audio;
  append(audio, silence(2));
  append(audio, noise(2, 0.003f, 1));
  // Taken before the voice is appended, while audio.size() is still the index of its first sample:
  // 2 s of silence and 2 s of noise are 64000 samples, so from_ms is 4000.
  Span where{audio.size() / per_ms, (audio.size() + voice.size()) / per_ms};
  append(audio, voice);
  append(audio, noise(2, 0.003f, 2));
  // With the noise before it this leaves 5 s of quiet after the voice, time enough for the run to
  // end before the audio does.
  append(audio, silence(3));

  std::size_t starts = 0;
  auto runs = detect(audio, &starts);
  EXPECT_EQ(starts, 1u);
  ASSERT_EQ(runs.size(), 1u);
  expect_brackets(runs[0], where);
}

TEST(VadModel, TwoSentencesThreeSecondsApartAreTwoRuns) {
  auto first = speak(sentence);
  auto second = speak(second_sentence);
  std::vector<float> audio = silence(1.5);
  Span one{audio.size() / per_ms, (audio.size() + first.size()) / per_ms};
  append(audio, first);
  // The gap must outlast the silence that ends a run, 51 frames of 30 ms or 1.53 s in the state
  // machine's tests. A shorter gap would join the sentences into one run.
  append(audio, noise(3, 0.003f, 3));
  Span two{audio.size() / per_ms, (audio.size() + second.size()) / per_ms};
  append(audio, second);
  append(audio, silence(3));

  auto runs = detect(audio);
  ASSERT_EQ(runs.size(), 2u);
  expect_brackets(runs[0], one);
  expect_brackets(runs[1], two);
}

TEST(VadModel, SilenceAndLowNoiseHaveNoSpeech) {
  std::vector<float> audio = silence(5);
  append(audio, noise(10, 0.003f, 4));
  append(audio, silence(2));
  append(audio, noise(10, 0.01f, 5));
  std::size_t starts = 0;
  // A session that fails would also give no runs, but detect records that as a failure of its own.
  EXPECT_TRUE(detect(audio, &starts).empty());
  EXPECT_EQ(starts, 0u);
}

TEST(VadModel, RejectsRatesAndBrokenModels) {
  auto rate_error = VadSession::create({.sample_rate = 44100});
  ASSERT_FALSE(rate_error);
  EXPECT_EQ(rate_error.error().message(), "Unsupported sample rate, use 8000 or 16000!");

  // Half a model: ONNX Runtime's own message comes back.
  auto model = embedded_model();
  auto broken = VadSession::create_from_bytes(model.first(model.size() / 2), VadSettings{});
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().message().empty());
  // The first letter is left out so that both "Protobuf" and "protobuf" match.
  EXPECT_NE(broken.error().message().find("rotobuf"), std::string::npos) << broken.error().message();
}

// A stand-in network with the detector's inputs whose state output named `wide` comes back
// twice as wide as the state: the session must refuse to carry it.
std::vector<unsigned char> model_with_wide_state(const std::string& wide) {
  TempDir dir;
  auto path = dir.path() / "wide.onnx";
  // The shell takes the script in single quotes, so the Python inside uses double quotes only, and
  // std::format fills just two pairs of braces, `wide` and the path. Joining a [2, 1, 64] state to
  // itself on axis 2 gives [2, 1, 128]. The outputs hn and cn are declared without a shape, so the
  // model loads and the mismatch shows only when a frame runs. Opset 17 still takes the axes of
  // ReduceMean as an attribute; from 18 on they are an input.
  auto script = std::format(R"(python3 -c '
from onnx import helper, TensorProto as T
import onnx
wide = "{}"
state = lambda n: helper.make_tensor_value_info(n, T.FLOAT, [2, 1, 64])
nodes = [
    helper.make_node("ReduceMean", ["input"], ["mean"], axes=[1], keepdims=1),
    helper.make_node("Sigmoid", ["mean"], ["output"]),
    helper.make_node("Concat", ["h", "h"], ["hn"], axis=2) if wide == "hn" else helper.make_node("Identity", ["h"], ["hn"]),
    helper.make_node("Concat", ["c", "c"], ["cn"], axis=2) if wide == "cn" else helper.make_node("Identity", ["c"], ["cn"]),
]
g = helper.make_graph(nodes, "stand_in",
    [helper.make_tensor_value_info("input", T.FLOAT, [1, None]), helper.make_tensor_value_info("sr", T.INT64, []), state("h"), state("c")],
    [helper.make_tensor_value_info("output", T.FLOAT, [1, 1]), helper.make_tensor_value_info("hn", T.FLOAT, None), helper.make_tensor_value_info("cn", T.FLOAT, None)])
m = helper.make_model(g, opset_imports=[helper.make_opsetid("", 17)])
m.ir_version = 8
onnx.save(m, "{}")
')",
                            wide, path.string());
  // EXPECT rather than ASSERT, because ASSERT can only be used in functions that return void.
  EXPECT_EQ(std::system(script.c_str()), 0) << script;
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(VadModel, StateOfTheWrongShapeFailsTheFrame) {
  for (std::string wide : {"hn", "cn"}) {
    SCOPED_TRACE(wide);
    auto model = model_with_wide_state(wide);
    auto session = VadSession::create_from_bytes(model, VadSettings{});
    ASSERT_TRUE(session) << session.error().describe();
    // One sample short of the 480 that make a 30 ms frame, so the network has not run yet and no
    // error can show.
    EXPECT_FALSE(session->process(std::vector<float>(479, 0.0f)).error);
    // This sample completes the frame and brings the first inference.
    auto got = session->process(std::vector<float>(1, 0.0f));
    ASSERT_TRUE(got.error);
    EXPECT_TRUE(got.transitions.empty());
    EXPECT_EQ(got.error->message(), wide == "hn" ? "Shape mismatch for h_tensor" : "Shape mismatch for c_tensor");
    ASSERT_EQ(got.error->chain().size(), 2u);
    // The second entry of the chain is the cause: 2 x 1 x 128 is 256 elements, where the state
    // holds 128.
    EXPECT_EQ(got.error->chain()[1], "cannot reshape 256 elements of shape (2, 1, 128) into (2, 1, 64)");
    // The session's clock counts the samples taken in, 480 or 30 ms, even though their frame
    // failed.
    EXPECT_EQ(session->session_time(), std::chrono::milliseconds(30));
  }
}

// The size in bytes is pinned, so replacing the model means changing this number as well.
TEST(VadModel, EmbeddedModelIsTheCheckedOne) { EXPECT_EQ(embedded_model().size(), 1807522u); }

}  // namespace
