// The microphone chain: sample conversion and downmix, a broken float sample that must not
// silence the chain, and blocks that leave it (rate, ceiling, stamps, a full channel).
#include "recording/mic_chain.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "recording/samples.hpp"
#include "tests/recording/signals.hpp"
#include "tests/recording/stamp_check.hpp"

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

// Buffers of `frames` frames (20 ms at 48 kHz by default) of a stereo voice-like tone with a
// little noise, at the device's `rate`.
std::vector<std::vector<float>> stereo_buffers(double seconds, std::uint32_t rate = 48000, std::size_t frames = 960) {
  auto left = test::tone(220, rate, seconds, 0.1);
  auto noise = test::white_noise(left.size(), 0.01);
  std::vector<std::vector<float>> buffers;
  for (std::size_t at = 0; at + frames <= left.size(); at += frames) {
    std::vector<float> b(2 * frames);
    for (std::size_t i = 0; i < frames; ++i) b[2 * i] = b[2 * i + 1] = left[at + i] + noise[at + i];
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
    // Stamped with its first sample's time: it left the chain its length later, and what the
    // chain still held later again (the resampler's look-ahead: 27 samples at 48 kHz).
    const Stamp left = f->captured_at + block_length(f->samples.size());
    EXPECT_GE(left, before - std::chrono::milliseconds(1));
    EXPECT_LE(left, after);
    EXPECT_GE(left, last);
    last = left;
    for (float s : f->samples) ASSERT_LE(std::abs(s), limit);
    total += f->samples.size();
  }
  // 2 s of 48 kHz stereo give about 2 s at 16 kHz, less the chain's look-ahead.
  EXPECT_NEAR(double(total), 32000.0, 400.0);
}

// A microphone stream as the chain is handed it, built step by step: reads of `frames` stereo
// frames at the device's `rate` (20 ms at 48 kHz unless told), each with the wall-clock time its
// first frame was captured and the clocks' reading when the chain runs it, handed on whole or in
// calls of `call` frames (the last takes the rest), back to back or each `apart` after the one
// before (the thread slow to condition them, or preempted between them). A read is handled no
// sooner than its last frame was captured, never before the last call of the read before it, and
// never while the chain's thread is held up.
class Stream {
 public:
  explicit Stream(std::uint32_t rate = 48000, std::size_t frames = 960, std::size_t call = 0,
                  std::chrono::nanoseconds apart = {})
      : rate(rate), frames(frames), call(call == 0 ? frames : call), apart(apart) {}

  // `count` buffers captured one after another, each handled `late()` after its last frame.
  void capture(std::size_t count, const std::function<std::chrono::nanoseconds()>& late) {
    for (std::size_t i = 0; i < count; ++i) {
      captured.push_back(wall_);
      wall_ = captured.front() + frame_time(captured.size() * frames) + gaps_;
      const Stamp at = std::max({wall_ + late(), handled_, held_until_});
      handled_ = at + apart * ((frames - 1) / call);
      handled.push_back({at, std::chrono::steady_clock::time_point{} + (at - epoch) - asleep_, asleep_});
    }
  }
  // The chain's thread is held up for `held`: what is captured meanwhile is handled at once then.
  void stall(std::chrono::nanoseconds held) { held_until_ = wall_ + held; }
  // Samples lost (the sound server dropped them): `lost` passes with nothing captured.
  void drop(std::chrono::nanoseconds lost) {
    wall_ += lost;
    gaps_ += lost;
    dropped.push_back({captured.size(), lost});
  }
  // The machine sleeps for `asleep` while the last buffer waits to be handled: the wall clock
  // goes on, the monotonic clock stands still, and that buffer is handled after the wake.
  void suspend(std::chrono::nanoseconds asleep) {
    sleeps.push_back({wall_, asleep});
    if (!handled.empty()) {
      handled.back().wall += asleep;
      handled.back().asleep += asleep;
      handled_ += asleep;
    }
    wall_ += asleep;
    gaps_ += asleep;
    asleep_ += asleep;
  }

  // The wall-clock time output sample `p` of the chain was captured: the chain keeps the count,
  // `rate` device frames to 16,000 output samples.
  Stamp captured_at(std::uint64_t p) const {
    const std::uint64_t frame = p * rate / block_rate;
    const std::uint64_t buffer = frame / frames;
    const auto within = std::chrono::nanoseconds(
        static_cast<std::int64_t>((p * rate - buffer * frames * block_rate) * 1'000'000'000 / (std::uint64_t(rate) * block_rate)));
    return captured.at(buffer) + within;
  }
  // How long after its last frame was captured read `buffer` was handled.
  std::chrono::nanoseconds late(std::size_t buffer) const {
    return handled.at(buffer).wall - (captured.at(buffer) + frame_time(frames));
  }
  // The first output sample made of buffer `buffer`'s frames.
  std::uint64_t first_output_of(std::size_t buffer) const {
    return (buffer * frames * block_rate + rate - 1) / rate;
  }

  static constexpr Stamp epoch = std::chrono::sys_days{std::chrono::year{2026} / 12 / 16} + std::chrono::hours(9);
  std::vector<Stamp> captured;
  std::vector<ClockReading> handled;
  std::vector<std::pair<std::size_t, std::chrono::nanoseconds>> dropped;  // (the buffer after, time lost)
  std::vector<std::pair<Stamp, std::chrono::nanoseconds>> sleeps;  // (when, time slept)
  std::uint32_t rate;
  std::size_t frames;
  std::size_t call;
  std::chrono::nanoseconds apart;

 private:
  // How long `count` frames at the device's rate last.
  std::chrono::nanoseconds frame_time(std::uint64_t count) const {
    return std::chrono::nanoseconds(static_cast<std::int64_t>(count * 1'000'000'000 / rate));
  }

  Stamp wall_ = epoch;
  std::chrono::nanoseconds gaps_{0};
  Stamp handled_{};
  Stamp held_until_{};
  std::chrono::nanoseconds asleep_{0};
};

// A loaded machine's delay of a buffer: up to 5 ms.
std::function<std::chrono::nanoseconds()> jitter(std::mt19937& random) {
  return [&random] { return std::chrono::microseconds(std::uniform_int_distribution<int>(0, 5000)(random)); };
}

// The clocks' reading the chain is told as a block leaves it.
ClockReading g_now{};
ClockReading fake_clock() { return g_now; }

struct Stamped {
  std::uint64_t position;  // the block's first sample among all the chain sent
  std::size_t length;
  Stamp stamp;
  ClockReading handled;  // the clocks as it left the chain
  std::size_t buffer;    // the buffer it left with
};

// Runs the stream's reads through a chain at their handling times, in their calls.
std::vector<Stamped> run_stream(const Stream& stream, const std::vector<std::vector<float>>& buffers) {
  auto [tx, rx] = make_channel<AudioFrame>(1 << 16);
  auto chain = MicChain::create(stream.rate, 2, tx, fake_clock).value();
  std::vector<Stamped> out;
  std::uint64_t position = 0;
  for (std::size_t i = 0; i < stream.handled.size(); ++i) {
    g_now = stream.handled[i];
    const std::span<const float> read(buffers.at(i));
    for (std::size_t at = 0; at < read.size(); at += 2 * stream.call) {
      if (at > 0) {
        g_now.wall += stream.apart;
        g_now.steady += stream.apart;
      }
      const std::size_t n = std::min(2 * stream.call, read.size() - at);
      chain->on_f32(read.subspan(at, n), {at == 0, read.size() - at - n});
      while (auto f = rx.try_recv()) {
        out.push_back({position, f->samples.size(), f->captured_at, g_now, i});
        position += f->samples.size();
      }
    }
  }
  return out;
}

// The chain's blocks against the stream's capture times (`test::expect_capture_times`); the
// blocks whose first sample was captured before a sleep and which left after the wake are told
// the wake as the chain sees it (the sleep right after the block before left).
test::Sides expect_capture_times(const Stream& stream, const std::vector<Stamped>& blocks) {
  using namespace std::chrono_literals;
  EXPECT_FALSE(blocks.empty());
  if (blocks.empty()) return {};
  EXPECT_GT(blocks.back().position + blocks.back().length, stream.first_output_of(stream.captured.size()) / 2);
  std::vector<test::StampedBlock> checked;
  std::optional<Stamp> woke;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    const auto& [p, length, stamp, handled, buffer] = blocks[k];
    const Stamp captured = stream.captured_at(p);
    // With no block before, the stream begins after the wake.
    if (k == 0) woke = handled.wall - block_length(length);
    else if (handled.asleep - blocks[k - 1].handled.asleep > 1ms)
      woke = blocks[k - 1].handled.wall + (handled.asleep - blocks[k - 1].handled.asleep);
    const bool cut = std::ranges::any_of(stream.sleeps, [&](const auto& s) {
      return s.second > 1ms && captured < s.first && handled.wall >= s.first + s.second;
    });
    checked.push_back({p, length, stamp, captured, handled.wall, stream.late(buffer), stream.first_output_of(buffer + 1), 0ns,
                       cut ? woke : std::nullopt});
  }
  std::vector<test::Gap> gaps;
  for (auto [buffer, lost] : stream.dropped) gaps.push_back({stream.first_output_of(buffer), lost});
  return test::expect_capture_times(checked, gaps);
}

// Cases of a microphone stream on a loaded machine, compared with the times its samples were
// captured.
TEST(MicChain, StampsFollowTheCaptureTimes) {
  using namespace std::chrono;
  const auto buffers = stereo_buffers(12);
  struct Case {
    const char* name;
    std::function<void(Stream&, std::mt19937&)> build;
  };
  const std::vector<Case> cases{
      {"a 0.9 s backlog handled at once",
       [](Stream& s, std::mt19937& r) {
         s.capture(150, jitter(r));
         s.stall(900ms);
         s.capture(150, jitter(r));
         s.stall(400ms);
         s.capture(200, jitter(r));
       }},
      {"a 3 s backlog handled at once",
       [](Stream& s, std::mt19937& r) {
         s.capture(100, jitter(r));
         s.stall(3s);
         s.capture(300, jitter(r));
       }},
      {"a 1 h suspend",
       [](Stream& s, std::mt19937& r) {
         s.capture(250, jitter(r));
         s.suspend(1h);
         s.capture(250, jitter(r));
       }},
      {"a 1 h suspend, the thread held 1.5 s after the wake",
       [](Stream& s, std::mt19937& r) {
         s.capture(250, jitter(r));
         s.suspend(1h);
         s.stall(1500ms);
         s.capture(250, jitter(r));
       }},
      {"3 s of samples dropped",
       [](Stream& s, std::mt19937& r) {
         s.capture(250, jitter(r));
         s.drop(3s);
         s.capture(250, jitter(r));
       }},
      {"a first block handled 0.5 s late",
       [](Stream& s, std::mt19937& r) {
         s.capture(1, [] { return nanoseconds(500ms); });
         s.capture(450, jitter(r));
       }},
      {"a drop, a backlog and a suspend",
       [](Stream& s, std::mt19937& r) {
         s.capture(100, jitter(r));
         s.drop(1500ms);
         s.capture(100, jitter(r));
         s.stall(700ms);
         s.capture(100, jitter(r));
         s.suspend(10min);
         s.capture(50, jitter(r));
         s.drop(40ms);
         s.capture(150, jitter(r));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    Stream stream;
    c.build(stream, random);
    expect_capture_times(stream, run_stream(stream, buffers));
  }
}

// Devices that hand the chain other buffers than 20 ms at 48 kHz: 44.1 kHz (buffers whose 16 kHz
// length is not whole), a frame at a time, a millisecond, a second; and reads handed on in pieces
// back to back, as PulseAudio may hand them (100 ms reads in calls of 1,024 frames, with the
// source back 2 s after a wake, were once stamped 2 s early for minutes), or over 60 ms of a 100 ms
// read (a thread slow to condition them, or preempted between them: timed from the last call of
// the read before, every read looked like a backlog, and the stamps never followed a gap).
TEST(MicChain, StampsFollowTheCaptureTimesAtAnyBufferLength) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::size_t frames;
    std::size_t call;  // frames a call, or 0 for whole reads
    double seconds;    // of audio the buffers hold, at least what the case captures
    std::function<void(Stream&, std::mt19937&)> build;
    nanoseconds apart{};  // between the calls of a read
  };
  const auto backlog_and_drop = [](Stream& s, std::mt19937& r) {
    s.capture(100, jitter(r));
    s.stall(900ms);
    s.capture(100, jitter(r));
    s.drop(3s);
    s.capture(150, jitter(r));
  };
  const std::vector<Case> cases{
      {"44.1 kHz in buffers of 1024 frames, a 0.9 s backlog and 3 s dropped", 44100, 1024, 0, 9, backlog_and_drop},
      {"44.1 kHz in buffers of 441 frames, a 0.9 s backlog", 44100, 441, 0, 5,
       [](Stream& s, std::mt19937& r) {
         s.capture(150, jitter(r));
         s.stall(900ms);
         s.capture(300, jitter(r));
       }},
      {"a frame at a time, a 0.5 s backlog", 48000, 1, 0, 2.5,
       [](Stream& s, std::mt19937& r) {
         s.capture(48000, jitter(r));
         s.stall(500ms);
         s.capture(72000, jitter(r));
       }},
      {"buffers of 1 ms, a suspend", 48000, 48, 0, 4,
       [](Stream& s, std::mt19937& r) {
         s.capture(1500, jitter(r));
         s.suspend(1h);
         s.capture(2000, jitter(r));
       }},
      {"buffers of a second, one held up", 48000, 48000, 0, 9,
       [](Stream& s, std::mt19937& r) {
         s.capture(3, jitter(r));
         s.stall(1900ms);
         s.capture(5, jitter(r));
       }},
      {"100 ms reads in calls of 1,024 frames, a 1 h suspend, the source back 2 s after the wake", 48000, 4800, 1024,
       12,
       [](Stream& s, std::mt19937& r) {
         s.capture(30, jitter(r));
         s.suspend(1h);
         s.drop(2s);
         s.capture(80, jitter(r));
       }},
      {"100 ms reads in calls of 480 frames, 0.5 s dropped", 48000, 4800, 480, 8,
       [](Stream& s, std::mt19937& r) {
         s.capture(30, jitter(r));
         s.drop(500ms);
         s.capture(40, jitter(r));
       }},
      {"20 ms reads at 44.1 kHz in two calls, a 0.9 s backlog and 3 s dropped", 44100, 882, 441, 9, backlog_and_drop},
      {"100 ms reads in calls of 1,024 frames over 60 ms, 0.5 s dropped", 48000, 4800, 1024, 8,
       [](Stream& s, std::mt19937& r) {
         s.capture(30, jitter(r));
         s.drop(500ms);
         s.capture(40, jitter(r));
       },
       15ms},
      {"100 ms reads in calls of 1,024 frames over 60 ms, a 1 h suspend, the source back 2 s after the wake", 48000,
       4800, 1024, 12,
       [](Stream& s, std::mt19937& r) {
         s.capture(30, jitter(r));
         s.suspend(1h);
         s.drop(2s);
         s.capture(80, jitter(r));
       },
       15ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(7);
    Stream stream(c.rate, c.frames, c.call, c.apart);
    c.build(stream, random);
    expect_capture_times(stream, run_stream(stream, stereo_buffers(c.seconds, c.rate, c.frames)));
  }
}

// Over seeded runs of a loaded machine (each buffer a few milliseconds late, and now and then
// the chain's thread held up for up to 0.9 s and the buffers captured meanwhile handled at
// once), every block is stamped with the time its first sample was captured.
TEST(MicChain, BlocksHandledLateAreStampedAsCaptured) {
  using namespace std::chrono;
  const auto buffers = stereo_buffers(20);
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    Stream stream;
    stream.capture(100, jitter(random));
    while (stream.captured.size() + 300 < buffers.size()) {
      stream.stall(milliseconds(std::uniform_int_distribution<int>(0, 900)(random)));
      stream.capture(std::uniform_int_distribution<std::size_t>(100, 300)(random), jitter(random));
    }
    expect_capture_times(stream, run_stream(stream, buffers));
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
