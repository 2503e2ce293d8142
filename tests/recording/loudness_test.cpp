// LoudnessNormalizer: converges towards -23 LUFS from quiet and loud input, never exceeds the
// ceiling by more than one unit in the last place, and the limiter's delay and edges.
#include "recording/loudness.hpp"

#include <cmath>

#include <ebur128.h>
#include <gtest/gtest.h>

#include "tests/recording/signals.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;

namespace {

constexpr std::uint32_t rate = 16000;

// Integrated loudness of a stretch, measured by a meter of its own.
double lufs(std::span<const float> samples) {
  ebur128_state* meter = ebur128_init(1, rate, EBUR128_MODE_I);
  ebur128_add_frames_float(meter, samples.data(), samples.size());
  double l = 0;
  ebur128_loudness_global(meter, &l);
  ebur128_destroy(&meter);
  return l;
}

// Voice-like material: a harmonic tone with a gliding pitch and a syllable-rate envelope
// that never dips below the gate (pauses are tested on their own).
std::vector<float> talk(double amplitude, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  double phase = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    double t = double(i) / rate;
    phase += 2 * std::numbers::pi * (160 + 20 * std::sin(2 * std::numbers::pi * 0.5 * t)) / rate;
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(h * phase) / h;
    double envelope = 0.7 + 0.3 * std::sin(2 * std::numbers::pi * 4 * t);
    out[i] = static_cast<float>(amplitude * envelope * v / 1.8);
  }
  return out;
}

std::vector<float> normalize_in_buffers(LoudnessNormalizer& n, const std::vector<float>& in) {
  std::vector<float> out;
  for (std::size_t at = 0; at < in.size(); at += 320) {
    auto got = n.normalize(std::span<const float>(in).subspan(at, std::min<std::size_t>(320, in.size() - at)));
    EXPECT_EQ(got.size(), std::min<std::size_t>(320, in.size() - at));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(LoudnessNormalizer, ConvergesTowardsTheTarget) {
  struct Case {
    const char* name;
    double amplitude;
  } cases[] = {{"quiet", 0.05}, {"loud", 0.7}};
  for (const auto& c : cases) {
    auto n = LoudnessNormalizer::with_gate_rms(1, rate, LoudnessNormalizer::mic_gate_rms).value();
    auto in = talk(c.amplitude, 60);
    double before = lufs(in);
    auto out = normalize_in_buffers(n, in);
    double after = lufs(std::span<const float>(out).subspan(out.size() - 20 * rate));
    EXPECT_NEAR(after, -23.0, 1.0) << c.name << " input at " << before << " LUFS";
    EXPECT_GT(std::abs(before + 23.0), 8.0) << c.name << " input should start far from the target";
  }
}

TEST(LoudnessNormalizer, NeverExceedsTheCeilingByMoreThanOneUlp) {
  const float limit = std::nextafter(LoudnessNormalizer::ceiling, 2.0f);
  // Quiet talk (gain near +17 dB, gated in its troughs) interrupted by full-scale clicks and bursts.
  auto n = LoudnessNormalizer::with_gate_rms(1, rate, LoudnessNormalizer::mic_gate_rms).value();
  auto in = talk(0.015, 30);
  auto noise = test::white_noise(in.size(), 0.3, 5);
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (i % 7919 == 0) in[i] = (i / 7919) % 2 ? 1.0f : -1.0f;
    if (std::fmod(double(i) / rate, 10.0) > 9.5) in[i] += noise[i];
  }
  auto out = normalize_in_buffers(n, in);
  float peak = 0;
  for (float s : out) peak = std::max(peak, std::abs(s));
  EXPECT_LE(peak, limit);
  EXPECT_GT(peak, 0.85f);
}

TEST(TruePeakLimiter, DelaysAndClipsToTheCeiling) {
  struct Case {
    float in, out;
  } cases[] = {{0.5f, 0.5f}, {1.2f, 0.8912509f}, {-1.2f, -0.8912509f},
               {3.0f, std::nextafter(0.8912509f, 1.0f)}, {0.8912509f, 0.8912509f}};
  for (const auto& c : cases) {
    TruePeakLimiter l(rate, LoudnessNormalizer::ceiling);
    ASSERT_EQ(l.len(), 160u);
    EXPECT_EQ(l.process(c.in), 0.0f);
    for (int i = 1; i < 159; ++i) ASSERT_EQ(l.process(0.0f), 0.0f) << i;
    EXPECT_EQ(l.process(0.0f), c.out) << c.in << " leaves the limiter 159 samples later";
  }
  EXPECT_EQ(TruePeakLimiter(50, 1.0f).len(), 1u);
}

TEST(LoudnessNormalizer, GatesPausesAndHandlesEmptyInput) {
  auto n = LoudnessNormalizer::with_gate_rms(1, rate, LoudnessNormalizer::mic_gate_rms).value();
  EXPECT_TRUE(n.normalize({}).empty());
  EXPECT_EQ(n.gain(), 1.0f);
  // Ten seconds of quiet talk lift the gain well above unity.
  normalize_in_buffers(n, talk(0.05, 10));
  EXPECT_GT(n.target_gain(), 2.0f);
  EXPECT_LE(n.target_gain(), LoudnessNormalizer::max_gain);
  // A pause (block RMS below the gate) aims for unity again, falling by 0.2 % of the gap per sample.
  float before = n.gain();
  n.normalize(std::vector<float>(4096, 0.001f));
  EXPECT_EQ(n.block_gain(), 1.0f);
  EXPECT_LT(n.gain(), before);
  EXPECT_GT(n.gain(), 1.0f);
}

}  // namespace
