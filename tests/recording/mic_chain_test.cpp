// The microphone chain: sample conversion and downmix, a broken float sample that must not
// silence the chain, and blocks that leave it (rate, ceiling, stamps, a full channel).
#include "recording/mic_chain.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>

#include "recording/samples.hpp"
#include "tests/recording/signals.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;

namespace {

TEST(Samples, ConversionEdges) {
  EXPECT_EQ(convert_i16(std::vector<std::int16_t>{-32768, 0, 32767}),
            (std::vector<float>{-1.0000305f, 0.0f, 1.0f}));
  EXPECT_EQ(convert_u16(std::vector<std::uint16_t>{0, 32768, 65535}), (std::vector<float>{-1.0f, 0.0f, 0.9999695f}));
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(convert_f32(std::vector<float>{0.25f, std::nanf(""), inf, -inf, -0.5f}),
            (std::vector<float>{0.25f, 0.0f, 0.0f, 0.0f, -0.5f}));
}

TEST(Samples, DownmixAveragesWholeFrames) {
  EXPECT_EQ(downmix_to_mono(std::vector<float>{0.2f, 0.4f, -1.0f, 0.0f, 0.7f}, 2), (std::vector<float>{0.3f, -0.5f}));
  EXPECT_EQ(downmix_to_mono(std::vector<float>{0.25f, 0.5f, 0.75f}, 3), (std::vector<float>{0.5f}));
  EXPECT_TRUE(downmix_to_mono(std::vector<float>{0.3f}, 2).empty());
  EXPECT_EQ(downmix_to_mono(std::vector<float>{0.1f, 0.2f}, 1), (std::vector<float>{0.1f, 0.2f}));
}

// 20 ms buffers of a 48 kHz stereo voice-like tone with a little noise.
std::vector<std::vector<float>> stereo_buffers(double seconds) {
  auto left = test::tone(220, 48000, seconds, 0.1);
  auto noise = test::white_noise(left.size(), 0.01);
  std::vector<std::vector<float>> buffers;
  for (std::size_t at = 0; at + 960 <= left.size(); at += 960) {
    std::vector<float> b(1920);
    for (std::size_t i = 0; i < 960; ++i) b[2 * i] = b[2 * i + 1] = left[at + i] + noise[at + i];
    buffers.push_back(std::move(b));
  }
  return buffers;
}

std::vector<float> drain(Receiver<AudioFrame>& rx) {
  std::vector<float> all;
  while (auto f = rx.try_recv()) all.insert(all.end(), f->samples.begin(), f->samples.end());
  return all;
}

TEST(MicChain, NonFiniteSamplesDoNotSilenceTheChain) {
  // The same input, once with broken samples and once with zeros in their place: the broken
  // samples must not reach the filter state, so both chains produce the same audio.
  auto buffers = stereo_buffers(3);
  auto [tx_a, rx_a] = make_channel<AudioFrame>(1024);
  auto [tx_b, rx_b] = make_channel<AudioFrame>(1024);
  auto broken = MicChain::create(48000, 2, tx_a).value();
  auto clean = MicChain::create(48000, 2, tx_b).value();
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    auto bad = buffers[i];
    auto good = buffers[i];
    if (i == 20) {
      bad[100] = std::nanf("");
      bad[101] = std::numeric_limits<float>::infinity();
      bad[700] = -std::numeric_limits<float>::infinity();
      good[100] = good[101] = good[700] = 0.0f;
    }
    broken->on_f32(bad);
    clean->on_f32(good);
  }
  auto a = drain(rx_a);
  auto b = drain(rx_b);
  ASSERT_EQ(a, b);
  ASSERT_GT(a.size(), 16000u * 2);
  for (float s : a) ASSERT_TRUE(std::isfinite(s));
  EXPECT_GT(test::rms(std::span<const float>(a).last(16000)), 0.01) << "the chain went silent";
}

TEST(MicChain, SendsConditionedBlocksStampedWithTheirFirstSample) {
  auto [tx, rx] = make_channel<AudioFrame>(256);
  auto chain = MicChain::create(48000, 2, tx).value();
  chain->on_f32({});
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty) << "an empty buffer sends nothing";

  auto before = stamp_now();
  for (const auto& b : stereo_buffers(2)) {
    // 16-bit signed, as a device in that format delivers it.
    std::vector<std::int16_t> pcm(b.size());
    for (std::size_t i = 0; i < b.size(); ++i) pcm[i] = static_cast<std::int16_t>(std::lround(b[i] * 32767));
    chain->on_i16(pcm);
  }
  auto after = stamp_now();
  std::size_t total = 0;
  Stamp last{};
  const float limit = std::nextafter(LoudnessNormalizer::ceiling, 2.0f);
  while (auto f = rx.try_recv()) {
    ASSERT_FALSE(f->samples.empty());
    // Stamped with its first sample's time: it left the chain its length later.
    const Stamp left = f->captured_at + block_length(f->samples.size());
    EXPECT_GE(left, before);
    EXPECT_LE(left, after);
    EXPECT_GE(left, last);
    last = left;
    for (float s : f->samples) ASSERT_LE(std::abs(s), limit);
    total += f->samples.size();
  }
  // 2 s of 48 kHz stereo give about 2 s at 16 kHz, less the chain's look-ahead.
  EXPECT_NEAR(double(total), 32000.0, 400.0);
}

// The time the chain is told a block leaves it.
Stamp g_now{};
Stamp fake_clock() { return g_now; }

// The stamps of a microphone stream whose buffers leave the chain with the capture's own pace
// and those of the same stream on a loaded machine: each buffer a few milliseconds late, and now
// and then a run of buffers held up and then handled at once (up to 0.9 s behind). Over seeded
// runs, every block is stamped as in the plain run, within the few milliseconds.
TEST(MicChain, BlocksHandledLateAreStampedAsCaptured) {
  using namespace std::chrono;
  const auto buffers = stereo_buffers(20);
  const Stamp start = stamp_now();
  // The end of buffer i's capture: 20 ms each.
  const auto captured = [&](std::size_t i) { return start + milliseconds(20) * (i + 1); };
  const auto run = [&](const std::vector<Stamp>& leaving) {
    auto [tx, rx] = make_channel<AudioFrame>(4096);
    auto chain = MicChain::create(48000, 2, tx, fake_clock).value();
    for (std::size_t i = 0; i < buffers.size(); ++i) {
      g_now = leaving[i];
      chain->on_f32(buffers[i]);
    }
    std::vector<Stamp> stamps;
    while (auto f = rx.try_recv()) stamps.push_back(f->captured_at);
    return stamps;
  };
  std::vector<Stamp> on_time(buffers.size());
  for (std::size_t i = 0; i < buffers.size(); ++i) on_time[i] = captured(i);
  const auto plain = run(on_time);
  ASSERT_GT(plain.size(), 900u);

  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    std::vector<Stamp> late(buffers.size());
    for (std::size_t i = 0; i < buffers.size(); ++i)
      late[i] = captured(i) + microseconds(std::uniform_int_distribution<int>(0, 5000)(random));
    // Stalls: buffers i..j handled at once when buffer j's turn comes, `held` after its capture.
    for (std::size_t i = 100; i + 60 < buffers.size();) {
      const std::size_t j = i + std::uniform_int_distribution<std::size_t>(5, 45)(random);
      const auto held = milliseconds(std::uniform_int_distribution<int>(0, 900)(random));
      for (std::size_t k = i; k <= j; ++k) late[k] = captured(j) + held;
      i = j + std::uniform_int_distribution<std::size_t>(100, 300)(random);
    }
    const auto stamps = run(late);
    ASSERT_EQ(stamps.size(), plain.size());
    for (std::size_t k = 0; k < stamps.size(); ++k)
      ASSERT_LE(std::abs(duration_cast<microseconds>(stamps[k] - plain[k]).count()), 5000)
          << "block " << k << " of " << stamps.size();
  }
}

TEST(MicChain, AFullChannelDropsBlocksAndTheChainGoesOn) {
  auto [tx, rx] = make_channel<AudioFrame>(2);
  auto chain = MicChain::create(44100, 1, tx).value();
  auto tone = test::tone(300, 44100, 3, 0.2);
  auto start = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at + 441 <= tone.size(); at += 441) chain->on_f32(std::span<const float>(tone).subspan(at, 441));
  // A chain that waited for room would never get here (nothing receives).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "the chain waited on the channel";
  ASSERT_TRUE(rx.try_recv());
  ASSERT_TRUE(rx.try_recv());
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty);
  // Room again: the next buffer's block arrives, with the loudness state carried on.
  for (std::size_t at = 0; at + 441 <= 4410; at += 441) chain->on_f32(std::span<const float>(tone).subspan(at, 441));
  EXPECT_TRUE(rx.try_recv());
}

TEST(MicChain, RefusesARateOrChannelCountOfZero) {
  auto [tx, rx] = make_channel<AudioFrame>(2);
  EXPECT_FALSE(MicChain::create(0, 1, tx));
  EXPECT_FALSE(MicChain::create(48000, 0, tx));
}

}  // namespace
