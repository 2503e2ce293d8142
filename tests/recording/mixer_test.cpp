// The mixer: clamped sums clocked by the microphone, the carry of surplus system audio, the
// level event, and the mixer thread's ending.
#include "recording/mixer.hpp"

#include <mutex>

#include <gtest/gtest.h>

using namespace nimbrel;
using namespace nimbrel::recording;
using namespace std::chrono_literals;

namespace {

// The default stamp serves the tests that never look at the capture time.
AudioFrame frame(std::vector<float> samples, Stamp at = {}) { return AudioFrame{std::move(samples), at}; }

TEST(Mixer, AddsAndClamps) {
  auto [sys_tx, sys_rx] = make_channel<AudioFrame>(8);
  Mixer m;
  // Queued before the call because mix takes system audio from the receiver itself. The sums are
  // 1.5, -1.3, 0.3 and 0, so the first two reach the clamp at 1 and -1.
  ASSERT_EQ(sys_tx.try_send(frame({0.7f, -0.4f, 0.1f, -0.5f})), SendStatus::sent);
  Stamp at{std::chrono::seconds(1700000000)};
  auto out = m.mix(frame({0.8f, -0.9f, 0.2f, 0.5f}, at), sys_rx);
  EXPECT_EQ(out.samples, (std::vector<float>{1.0f, -1.0f, 0.3f, 0.0f}));
  // The system frame carries the default stamp, so taking the time from the wrong input would show
  // here.
  EXPECT_EQ(out.captured_at, at);
  // Without system audio, a block is the microphone's, clamped.
  EXPECT_EQ(m.mix(frame({1.5f, -0.25f}), sys_rx).samples, (std::vector<float>{1.0f, -0.25f}));
}

TEST(Mixer, CarriesSurplusSystemAudioToTheNextBlocks) {
  auto [sys_tx, sys_rx] = make_channel<AudioFrame>(8);
  Mixer m;
  std::vector<float> sys(480);
  // A ramp gives every sample its own value, so a lost, repeated or reordered one breaks the
  // comparison with the mixed output.
  for (std::size_t i = 0; i < sys.size(); ++i) sys[i] = float(i) / 1000;
  ASSERT_EQ(sys_tx.try_send(frame(sys)), SendStatus::sent);
  ASSERT_EQ(sys_tx.try_send(frame(std::vector<float>(480, 0.5f))), SendStatus::sent);
  std::vector<float> mixed;
  for (int block = 0; block < 3; ++block) {
    auto out = m.mix(frame(std::vector<float>(160, 0.0f)), sys_rx);
    mixed.insert(mixed.end(), out.samples.begin(), out.samples.end());
    // The first block takes all 480 samples and uses 160, leaving 320, then 160, then 0. The
    // second system frame has to stay in the channel meanwhile, or the carry would be larger.
    EXPECT_EQ(m.carry().size(), 320u - 160u * block);
  }
  EXPECT_EQ(mixed, sys) << "the first frame's samples, in order, over three blocks";
  // The fourth block takes the second system frame.
  EXPECT_EQ(m.mix(frame(std::vector<float>(160, 0.0f)), sys_rx).samples, std::vector<float>(160, 0.5f));
  EXPECT_EQ(m.carry().size(), 320u);
  // A short system stream is padded with silence; a block of 0 samples takes nothing.
  EXPECT_EQ(m.mix(frame({}), sys_rx).samples.size(), 0u);
  EXPECT_EQ(m.carry().size(), 320u);
  // The carry's 320 samples run out within this block of 400 and the channel is empty: indexes 0
  // to 319 give 0.25 + 0.5, and from 320 on only the microphone's 0.25 is left.
  auto padded = m.mix(frame(std::vector<float>(400, 0.25f)), sys_rx);
  EXPECT_EQ(padded.samples[319], 0.75f);
  EXPECT_EQ(padded.samples[320], 0.25f);
  EXPECT_TRUE(m.carry().empty());
}

TEST(Mixer, LevelIsTheRmsAndZeroWhenEmpty) {
  EXPECT_EQ(rms_level({}), 0.0f);
  EXPECT_FLOAT_EQ(rms_level(std::vector<float>{0.5f, -0.5f, 0.5f, -0.5f}), 0.5f);
  EXPECT_FLOAT_EQ(rms_level(std::vector<float>{1.0f, 0.0f}), std::sqrt(0.5f));
  // Widened to double, 0.1f would print as 0.10000000149011612, so the payload has to hold the
  // short decimal form.
  EXPECT_EQ(level_payload(0.1f).dump(), R"({"level":0.1})");
  EXPECT_EQ(level_payload(0.0f).dump(), R"({"level":0.0})");
}

TEST(MixerThread, EmitsLevelsSendsBlocksAndEndsWithTheMicrophone) {
  auto [mic_tx, mic_rx] = make_channel<AudioFrame>(256);
  auto [sys_tx, sys_rx] = make_channel<AudioFrame>(256);
  auto [mixed_tx, mixed_rx] = make_channel<MixedFrame>(256);
  // The callback fills the events on the mixer's thread, hence the lock. Both are declared before
  // the mixer so that they are destroyed after it.
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::json>> events;
  MixerThread mixer(std::move(mic_rx), std::move(sys_rx), std::move(mixed_tx),
                    [&](const std::string& name, const nlohmann::json& payload) {
                      std::lock_guard lock(mu);
                      events.emplace_back(name, payload);
                    });
  // System audio goes first: the microphone frame sets off the mix, and a mixer already waiting
  // could otherwise send 0.1 and -0.1 alone.
  ASSERT_EQ(sys_tx.try_send(frame({0.5f, 0.5f})), SendStatus::sent);
  ASSERT_EQ(mic_tx.try_send(frame({0.1f, -0.1f})), SendStatus::sent);
  ASSERT_EQ(mic_tx.try_send(frame({})), SendStatus::sent);
  auto first = mixed_rx.recv_for(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->samples, (std::vector<float>{0.6f, 0.4f}));
  auto second = mixed_rx.recv_for(5s);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->samples.empty());
  mic_tx.reset();  // every microphone sender gone: the mixer ends and lets go of its sender
  // Waiting for the close also means the thread has finished its blocks, so the event count below
  // is final.
  auto end = mixed_rx.recv_for(5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error(), RecvError::closed);
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "audio:level");
  EXPECT_NEAR(events[0].second["level"].get<double>(), std::sqrt((0.36 + 0.16) / 2), 1e-6);
  EXPECT_EQ(events[1].second["level"].get<double>(), 0.0);
}

TEST(MixerThread, StopsWhenItsOwnerGoes) {
  auto [mic_tx, mic_rx] = make_channel<AudioFrame>(4);
  auto [sys_tx, sys_rx] = make_channel<AudioFrame>(4);
  auto [mixed_tx, mixed_rx] = make_channel<MixedFrame>(4);
  {
    // The microphone's sender outlives this scope, so a closed channel cannot be what ends the
    // thread; destroying the mixer has to.
    MixerThread mixer(std::move(mic_rx), std::move(sys_rx), std::move(mixed_tx), [](auto&, auto&) {});
  }  // would hang here if the thread kept waiting for the microphone
  EXPECT_EQ(mixed_rx.try_recv().error(), RecvError::closed);
  EXPECT_EQ(mic_tx.try_send(frame({0.1f})), SendStatus::closed);
}

}  // namespace
