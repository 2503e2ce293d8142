// The microphone stamps against the times their samples were captured, for streams the chain's
// own table does not reach: suspends at awkward moments, the system clock set while recording,
// block lengths from one sample to a second, long backlogs, many small losses and a device clock
// that runs fast or slow. The blocks are fed to `StreamClock` as they leave the chain (16 kHz
// samples) with the clocks' reading the chain would take.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "recording/audio_frame.hpp"
#include "tests/recording/stamp_check.hpp"

using namespace nimbrel::recording;

// The file's helpers under a name of their own (the files of a unit share the anonymous one),
// with the time units at hand.
namespace {
namespace stream_clock_cases {
using namespace std::chrono;

// A stream told on the time the machine is awake (the monotonic clock's), from which the true
// wall-clock time follows by adding the time slept so far, and the system clock's reading by
// adding what it has been set by so far.
class Timeline {
 public:
  static constexpr Stamp epoch = sys_days{year{2026} / 12 / 16} + hours(23) + minutes(59);

  // `count` blocks of `samples` samples, each leaving the chain `late()` after its last sample
  // was captured (never before the block before it, never while the thread is held up).
  void blocks(std::size_t count, std::size_t samples, const std::function<nanoseconds()>& late) {
    for (std::size_t i = 0; i < count; ++i) {
      Block b;
      b.samples = samples;
      b.awake = nanoseconds(std::llround(capture_));
      b.captured = wall(b.awake);
      capture_ += double(samples) * 1e9 / block_rate / pace_;
      const double at = std::max({capture_ + double(late().count()), handled_, held_until_});
      handled_ = at;
      b.handled = nanoseconds(std::llround(at));
      list.push_back(b);
    }
  }
  // The thread is held up for `held` from now: what is captured meanwhile leaves at once then.
  void stall(nanoseconds held) { held_until_ = capture_ + double(held.count()); }
  // `lost` passes with nothing captured (the sound server dropped it).
  void drop(nanoseconds lost) {
    capture_ += double(lost.count());
    gaps.push_back(list.size());
  }
  // The machine sleeps for `asleep` now: whatever was captured and not yet handled is handled
  // after it wakes.
  void suspend(nanoseconds asleep) {
    sleeps.push_back({nanoseconds(std::llround(capture_)), asleep});
    gaps.push_back(list.size());
  }
  // The system clock is set by `by` (back when negative) now.
  void set_clock(nanoseconds by) { steps.push_back({nanoseconds(std::llround(capture_)), by}); }
  // The device's clock runs `factor` times as fast as the wall clock from now on.
  void device_pace(double factor) { pace_ = factor; }

  struct Block {
    std::size_t samples = 0;
    nanoseconds awake{};    // the awake time its first sample was captured
    Stamp captured{};       // the true time its first sample was captured
    nanoseconds handled{};  // the awake time it left the chain
  };
  // The clocks' reading as block `k` leaves the chain.
  ClockReading handled(std::size_t k) const {
    const nanoseconds awake = list.at(k).handled;
    nanoseconds asleep{0};
    for (auto [at, d] : sleeps)
      if (at <= awake) asleep += d;
    return {wall(awake) + set_by(awake), steady_clock::time_point{} + hours(1000) + awake, hours(3) + asleep};
  }
  // The system clock's reading as block `k`'s first sample was captured.
  Stamp read_at_capture(std::size_t k) const { return list.at(k).captured + set_by(list.at(k).awake); }
  std::vector<Block> list;
  std::vector<std::size_t> gaps;  // the blocks that come first after lost samples or a sleep


 private:
  Stamp wall(nanoseconds awake) const {
    Stamp w = epoch + awake;
    for (auto [at, d] : sleeps)
      if (at <= awake) w += d;
    return w;
  }
  nanoseconds set_by(nanoseconds awake) const {
    nanoseconds by{0};
    for (auto [at, d] : steps)
      if (at <= awake) by += d;
    return by;
  }

  double capture_ = 0;  // awake time of the next sample's capture, in ns
  double handled_ = 0;
  double held_until_ = 0;
  double pace_ = 1.0;
  std::vector<std::pair<nanoseconds, nanoseconds>> sleeps;  // (awake time, time slept)
  std::vector<std::pair<nanoseconds, nanoseconds>> steps;   // (awake time, set by)
};

std::function<nanoseconds()> jitter(std::mt19937& random) {
  return [&random] { return microseconds(std::uniform_int_distribution<int>(0, 5000)(random)); };
}

std::vector<Stamp> stamp_all(const Timeline& t) {
  StreamClock clock;
  std::vector<Stamp> out;
  for (std::size_t k = 0; k < t.list.size(); ++k) out.push_back(clock.stamp(t.list[k].samples, t.handled(k)));
  return out;
}

// The stamps against the capture times (`test::expect_capture_times`).
void expect_capture_times(const Timeline& t, const std::vector<Stamp>& stamps) {
  std::vector<nimbrel::test::StampedBlock> checked;
  std::uint64_t position = 0;
  std::vector<std::uint64_t> starts;  // each block's first sample
  for (std::size_t k = 0; k < t.list.size(); ++k) {
    starts.push_back(position);
    checked.push_back({position, t.list[k].samples, stamps.at(k), t.list[k].captured});
    position += t.list[k].samples;
  }
  starts.push_back(position);
  std::vector<std::uint64_t> gaps;
  for (std::size_t g : t.gaps) gaps.push_back(starts.at(g));
  nimbrel::test::expect_capture_times(checked, gaps);
}

TEST(StreamClock, StampsFollowTheCaptureTimes) {
  struct Case {
    const char* name;
    std::function<void(Timeline&, std::mt19937&)> build;
  };
  const std::vector<Case> cases{
      {"a suspend in the middle of a backlog",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(150, 160, jitter(r));
         s.stall(2s);
         s.blocks(100, 160, jitter(r));
         s.suspend(1h);
         s.blocks(300, 160, jitter(r));
       }},
      {"a suspend right after the first block",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(1, 160, jitter(r));
         s.suspend(10min);
         s.blocks(300, 160, jitter(r));
       }},
      {"two suspends within half a second",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.suspend(2s);
         s.blocks(20, 160, jitter(r));
         s.suspend(30s);
         s.blocks(300, 160, jitter(r));
       }},
      {"a suspend of 2 s",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.suspend(2s);
         s.blocks(300, 160, jitter(r));
       }},
      {"a suspend of a day",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.suspend(24h);
         s.blocks(300, 160, jitter(r));
       }},
      {"a resume followed by a backlog",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.suspend(1h);
         s.stall(1500ms);
         s.blocks(400, 160, jitter(r));
       }},
      {"blocks of one sample",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(20000, 1, jitter(r));
         s.stall(700ms);
         s.blocks(20000, 1, jitter(r));
       }},
      {"blocks of a second, one held up",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(3, 16000, jitter(r));
         s.stall(1900ms);
         s.blocks(5, 16000, jitter(r));
       }},
      {"a block of a second held up, the backlog after it read at once",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.stall(2300ms);
         s.blocks(1, 16000, jitter(r));
         s.blocks(40, 1600, jitter(r));
       }},
      {"a backlog of 30 s",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.stall(30s);
         s.blocks(4000, 160, jitter(r));
       }},
      {"a drop of exactly half a second",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.drop(500ms);
         s.blocks(300, 160, jitter(r));
       }},
      {"a first block 0.5 s late, then a backlog",
       [](Timeline& s, std::mt19937& r) {
         s.blocks(1, 160, [] { return nanoseconds(500ms); });
         s.stall(800ms);
         s.blocks(400, 160, jitter(r));
       }},
      {"the first block alone",
       [](Timeline& s, std::mt19937& r) { s.blocks(1, 160, jitter(r)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    Timeline t;
    c.build(t, random);
    expect_capture_times(t, stamp_all(t));
  }
}

// Seeded streams of blocks of one length or another, between which the thread is held up, the
// machine sleeps (a backlog cut in two by it included) or samples are lost, each followed by at
// least a second of audio at the capture's pace: every block is stamped as captured.
TEST(StreamClock, SeededStreamsAreStampedAsCaptured) {
  const std::size_t lengths[] = {160, 320, 1024, 4000, 16000};
  for (unsigned seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto uniform = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    Timeline t;
    for (int part = 0; part < 8; ++part) {
      const std::size_t length = lengths[uniform(0, 4)];
      t.blocks(std::size_t(uniform(1200, 3000)) * 16 / length + 1, length, jitter(random));
      const int ev = uniform(0, 4);
      switch (ev) {
        case 0: t.stall(milliseconds(uniform(0, 2000))); break;
        case 1: t.suspend(seconds(uniform(1, 86400))); break;
        case 2:
          t.stall(milliseconds(uniform(0, 2000)));
          t.suspend(seconds(uniform(1, 86400)));
          break;
        case 3: t.drop(milliseconds(uniform(10, 3000))); break;
        default: break;
      }
    }
    expect_capture_times(t, stamp_all(t));
  }
}

// 10 ms lost every 100 ms for ten minutes: each loss is followed, the timeline does not drift.
TEST(StreamClock, ManySmallLossesDoNotDrift) {
  std::mt19937 random(3);
  Timeline t;
  for (int i = 0; i < 6000; ++i) {
    t.blocks(9, 160, jitter(random));
    t.drop(10ms);
  }
  const auto stamps = stamp_all(t);
  const auto off = [&](std::size_t k) { return duration_cast<milliseconds>(stamps[k] - t.list[k].captured).count(); };
  EXPECT_LE(std::abs(off(stamps.size() - 1)), 1000) << "the stamps drifted from the capture";
  for (std::size_t k = 1; k < stamps.size(); ++k) ASSERT_GE(stamps[k], stamps[k - 1]) << k;
}

// A device clock 0.1 % fast or slow for an hour: the stamps stay near the wall clock.
TEST(StreamClock, ADeviceClockThatDriftsIsFollowed) {
  for (double pace : {1.001, 0.999}) {
    SCOPED_TRACE(pace);
    std::mt19937 random(5);
    Timeline t;
    t.device_pace(pace);
    t.blocks(360000, 160, jitter(random));
    const auto stamps = stamp_all(t);
    microseconds worst{0};
    for (std::size_t k = 16000; k < stamps.size(); ++k) {
      worst = std::max(worst, duration_cast<microseconds>(stamps[k] - t.list[k].captured));
      worst = std::max(worst, duration_cast<microseconds>(t.list[k].captured - stamps[k]));
    }
    EXPECT_LE(worst, 10ms);
  }
}

// The system clock set while recording. Set forward, the stamps follow it at once. Set back by
// less than a second (the time service's correction), they hold until it has caught up and
// never go back; set back further (the user), they follow it at once and go back that far once.
// Apart from the blocks held, each stamp is the system clock's reading as its first sample was
// captured.
TEST(StreamClock, TheSystemClockSet) {
  struct Case {
    nanoseconds by;
    nanoseconds held;  // the audio after the change that may be stamped as held
    bool goes_back;
  };
  for (const Case c : {Case{2s, 0s, false}, Case{-300ms, 300ms, false}, Case{-900ms, 900ms, false},
                       Case{-2s, 0s, true}, Case{-1h, 0s, true}}) {
    SCOPED_TRACE(duration_cast<milliseconds>(c.by).count());
    std::mt19937 random(9);
    Timeline t;
    t.blocks(200, 160, jitter(random));
    t.set_clock(c.by);
    t.blocks(300, 160, jitter(random));
    const auto stamps = stamp_all(t);
    int back = 0;
    for (std::size_t k = 1; k < stamps.size(); ++k) {
      if (stamps[k] >= stamps[k - 1]) continue;
      ++back;
      EXPECT_TRUE(c.goes_back) << "block " << k << " goes back by " << duration_cast<microseconds>(stamps[k - 1] - stamps[k]).count() << " us";
      EXPECT_NEAR(duration_cast<milliseconds>(stamps[k] - stamps[k - 1]).count(), duration_cast<milliseconds>(c.by).count(), 25);
    }
    EXPECT_EQ(back, c.goes_back ? 1 : 0);
    for (std::size_t k = 0; k < stamps.size(); ++k) {
      const auto off = duration_cast<microseconds>(stamps[k] - t.read_at_capture(k));
      // The block whose capture straddles the change, and those held after it.
      const bool excused = k >= 199 && t.list[k].captured < t.list[200].captured + c.held;
      if (!excused) {
        EXPECT_LE(abs(off), 5ms) << "block " << k << " is stamped " << off.count() << " us off its capture";
      }
    }
  }
}

}  // namespace stream_clock_cases
}  // namespace
