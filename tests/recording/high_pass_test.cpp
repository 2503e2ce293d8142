// The 80 Hz high-pass: measured gains of steady tones at the device rates the chain meets.
#include "recording/high_pass.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/recording/signals.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;

namespace {

struct Case {
  std::uint32_t rate;
  double hz;
  double gain_min, gain_max;
};

TEST(HighPassFilter, AttenuatesHumAndKeepsSpeech) {
  // A second-order Butterworth at 80 Hz: 1/sqrt(1 + (80/f)^4), i.e. 0.36 at 50 Hz.
  const Case cases[] = {
      {48000, 20, 0.05, 0.08},    {48000, 50, 0.33, 0.39},    {48000, 80, 0.68, 0.73},
      {48000, 1000, 0.99, 1.01},  {48000, 4000, 0.99, 1.01},  {44100, 50, 0.33, 0.39},
      {44100, 1000, 0.99, 1.01},  {16000, 50, 0.33, 0.39},    {16000, 1000, 0.99, 1.01},
  };
  for (const Case& c : cases) {
    auto f = HighPassFilter::at_80_hz(c.rate);
    auto signal = test::tone(c.hz, c.rate, 2.0, 0.5);
    f.process(signal);
    // Measure the second second, after the filter has settled.
    std::span<const float> settled(signal.data() + c.rate, c.rate);
    double gain = test::rms(settled) / (0.5 / std::sqrt(2.0));
    EXPECT_GT(gain, c.gain_min) << c.hz << " Hz at " << c.rate;
    EXPECT_LT(gain, c.gain_max) << c.hz << " Hz at " << c.rate;
  }
}

TEST(HighPassFilter, StateCarriesAcrossBuffers) {
  auto whole = test::tone(50, 48000, 0.1, 0.5);
  auto split = whole;
  auto a = HighPassFilter::at_80_hz(48000);
  auto b = a;
  a.process(whole);
  for (std::size_t at = 0; at < split.size(); at += 480) b.process(std::span<float>(split).subspan(at, 480));
  EXPECT_EQ(whole, split);
}

}  // namespace
