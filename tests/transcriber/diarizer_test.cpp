// The speaker-turn splitter on a generated network that hands back the frame scores written into
// its input (frames of 160 samples, so 80 frames are the 0.8 s of a short turn): the classes
// as sets of speakers, the majority smoothing, turns across pauses and overlaps, short turns
// absorbed and neighbours merged; and the failures.
#include "transcriber/diarizer.hpp"

#include <cmath>

#include <gtest/gtest.h>

using namespace nimbrel;
using namespace nimbrel::transcriber;

namespace {

constexpr std::size_t frame = 160;
const std::filesystem::path models = NIMBREL_TEST_MODELS "/segmentation";

// Class numbers: nobody, A, B, C, A+B, A+C, B+C.
enum Class { none, A, B, C, AB, AC, BC };

// A frame whose class probabilities are the given ones (the rest spread over the others).
FrameScores probable(std::vector<std::pair<int, float>> probabilities) {
  FrameScores s;
  s.fill(std::log(1e-6f));
  for (auto [c, p] : probabilities) s[c] = std::log(p);
  return s;
}
FrameScores certain(int c) { return probable({{c, 1.0f}}); }

struct FrameRun {
  FrameScores scores;
  std::size_t frames;
};
FrameRun run(int c, std::size_t frames) { return {certain(c), frames}; }

std::vector<FrameScores> frames_of(const std::vector<FrameRun>& runs) {
  std::vector<FrameScores> out;
  for (const FrameRun& r : runs) out.insert(out.end(), r.frames, r.scores);
  return out;
}

// The generated network's input: each frame's 160 samples begin with its scores.
std::vector<float> samples_of(const std::vector<FrameScores>& frames) {
  std::vector<float> samples(frames.size() * frame, 0.0f);
  for (std::size_t f = 0; f < frames.size(); ++f) std::ranges::copy(frames[f], samples.begin() + f * frame);
  return samples;
}

SpeakerTurn turn(std::uint64_t first_frame, std::uint64_t end_frame, std::uint8_t speaker) {
  return {first_frame * frame, end_frame * frame, speaker};
}

TEST(Diarizer, DecodesTheNetworksFrames) {
  struct Case {
    const char* name;
    std::vector<FrameRun> runs;
    std::vector<SpeakerTurn> turns;
  };
  const std::vector<Case> cases = {
      {"one speaker throughout", {run(A, 200)}, {turn(0, 200, 0)}},
      {"nobody speaks", {run(none, 100)}, {}},
      {"speaker C alone", {run(none, 20), run(C, 100)}, {turn(20, 120, 2)}},
      {"two frames of B inside A are smoothed away", {run(A, 100), run(B, 2), run(A, 100)}, {turn(0, 202, 0)}},
      {"a single active frame disappears", {run(none, 50), run(A, 1), run(none, 50)}, {}},
      {"at the first frame 3 active frames of its 4 suffice", {run(none, 1), run(A, 3), run(none, 60)},
       {turn(0, 2, 0)}},
      {"a pause continues the turn; another speaker ends it where the first was last heard",
       {run(A, 100), run(none, 20), run(A, 100), run(none, 30), run(B, 100)},
       {turn(0, 220, 0), turn(250, 350, 1)}},
      {"overlap keeps the open turn until its speaker stops", {run(B, 100), run(AB, 50), run(A, 100)},
       {turn(0, 150, 1), turn(150, 250, 0)}},
      {"overlap with no open turn opens the lowest speaker", {run(AB, 100)}, {turn(0, 100, 0)}},
      {"A and C keep C's turn", {run(C, 100), run(AC, 100)}, {turn(0, 200, 2)}},
      {"B and C after a pause open B", {run(none, 10), run(BC, 100)}, {turn(10, 110, 1)}},
      {"a 0.5 s interjection extends the turn before it, and the turns of A merge",
       {run(A, 100), run(B, 50), run(A, 100)}, {turn(0, 250, 0)}},
      {"short turns before the first long one make it start earlier",
       {run(B, 40), run(A, 100), run(C, 100)}, {turn(0, 140, 0), turn(140, 240, 2)}},
      {"only short turns give one turn over them all, the first one's speaker",
       {run(B, 30), run(none, 10), run(A, 30)}, {turn(0, 70, 1)}},
      {"a speaker is active above one half: A at 0.6 (0.3 alone, 0.3 with B)",
       {{probable({{A, 0.3f}, {AB, 0.3f}, {none, 0.4f}}), 100}}, {turn(0, 100, 0)}},
      {"a speaker at 0.49 is not", {{probable({{A, 0.29f}, {AC, 0.2f}, {none, 0.51f}}), 100}}, {}},
  };
  auto diarizer = Diarizer::from_file(models / "segmentation.onnx");
  ASSERT_TRUE(diarizer) << diarizer.error().describe();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto turns = (*diarizer)->split(samples_of(frames_of(c.runs)));
    ASSERT_TRUE(turns) << turns.error().describe();
    EXPECT_EQ(*turns, c.turns);
  }
}

TEST(Diarizer, SamplesPerFrameRoundDown) {
  auto frames = frames_of({run(A, 100)});
  // The 37 samples after the last whole frame belong to no turn.
  EXPECT_EQ(decode_turns(frames, 100 * frame + 37), (std::vector<SpeakerTurn>{turn(0, 100, 0)}));
  // Fewer samples than frames: every turn is empty and removed.
  EXPECT_TRUE(decode_turns(frames, 50).empty());
  EXPECT_TRUE(decode_turns({}, 1000).empty());
}

TEST(Diarizer, Failures) {
  auto no_logits = Diarizer::from_file(models / "segmentation_no_logits.onnx");
  ASSERT_TRUE(no_logits);
  EXPECT_TRUE((*no_logits)->split({})->empty());  // an empty block runs nothing
  EXPECT_EQ((*no_logits)->split(samples_of(frames_of({run(A, 10)}))).error().message(),
            "segmentation model returned no `logits` output");

  // The generated network wants whole frames: ONNX Runtime's refusal is the error.
  auto diarizer = Diarizer::from_file(models / "segmentation.onnx");
  ASSERT_TRUE(diarizer);
  EXPECT_FALSE((*diarizer)->split(std::vector<float>(frame + 1, 0.0f)));

  EXPECT_EQ(Diarizer::create().error().message(), "this build has no speaker-segmentation model");
}

}  // namespace
