// NoiseSuppressor: white noise comes out much quieter, a spoken sentence keeps its energy, and
// samples short of a frame wait for the next buffer.
#include "recording/noise_suppressor.hpp"

#include <gtest/gtest.h>

#include "tests/recording/signals.hpp"
#include "tests/support/speech.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;

namespace {

// Runs a signal through in 10 ms buffers and returns everything that came out.
std::vector<float> run(NoiseSuppressor& ns, const std::vector<float>& input, std::size_t buffer) {
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += buffer) {
    auto got = ns.push(std::span<const float>(input).subspan(at, std::min(buffer, input.size() - at)));
    out.insert(out.end(), got.begin(), got.end());
  }
  return out;
}

TEST(NoiseSuppressor, LowersWhiteNoise) {
  auto ns = NoiseSuppressor::create(48000, 16000).value();
  auto noise = test::white_noise(48000 * 6, 0.05);
  auto out = run(ns, noise, 480);
  ASSERT_NEAR(double(out.size()), noise.size() / 3.0, 200);
  // After a second of adaptation, the noise is at least 15 dB down.
  double before = test::rms(std::span<const float>(noise).subspan(48000));
  double after = test::rms(std::span<const float>(out).subspan(16000));
  EXPECT_LT(after, before * 0.18) << "noise " << before << " -> " << after;
}

TEST(NoiseSuppressor, KeepsTheEnergyOfSpeech) {
  auto speech = test::espeak("The quarterly report is due on Friday, so please send me your figures before noon.");
  ASSERT_GT(speech.samples.size(), speech.rate);
  // espeak's own rate (22,050 Hz) goes up through the table of 320 positions.
  auto ns = NoiseSuppressor::create(speech.rate, 16000).value();
  EXPECT_EQ(ns.up().table_phases(), 320u);
  auto denoised = run(ns, speech.samples, speech.rate / 100);
  SincResampler plain(speech.rate, 16000);
  auto reference = plain.push(speech.samples);
  double ratio = test::rms(denoised) / test::rms(reference);
  EXPECT_GT(ratio, 0.7) << "speech lost " << 20 * std::log10(ratio) << " dB";
  EXPECT_LT(ratio, 1.2);
}

TEST(NoiseSuppressor, SamplesShortOfAFrameWait) {
  auto ns = NoiseSuppressor::create(48000, 16000).value();
  EXPECT_TRUE(ns.up().passthrough());
  EXPECT_TRUE(ns.push(std::vector<float>(479, 0.01f)).empty());
  EXPECT_EQ(ns.pending(), 479u);
  EXPECT_FALSE(ns.push(std::vector<float>(1, 0.01f)).empty());
  EXPECT_EQ(ns.pending(), 0u);
  EXPECT_TRUE(ns.push({}).empty());

  // A 16 kHz device goes up to 48 kHz first: 160 samples make at most 480 - 9 there.
  auto slow = NoiseSuppressor::create(16000, 16000).value();
  EXPECT_FALSE(slow.up().passthrough());
  EXPECT_EQ(slow.up().step(), 1.0 / 3);
  EXPECT_TRUE(slow.push(std::vector<float>(160, 0.01f)).empty());
  EXPECT_GT(slow.pending(), 0u);
}

}  // namespace
