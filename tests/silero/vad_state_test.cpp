// The detector's state machine, driven by chosen frame probabilities instead of the network.
#include <gtest/gtest.h>

#include <format>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "silero/vad_session.hpp"

using namespace nimbrel;
using namespace nimbrel::silero;

namespace {

constexpr std::size_t frame = 480;  // 30 ms at 16 kHz

// Every sample of frame i holds the value i, so the probability source knows which frame it
// was given and the samples of a run tell where they came from.
std::vector<float> frames(std::size_t first, std::size_t count) {
  std::vector<float> out;
  for (std::size_t i = first; i < first + count; ++i) out.insert(out.end(), frame, static_cast<float>(i));
  return out;
}

std::string describe(const VadTransition& t) {
  if (auto* s = std::get_if<SpeechStart>(&t)) return std::format("start {}", s->start_ms);
  const auto& e = std::get<SpeechEnd>(t);
  return std::format("end {}-{} ({} samples from frame {})", e.start_ms, e.end_ms, e.samples.size(),
                     e.samples.empty() ? -1.0f : e.samples.front());
}

struct Script {
  std::vector<float> probs = {};         // probability of frame i
  std::set<std::size_t> fail_once = {};  // frames whose first inference fails
  std::vector<std::size_t> seen = {};    // frames in the order they were run
  std::set<std::size_t> failed = {};

  VadSession::ProbabilitySource source() {
    return [this](std::span<const float> f) -> Result<float> {
      auto i = static_cast<std::size_t>(f.front());
      seen.push_back(i);
      if (fail_once.contains(i) && !failed.contains(i)) {
        failed.insert(i);
        return fail("inference failed");
      }
      return i < probs.size() ? probs[i] : 0.0f;
    };
  }
};

std::vector<float> repeat(float p, std::size_t n) { return std::vector<float>(n, p); }
template <class T>
std::vector<T> join(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One call of process: the number of new frames (or, when `samples` is set, of samples) and
// what it must return: the transitions as text, or "error".
struct Step {
  std::size_t frames = 0;
  std::vector<std::string> expect;
  std::size_t samples = 0;
};

struct Case {
  std::string name;
  std::vector<float> probs = {};
  std::set<std::size_t> fail_once = {};
  std::vector<Step> steps = {};
  std::vector<std::size_t> inferences = {};  // frames run, in order
  bool speaking_after = false;
  std::size_t current_speech_after = 0;
};

// The speech used by several cases: 20 quiet frames, then a candidate at frame 20 (600 ms, so
// its start is 300 ms) held by in-between frames until it is confirmed on frame 29.
const std::vector<float> speech_opening = join<float>({repeat(0.1f, 20), {0.9f}, repeat(0.6f, 9)});

std::vector<std::size_t> range(std::size_t first, std::size_t count) {
  std::vector<std::size_t> out;
  for (std::size_t i = first; i < first + count; ++i) out.push_back(i);
  return out;
}

std::vector<Case> cases() {
  return {
      {.name = "fewer samples than a frame wait for the next call",
       .probs = {0.9f},
       .steps = {{.expect = {}, .samples = 479}, {.expect = {}, .samples = 1}},
       .inferences = {0}},
      {.name = "a loud frame followed by a silent one closes the candidate",
       .probs = join<float>({{0.9f, 0.1f}, repeat(0.45f, 20)}),
       .steps = {{22, {}}},
       .inferences = range(0, 22)},
      {.name = "in-between frames hold the candidate; the ninth added frame confirms even when silent",
       .probs = join<float>({repeat(0.1f, 20), {0.9f, 0.35f, 0.4f, 0.45f, 0.5f, 0.5f, 0.45f, 0.4f, 0.35f, 0.0f}}),
       .steps = {{29, {}}, {1, {"start 300"}}},
       .inferences = range(0, 30),
       .speaking_after = true,
       .current_speech_after = (900 - 300) * 16},
      {.name = "a candidate in the first 300 ms starts at 0",
       .probs = join<float>({{0.1f, 0.9f}, repeat(0.6f, 9)}),
       .steps = {{11, {"start 0"}}},
       .inferences = range(0, 11),
       .speaking_after = true,
       .current_speech_after = 11 * frame},
      {.name = "a failed inference returns the error and the next call runs the same frame",
       .probs = speech_opening,
       .fail_once = {29},
       .steps = {{30, {"error"}}, {1, {"start 300"}}},
       .inferences = join<std::size_t>({range(0, 30), range(29, 2)}),
       .speaking_after = true,
       .current_speech_after = (930 - 300) * 16},
      {.name = "a run that ended before a failed inference in the same call is still reported",
       .probs = join<float>({speech_opening, repeat(0.0f, 51), {0.9f}, repeat(0.6f, 9)}),
       .fail_once = {81},
       .steps = {{85, {"start 300", "end 300-1300 (16000 samples from frame 10)", "error"}},
                 {5, {}},
                 {1, {"start 2130"}}},
       .inferences = join<std::size_t>({range(0, 82), range(81, 10)}),
       .speaking_after = true,
       .current_speech_after = (91 * 30 - 2130) * 16},
      {.name = "fifty silent frames do not end speech",
       .probs = join<float>({speech_opening, repeat(0.0f, 50)}),
       .steps = {{80, {"start 300"}}},
       .inferences = range(0, 80),
       .speaking_after = true,
       .current_speech_after = (2400 - 300) * 16},
      {.name = "the fifty-first silent frame ends speech with both pads",
       .probs = join<float>({speech_opening, repeat(0.0f, 51)}),
       .steps = {{81, {"start 300", "end 300-1300 (16000 samples from frame 10)"}}},
       .inferences = range(0, 81),
       .current_speech_after = 16000},
      {.name = "an in-between frame restarts the silent run",
       .probs = join<float>({speech_opening, repeat(0.0f, 40), {0.4f}, repeat(0.0f, 51)}),
       .steps = {{122, {"start 300", "end 300-2530 (35680 samples from frame 10)"}}},
       .inferences = range(0, 122),
       .current_speech_after = 35680},
      {.name = "a run after a long silence keeps its lead pad",
       .probs = join<float>({repeat(0.0f, 400), {0.9f}, repeat(0.6f, 9), repeat(0.0f, 51)}),
       .steps = {{200, {}}, {261, {"start 11700", "end 11700-12700 (16000 samples from frame 390)"}}},
       .inferences = range(0, 461),
       .current_speech_after = 16000},
      {.name = "no speech: the current speech is empty",
       .probs = repeat(0.2f, 10),
       .steps = {{10, {}}},
       .inferences = range(0, 10)},
  };
}

TEST(VadStateMachine, EdgeCases) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    Script script{.probs = c.probs, .fail_once = c.fail_once};
    auto session = VadSession::with_probability_source(VadSettings{}, script.source());
    ASSERT_TRUE(session) << session.error().describe();
    std::size_t next = 0;           // next frame to feed
    std::size_t partial = 0;        // samples of frame `next` already fed
    for (const auto& step : c.steps) {
      std::vector<float> block;
      if (step.samples) {
        block.assign(step.samples, static_cast<float>(next));
        partial += step.samples;
        if (partial >= frame) ++next, partial -= frame;
      } else {
        block = frames(next, step.frames);
        next += step.frames;
      }
      auto got = session->process(block);
      std::vector<std::string> texts;
      for (const auto& t : got.transitions) texts.push_back(describe(t));
      if (got.error) {
        texts.push_back("error");
        EXPECT_EQ(got.error->message(), "inference failed");
      }
      EXPECT_EQ(texts, step.expect);
    }
    EXPECT_EQ(script.seen, c.inferences);
    EXPECT_EQ(session->is_speaking(), c.speaking_after);
    EXPECT_EQ(session->get_current_speech().size(), c.current_speech_after);
    EXPECT_EQ(session->current_speech_samples(), c.current_speech_after);
  }
}

TEST(VadStateMachine, CurrentSpeechIsTheRunSoFarThenTheLastRun) {
  Script script{.probs = join<float>({speech_opening, repeat(0.0f, 60)})};
  auto session = VadSession::with_probability_source(VadSettings{}, script.source());
  ASSERT_TRUE(session);
  ASSERT_FALSE(session->process(frames(0, 35)).error);
  auto so_far = session->get_current_speech();
  ASSERT_EQ(so_far.size(), (35 * 30 - 300) * 16u);
  EXPECT_EQ(so_far.front(), 10.0f);
  EXPECT_EQ(so_far.back(), 34.0f);
  EXPECT_EQ(session->get_speech(600, 630), std::vector<float>(480, 20.0f));

  auto ended = session->process(frames(35, 60));
  ASSERT_FALSE(ended.error);
  ASSERT_EQ(ended.transitions.size(), 1u);
  const auto& end = std::get<SpeechEnd>(ended.transitions.front());
  EXPECT_EQ(session->get_current_speech(), end.samples);
  EXPECT_FALSE(session->is_speaking());
}

TEST(VadStateMachine, UnsupportedRate) {
  for (unsigned rate : {0u, 22050u, 44100u, 48000u}) {
    auto s = VadSession::with_probability_source({.sample_rate = rate}, [](auto) -> Result<float> { return 0.0f; });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Unsupported sample rate, use 8000 or 16000!");
  }
  for (unsigned rate : {8000u, 16000u}) {
    EXPECT_TRUE(VadSession::with_probability_source({.sample_rate = rate}, [](auto) -> Result<float> { return 0.0f; }));
  }
}

TEST(VadStateMachine, EightKilohertzUsesFramesOf240Samples) {
  std::vector<std::size_t> sizes;
  std::vector<float> probs = join<float>({repeat(0.1f, 20), {0.9f}, repeat(0.6f, 9), repeat(0.0f, 51)});
  std::size_t i = 0;
  auto session = VadSession::with_probability_source({.sample_rate = 8000}, [&](std::span<const float> f) -> Result<float> {
    sizes.push_back(f.size());
    return probs[i++];
  });
  ASSERT_TRUE(session);
  auto got = session->process(std::vector<float>(81 * 240, 0.0f));
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.transitions.size(), 2u);
  EXPECT_EQ(describe(got.transitions.at(0)), "start 300");
  const auto& end = std::get<SpeechEnd>(got.transitions.at(1));
  EXPECT_EQ(end.end_ms, 1300u);
  EXPECT_EQ(end.samples.size(), 1000u * 8);
  EXPECT_EQ(sizes, std::vector<std::size_t>(81, 240));
  EXPECT_EQ(session->session_time(), std::chrono::milliseconds(81 * 30));
}

// A day of silence must not grow the session: an hour in 10 ms blocks keeps less than a second.
TEST(VadStateMachine, HourOfSilenceKeepsMemoryFlat) {
  auto session = VadSession::with_probability_source(VadSettings{}, [](auto) -> Result<float> { return 0.01f; });
  ASSERT_TRUE(session);
  const std::vector<float> block(160, 0.0f);
  std::size_t most = 0;
  for (int i = 0; i < 360'000; ++i) {
    ASSERT_FALSE(session->process(block).error);
    most = std::max(most, session->retained_samples());
  }
  EXPECT_LT(most, 16'000u);
  EXPECT_EQ(session->session_time(), std::chrono::hours(1));
}

// Once the silence has trimmed the audio, a run still gets its whole lead pad, and a run
// that is cut short by the long silence ends where the silence began.
TEST(VadStateMachine, TrimmedSessionStillServesLeadPad) {
  std::vector<float> probs = join<float>({repeat(0.0f, 1000), {0.9f}, repeat(0.6f, 20), repeat(0.0f, 60)});
  Script script{.probs = probs};
  auto session = VadSession::with_probability_source(VadSettings{}, script.source());
  ASSERT_TRUE(session);
  std::vector<std::string> texts;
  for (std::size_t f = 0; f < probs.size(); ++f) {
    auto got = session->process(frames(f, 1));
    ASSERT_FALSE(got.error);
    for (const auto& t : got.transitions) texts.push_back(describe(t));
  }
  // Candidate at frame 1000 = 30 s; speech ends at frame 1021 = 30.63 s.
  EXPECT_EQ(texts, (std::vector<std::string>{"start 29700", "end 29700-31030 (21280 samples from frame 990)"}));
}

// A cut hands over the run so far and the run goes on from the sample after it: speech that
// follows, even between the thresholds, ends as a run starting there; a run whose silence had
// begun more than the tail pad before the cut ends without a transition.
TEST(VadSessionCut, TheRunGoesOnFromTheSampleAfterTheCut) {
  Script script{.probs = join<float>({speech_opening, repeat(0.6f, 11), repeat(0.4f, 11), repeat(0.0f, 51)})};
  auto session = VadSession::with_probability_source(VadSettings{}, script.source());
  ASSERT_TRUE(session);
  ASSERT_FALSE(session->process(frames(0, 41)).error);
  ASSERT_FALSE(session->process(std::vector<float>(100, 41.0f)).error);  // part of frame 41
  auto piece = session->cut_speech();
  EXPECT_EQ(piece.start_ms, 300u);
  EXPECT_EQ(piece.end_ms, 1236u);  // 19,780 samples given
  ASSERT_EQ(piece.samples.size(), (1236u - 300) * 16);
  EXPECT_EQ(piece.samples.front(), 10.0f);
  EXPECT_TRUE(session->is_speaking());
  EXPECT_EQ(session->current_speech_samples(), 4u);

  std::vector<float> rest(frame - 100, 41.0f);
  auto more = frames(42, 73);
  rest.insert(rest.end(), more.begin(), more.end());
  auto got = session->process(rest);
  ASSERT_FALSE(got.error);
  ASSERT_EQ(got.transitions.size(), 1u);
  // The silence began at frame 52 (1,560 ms); the tail pad makes 1,960 ms.
  EXPECT_EQ(describe(got.transitions[0]), "end 1236-1960 (11584 samples from frame 41)");
  EXPECT_FALSE(session->is_speaking());
}

TEST(VadSessionCut, ARunEndingBeforeItsCutEndsWithoutATransition) {
  Script script{.probs = join<float>({speech_opening, repeat(0.0f, 51), repeat(0.0f, 20), {0.9f}, repeat(0.6f, 9)})};
  auto session = VadSession::with_probability_source(VadSettings{}, script.source());
  ASSERT_TRUE(session);
  ASSERT_FALSE(session->process(frames(0, 64)).error);  // 34 silent frames: 1.02 s into the silence
  auto piece = session->cut_speech();
  EXPECT_EQ(piece.start_ms, 300u);
  EXPECT_EQ(piece.end_ms, 1920u);
  auto ended = session->process(frames(64, 17));
  ASSERT_FALSE(ended.error);
  EXPECT_TRUE(ended.transitions.empty());  // ended at 900 + 400 ms, before the cut
  EXPECT_FALSE(session->is_speaking());
  auto next = session->process(frames(81, 30));
  ASSERT_FALSE(next.error);
  std::vector<std::string> texts;
  for (const auto& t : next.transitions) texts.push_back(describe(t));
  EXPECT_EQ(texts, std::vector<std::string>{"start 2730"});
}

}  // namespace
