// SincResampler against the specified computation (the window and the sinc worked out anew
// for every tap, as below), for every rate step the chains take: output lengths, samples to
// within 1e-6, and a tone's frequency.
#include "recording/sinc_resampler.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include <gtest/gtest.h>

#include "tests/recording/signals.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;

namespace {

// The converter exactly as specified, for comparison.
class Reference {
 public:
  Reference(std::uint32_t in, std::uint32_t out)
      : step(double(in) / out),
        cutoff(double(std::min(in, out)) / in * 0.45),
        half_width(std::size_t(std::ceil(8.0 / (2.0 * cutoff)))),
        position(double(half_width)),
        passthrough(in == out),
        history(half_width, 0.0f) {}

  std::vector<float> push(std::span<const float> input) {
    if (passthrough) return {input.begin(), input.end()};
    if (input.empty()) return {};
    history.insert(history.end(), input.begin(), input.end());
    std::vector<float> out;
    while (std::size_t(std::floor(position)) + half_width < history.size()) {
      auto k = std::int64_t(std::floor(position));
      double sum = 0, total = 0;
      for (std::int64_t j = k - std::int64_t(half_width); j <= k + std::int64_t(half_width); ++j) {
        if (j < 0 || j >= std::int64_t(history.size())) continue;
        double x = position - double(j);
        double r = x / double(half_width);
        double w = 0;
        if (std::abs(r) <= 1) {
          double window = 0.42 + 0.5 * std::cos(std::numbers::pi * r) + 0.08 * std::cos(2 * std::numbers::pi * r);
          double a = 2 * cutoff * x;
          double sinc = std::abs(a) < 1e-9 ? 1.0 : std::sin(std::numbers::pi * a) / (std::numbers::pi * a);
          w = window * sinc;
        }
        sum += history[std::size_t(j)] * w;
        total += w;
      }
      out.push_back(std::abs(total) > 1e-12 ? float(sum / total) : 0.0f);
      position += step;
    }
    auto whole = std::size_t(std::floor(position));
    if (whole > half_width) {
      history.erase(history.begin(), history.begin() + std::ptrdiff_t(whole - half_width));
      position -= double(whole - half_width);
    }
    return out;
  }

  double step, cutoff;
  std::size_t half_width;
  double position;
  bool passthrough;
  std::vector<float> history;
};

struct Step {
  std::uint32_t in, out;
  double step, cutoff;
  std::size_t half_width;
  std::size_t table_phases;  // 0: weights per tap
  double seconds = 8;
  std::size_t max_block = 2048;
};

class ResamplerSteps : public ::testing::TestWithParam<Step> {};

TEST_P(ResamplerSteps, MatchesTheSpecifiedComputation) {
  const Step& c = GetParam();
  SincResampler fast(c.in, c.out);
  Reference ref(c.in, c.out);
  EXPECT_NEAR(fast.step(), c.step, 1e-4);
  EXPECT_NEAR(fast.cutoff(), c.cutoff, 1e-12);
  EXPECT_EQ(fast.half_width(), c.half_width);
  EXPECT_EQ(fast.table_phases(), c.table_phases);

  // A loud tone with noise, in blocks of varying length as devices deliver.
  auto input = test::tone(1000, c.in, c.seconds, 0.7);
  auto noise = test::white_noise(input.size(), 0.2, c.in);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] += noise[i];
  std::mt19937 rng(c.in ^ c.out);
  std::uniform_int_distribution<std::size_t> block(1, c.max_block);
  std::vector<float> all;
  double worst = 0;
  for (std::size_t at = 0; at < input.size();) {
    std::size_t n = std::min(block(rng), input.size() - at);
    std::span<const float> part(&input[at], n);
    auto got = fast.push(part);
    auto want = ref.push(part);
    ASSERT_EQ(got.size(), want.size()) << "block at " << at;
    for (std::size_t i = 0; i < got.size(); ++i) worst = std::max(worst, double(std::abs(got[i] - want[i])));
    all.insert(all.end(), got.begin(), got.end());
    at += n;
  }
  EXPECT_LT(worst, 1e-6);

  // The total follows the rate ratio, less the samples still waiting for look-ahead.
  double expected = double(input.size() - c.half_width) / c.step;
  EXPECT_NEAR(double(all.size()), expected, 1.5);
  // The tone keeps its frequency (the noise is filtered out by measuring a clean tone).
  SincResampler clean(c.in, c.out);
  auto out_tone = clean.push(test::tone(1000, c.in, 2, 0.5));
  EXPECT_NEAR(test::zero_crossing_hz(out_tone, c.out), 1000.0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ResamplerSteps,
    ::testing::Values(Step{44100, 48000, 0.91875, 0.45, 9, 160},     // a 44.1 kHz microphone up to RNNoise
                      Step{16000, 48000, 1.0 / 3, 0.45, 9, 3},       // a 16 kHz microphone up to RNNoise
                      Step{48000, 16000, 3.0, 0.15, 27, 1},          // RNNoise's output and system audio down
                      Step{96000, 48000, 2.0, 0.225, 18, 1},         // a 96 kHz microphone
                      Step{22050, 48000, 0.459375, 0.45, 9, 320},    // espeak's rate
                      Step{44099, 48000, 44099.0 / 48000, 0.45, 9, 0},  // an odd rate: weights per tap
                      // Long buffers let the read position gather the most rounding.
                      Step{44100, 48000, 0.91875, 0.45, 9, 160, 40, 88200}),
    [](const auto& info) {
      return std::to_string(info.param.in) + "_to_" + std::to_string(info.param.out) +
             (info.param.max_block > 2048 ? "_long_buffers" : "");
    });

TEST(SincResampler, EqualRatesPassThrough) {
  SincResampler r(48000, 48000);
  EXPECT_TRUE(r.passthrough());
  std::vector<float> in{0.1f, -0.2f, 0.3f};
  EXPECT_EQ(r.push(in), in);
  EXPECT_TRUE(r.push({}).empty());
}

TEST(SincResampler, FirstOutputWaitsForItsLookAhead) {
  SincResampler r(48000, 16000);
  std::vector<float> first(27, 0.25f);
  EXPECT_TRUE(r.push(first).empty());
  EXPECT_TRUE(r.push({}).empty());
  std::vector<float> more(3, 0.25f);
  auto out = r.push(more);
  ASSERT_EQ(out.size(), 1u);
  // Centred on the first input sample: half of the kernel still covers the leading zeros.
  EXPECT_GT(out[0], 0.05f);
  EXPECT_LT(out[0], 0.25f);
}

TEST(SincResampler, ConstantInputSettlesOnceTheKernelLeavesTheLeadingZeros) {
  for (auto [in, out] : {std::pair{48000u, 16000u}, {16000u, 48000u}, {44100u, 48000u}}) {
    SincResampler r(in, out);
    auto got = r.push(std::vector<float>(in / 10, 0.5f));
    auto settled = static_cast<std::size_t>(std::ceil(double(r.half_width()) / r.step()));
    ASSERT_GT(got.size(), settled + 10);
    EXPECT_LT(got[0], 0.49f) << in << " to " << out;
    for (std::size_t i = settled; i < got.size(); ++i) ASSERT_NEAR(got[i], 0.5f, 1e-6) << in << " to " << out << " at " << i;
  }
}

}  // namespace
