// The system-audio chain: block lengths from 48 kHz stereo buffers, and broken float samples
// that must neither reach the mixer nor poison the chain.
#include "recording/system_audio_chain.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "tests/recording/signals.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;

namespace {

// `frames` stereo frames of a 440 Hz tone, both channels alike.
std::vector<float> stereo(std::size_t frames, std::size_t offset = 0) {
  auto mono = test::tone(440, 48000, double(offset + frames) / 48000.0, 0.2);
  std::vector<float> out(2 * frames);
  for (std::size_t i = 0; i < frames; ++i) out[2 * i] = out[2 * i + 1] = mono[offset + i];
  return out;
}

TEST(SystemAudioChain, TenMillisecondBuffersGiveAThirdOfTheirFrames) {
  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  auto chain = *SystemAudioChain::create(tx);
  std::vector<std::size_t> lengths;
  for (int i = 0; i < 5; ++i) lengths.push_back(chain->condition(stereo(480, 480 * i)).size());
  // The first waits for the resampler's look-ahead of 27 input samples.
  EXPECT_EQ(lengths, (std::vector<std::size_t>{151, 160, 160, 160, 160}));
}

TEST(SystemAudioChain, BrokenSamplesBecomeSilenceAndTheChainGoesOn) {
  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  auto chain = *SystemAudioChain::create(tx);
  for (int i = 0; i < 50; ++i) chain->on_f32(stereo(960, 960 * i));
  auto broken = stereo(960, 960 * 50);
  broken[10] = std::numeric_limits<float>::quiet_NaN();
  broken[11] = std::numeric_limits<float>::infinity();
  broken[500] = -std::numeric_limits<float>::infinity();
  chain->on_f32(broken);
  for (int i = 51; i < 60; ++i) chain->on_f32(stereo(960, 960 * i));

  std::vector<float> last;
  int frames = 0;
  while (auto f = rx.try_recv()) {
    ++frames;
    for (float s : f->samples) ASSERT_TRUE(std::isfinite(s));
    last = std::move(f->samples);
  }
  EXPECT_EQ(frames, 60);
  EXPECT_EQ(last.size(), 320u);
  EXPECT_GT(test::rms(last), 0.05);  // still the tone, normalised
}

}  // namespace
