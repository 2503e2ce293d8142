// The microphone stamps against the times their samples were captured, for streams the chain's
// own table does not reach: suspends at awkward moments, the system clock set while recording,
// block lengths from one sample to a second, long backlogs, many small losses and a device clock
// that runs fast or slow. The blocks are fed to `StreamClock` as they leave the chain (16 kHz
// samples) with the clocks' reading the chain would take (tests/recording/stream_timeline.hpp).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/audio_frame.hpp"
#include "tests/recording/stamp_check.hpp"
#include "tests/recording/stream_timeline.hpp"
#include "tests/support/seed_shards.hpp"

using namespace nimbrel::recording;

// The file's cases under a name of their own (the files of a unit share the anonymous one),
// with the time units and the timeline at hand.
namespace {
namespace stream_clock_cases {
using namespace std::chrono;
using namespace nimbrel::test::stream_timeline;

// Each row's blocks fall on one side of every sleep or are cut by one (captured before it,
// handled after the wake); `cut` says how many are. The bounds are `test::expect_capture_times`'s:
// a block cut by a sleep is stamped after the wake and no later than it left; every other block
// within 5 ms of its capture, but in the first second after the stream's start (no more off than
// the first block was late) and after a gap (no more off than the gap: the time the source
// came back late after a wake, the samples dropped), never by the time slept.
TEST(StreamClock, StampsFollowTheCaptureTimes) {
  struct Case {
    const char* name;
    std::size_t cut;
    std::function<void(Timeline&, std::mt19937&)> build;
  };
  const auto at_once = [] { return nanoseconds(1ms); };
  const std::vector<Case> cases{
      // The sleep while the last block waits to be handled.
      {"a suspend in the middle of a backlog: the 100 blocks captured before it are handled after the wake", 100,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(150, 160, jitter(r));
         s.stall(2s);
         s.blocks(100, 160, jitter(r));
         s.suspend(1h);
         s.blocks(300, 160, jitter(r));
       }},
      {"a suspend right after the first block", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(1, 160, jitter(r));
         s.suspend(10min);
         s.blocks(300, 160, jitter(r));
       }},
      {"two suspends within half a second", 2,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.suspend(2s);
         s.blocks(20, 160, jitter(r));
         s.suspend(30s);
         s.blocks(300, 160, jitter(r));
       }},
      {"a suspend of 2 s", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.suspend(2s);
         s.blocks(300, 160, jitter(r));
       }},
      {"a suspend of a day", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.suspend(24h);
         s.blocks(300, 160, jitter(r));
       }},
      {"a resume followed by a backlog", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.suspend(1h);
         s.stall(1500ms);
         s.blocks(400, 160, jitter(r));
       }},
      // The sleep between blocks: after the last one before it was handled.
      {"100 ms fragments handled 1 ms late, a 1 h suspend 10 ms after one, the next handled at once after the wake", 1,
       [at_once](Timeline& s, std::mt19937&) {
         s.blocks(30, 1600, at_once);
         s.suspend_after_handled(1h, 10ms);
         s.blocks(30, 1600, at_once);
       }},
      {"100 ms fragments, a 1 h suspend, the source back 50 ms after the wake", 1,
       [at_once](Timeline& s, std::mt19937&) {
         s.blocks(30, 1600, at_once);
         s.suspend_after_handled(1h, 10ms);
         s.source_back(50ms);
         s.blocks(30, 1600, at_once);
       }},
      {"100 ms fragments, a 1 h suspend, the source back 200 ms after the wake", 1,
       [at_once](Timeline& s, std::mt19937&) {
         s.blocks(30, 1600, at_once);
         s.suspend_after_handled(1h, 10ms);
         s.source_back(200ms);
         s.blocks(30, 1600, at_once);
       }},
      {"the last block handled, a 1 h suspend 3 ms later, the thread held 0.2 s after the wake", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(1h, 3ms);
         s.stall(200ms);
         s.blocks(300, 160, jitter(r));
       }},
      {"the last block handled, a 1 h suspend 3 ms later, the thread held 1.5 s after the wake", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(1h, 3ms);
         s.stall(1500ms);
         s.blocks(400, 160, jitter(r));
       }},
      {"the last block handled, a 1 h suspend 3 ms later, the thread held 5 s after the wake", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(1h, 3ms);
         s.stall(5s);
         s.blocks(800, 160, jitter(r));
       }},
      {"the last block handled, a day's suspend 1 ms later, the thread held 1.2 s after the wake", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(24h, 1ms);
         s.stall(1200ms);
         s.blocks(400, 160, jitter(r));
       }},
      {"the last block handled, a 1 h suspend 3 ms later, the source back 0.2 s after the wake", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(1h, 3ms);
         s.source_back(200ms);
         s.blocks(300, 160, jitter(r));
       }},
      {"the last block handled, a 1 h suspend 3 ms later, the source back 2 s after the wake", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(1h, 3ms);
         s.source_back(2s);
         s.blocks(300, 160, jitter(r));
       }},
      {"two suspends in a row, the blocks between them handled late", 1 + 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(1h, 3ms);
         s.stall(300ms);
         s.blocks(50, 160, jitter(r));
         s.suspend_after_handled(30min, 2ms);
         s.stall(1s);
         s.blocks(300, 160, jitter(r));
       }},
      {"two suspends in a row, the second while the blocks between them wait: they are handled after it", 30,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(1h, 3ms);
         s.stall(1s);
         s.blocks(30, 160, jitter(r));
         s.suspend(10min);
         s.blocks(300, 160, jitter(r));
       }},
      // No sleep.
      {"blocks of one sample", 0,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(20000, 1, jitter(r));
         s.stall(700ms);
         s.blocks(20000, 1, jitter(r));
       }},
      {"blocks of a second, one held up", 0,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(3, 16000, jitter(r));
         s.stall(1900ms);
         s.blocks(5, 16000, jitter(r));
       }},
      {"a backlog of 30 s", 0,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.stall(30s);
         s.blocks(4000, 160, jitter(r));
       }},
      {"a drop of exactly half a second", 0,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.drop(500ms);
         s.blocks(300, 160, jitter(r));
       }},
      {"a first block 0.5 s late, then a backlog", 0,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(1, 160, [] { return nanoseconds(500ms); });
         s.stall(800ms);
         s.blocks(400, 160, jitter(r));
       }},
      {"a block of a second held up, the backlog after it read at once", 0,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(200, 160, jitter(r));
         s.stall(2300ms);
         s.blocks(1, 16000, jitter(r));
         s.blocks(40, 1600, jitter(r));
       }},
      // Schedules about a sleep.
      {"samples dropped, then a suspend before the source gives more", 0,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.drop(700ms);
         s.suspend_after_handled(1h, 2ms);
         s.blocks(300, 160, jitter(r));
       }},
      {"samples dropped right after the wake", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.suspend_after_handled(1h, 2ms);
         s.source_back(100ms);
         s.blocks(3, 160, jitter(r));
         s.drop(600ms);
         s.blocks(300, 160, jitter(r));
       }},
      {"a suspend within a block of a second", 1,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(5, 16000, jitter(r));
         s.suspend_after_handled(2h, 400ms);
         s.blocks(5, 16000, jitter(r));
       }},
      {"twenty suspends in a row, a block handled between each", 20,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         for (int i = 0; i < 20; ++i) {
           s.suspend_after_handled(minutes(i + 1), 4ms);
           s.blocks(1, 160, jitter(r));
         }
         s.blocks(300, 160, jitter(r));
       }},
      {"a backlog of 3 s cut by a suspend in its middle", 150,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         s.stall(3s);
         s.blocks(150, 160, jitter(r));
         s.suspend(8h);
         s.blocks(450, 160, jitter(r));
       }},
      {"suspends about the least the clocks tell from a pause: 0.9, 1.1 and 1.5 ms", 2,
       [](Timeline& s, std::mt19937& r) {
         s.blocks(300, 160, jitter(r));
         for (nanoseconds asleep : {nanoseconds(900us), nanoseconds(1100us), nanoseconds(1500us)}) {
           s.suspend_after_handled(asleep, 2ms);
           s.blocks(100, 160, jitter(r));
         }
       }},
      {"the first block alone", 0,
       [](Timeline& s, std::mt19937& r) { s.blocks(1, 160, jitter(r)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 random(11);
    Timeline t;
    c.build(t, random);
    EXPECT_EQ(expect_capture_times(t, stamp_all(t)).cut, c.cut);
  }
}

// Reads handed on in pieces back to back, as PulseAudio may hand them: 100 ms reads at 48 kHz in
// calls of 480, 1,024 and 2,400 frames, 20 ms reads at 44.1 kHz in two calls, each a block of what
// it brings at 16 kHz. About a wake (the source back late, the thread held), gaps (one alone, three
// that add up), a backlog and a first read handled late, all held to the bounds of the table above,
// a read on time when it is handed on within 5 ms of its last sample's capture.
TEST(StreamClock, ReadsInPiecesFollowTheCaptureTimes) {
  struct Device {
    std::uint32_t rate;
    std::size_t frames, call;
  };
  // `seconds` of reads, each handed on `late()` after its last sample.
  using Reads = std::function<void(double seconds, std::function<nanoseconds()> late)>;
  // Each row: `before` seconds of reads on a quiet machine, what happens, `after` seconds more.
  struct Event {
    const char* name;
    std::function<void(Timeline&, const Reads&)> happens;
    double before = 3, after = 5;
  };
  const std::vector<Event> events{
      {"a 1 h sleep 3 ms after a read was handled, the source back 2 s after the wake",
       [](Timeline& t, const Reads&) { t.suspend_after_handled(1h, 3ms); t.source_back(2s); }, 3, 8},
      {"a 1 h sleep while a read waits, the source back 0.2 s after the wake",
       [](Timeline& t, const Reads&) { t.suspend(1h); t.source_back(200ms); }},
      {"0.5 s dropped", [](Timeline& t, const Reads&) { t.drop(500ms); }},
      {"3 s dropped within a read", [](Timeline& t, const Reads&) { t.drop(3s, 100); }},
      {"0.7 s dropped three times, 2 s apart",
       [](Timeline& t, const Reads& reads) {
         for (int i = 0; i < 3; ++i) {
           t.drop(700ms);
           reads(2, [] { return nanoseconds(1ms); });
         }
       }},
      {"a 1 h sleep, the thread held 1.5 s after the wake",
       [](Timeline& t, const Reads&) { t.suspend_after_handled(1h, 3ms); t.stall(1500ms); }},
      {"a backlog of 3 s", [](Timeline& t, const Reads&) { t.stall(3s); }, 3, 6},
      {"the first read handled 0.5 s late, then a backlog",
       [](Timeline& t, const Reads& reads) {
         reads(0.01, [] { return nanoseconds(500ms); });
         t.stall(800ms);
       }, 0},
  };
  for (const Device d : {Device{48000, 4800, 480}, Device{48000, 4800, 1024}, Device{48000, 4800, 2400}, Device{44100, 882, 441}}) {
    for (const Event& e : events) {
      SCOPED_TRACE(std::to_string(d.frames) + "-frame reads at " + std::to_string(d.rate) + " Hz in calls of " +
                   std::to_string(d.call) + ": " + e.name);
      std::mt19937 random(13);
      Timeline t;
      const Reads reads = [&](double seconds, std::function<nanoseconds()> late) {
        t.device_reads(std::max<std::size_t>(1, std::size_t(seconds * d.rate / double(d.frames))), d.rate, d.frames, d.call, late);
      };
      if (e.before > 0) reads(e.before, jitter(random));
      e.happens(t, reads);
      reads(e.after, jitter(random));
      expect_capture_times(t, stamp_all(t));
    }
  }
}

// Heavy handling jitter: reads of 10 to 20 ms at 48 kHz, whole or in two calls, each handed on 1 to
// 50 ms after its last sample was captured, with samples dropped, or the source back late after a
// wake, between runs of a few seconds. The two calls come back to back, or the second 55 % to 90 %
// of the read's length after the first (the thread slow to condition it, or preempted): a read
// whose calls take more than half its length does not make the read after it a backlog. Once a
// second of audio has come after a gap, no block is stamped more than 5 ms before its capture
// (within that second, no more than the gap before it), and none is later than its read was handed
// on allows (50 ms, and 5 ms more); no stamp goes back. Blocks cut by a sleep are left to the tables
// above.
class StreamClockJitter : public ::testing::TestWithParam<nimbrel::test::Seeds> {};

TEST_P(StreamClockJitter, HeavyJitterSettlesWithinASecondAfterAGap) {
  enum class Calls { one, two, two_held_apart };
  for (unsigned seed = GetParam().first; seed <= GetParam().last; ++seed) {
    for (const Calls calls : {Calls::one, Calls::two, Calls::two_held_apart}) {
      SCOPED_TRACE(std::to_string(seed) + (calls == Calls::one   ? ", whole reads"
                                           : calls == Calls::two ? ", reads in two calls"
                                                                 : ", reads in two calls held apart"));
      std::mt19937 random(seed);
      const auto uniform = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
      const std::function<nanoseconds()> late = [&uniform] { return microseconds(uniform(1000, 50000)); };
      Timeline t;
      const auto run = [&](int ms) {
        for (std::uint64_t frames = 0; frames < std::uint64_t(ms) * 48;) {
          const std::size_t read = std::size_t(uniform(480, 960));
          std::function<nanoseconds()> apart;  // 55 % to 90 % of the read's length
          if (calls == Calls::two_held_apart) apart = [&] { return microseconds(read * std::size_t(uniform(55, 90)) * 10 / 48); };
          t.device_reads(1, 48000, read, calls == Calls::one ? read : (read + 1) / 2, late, apart);
          frames += read;
        }
      };
      for (int part = 0; part < 5; ++part) {
        run(uniform(2000, 5000));
        if (uniform(0, 1) == 0) {
          t.drop(milliseconds(uniform(50, 3000)));
        } else {
          t.suspend_after_handled(seconds(uniform(1, 86400)), microseconds(uniform(0, 20000)));
          t.source_back(milliseconds(uniform(100, 3000)));
        }
      }
      run(3000);
      const auto stamps = stamp_all(t);
      std::vector<std::string> missed;
      for (std::size_t k = 0; k < stamps.size(); ++k) {
        const Timeline::Block& b = t.list[k];
        const std::string block = "block " + std::to_string(k) + " (sample " + std::to_string(b.position) + ")";
        if (k > 0 && stamps[k] < stamps[k - 1]) missed.push_back(block + " is stamped before the one before it");
        if (t.slept(b.awake, b.handled) > 0ns) continue;
        nanoseconds early = 5ms;
        for (const nimbrel::test::Gap& g : t.gaps)
          if (g.position <= b.position && b.position - g.position < block_rate) early += g.length;
        const nanoseconds off = stamps[k] - b.captured;
        if (off < -early || off > 55ms)
          missed.push_back(block + " is stamped " + std::to_string(duration_cast<microseconds>(off).count()) + " us off its capture");
      }
      for (std::size_t i = 0; i < std::min<std::size_t>(missed.size(), 4); ++i) ADD_FAILURE() << missed[i];
      if (!missed.empty()) {
        ADD_FAILURE() << missed.size() << " blocks in all; the schedule:\n" << t.story;
        return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, StreamClockJitter, ::testing::ValuesIn(nimbrel::test::seed_shards(1, 200, 25)),
                         nimbrel::test::seeds_name);

// Seeded schedules: reads of one length or another (up to a quarter second; the chain's are
// about 100 ms), between and within which the thread is held up, samples are lost and the
// machine sleeps (a day or a few milliseconds; while a read waits to be handled, or after the
// last one was; the source back at once or late; several sleeps in a row), all held to the
// bounds of the table above; each schedule once with whole reads and once with every read handed
// on in 2 to 10 pieces back to back.
// Seeds 1 to 300 are the schedules with whole reads, 301 to 600 the same ones in pieces.
class StreamClockSchedules : public ::testing::TestWithParam<nimbrel::test::Seeds> {};

TEST_P(StreamClockSchedules, SeededSchedulesAreStampedWithinTheBounds) {
  const std::size_t lengths[] = {160, 320, 480, 1024, 1600, 4000};
  for (unsigned seed = GetParam().first; seed <= GetParam().last; ++seed) {
    const bool in_pieces = seed > 300;
    SCOPED_TRACE(seed);
    std::mt19937 random(in_pieces ? seed - 300 : seed), cutting(seed);
    const auto pieces = [&] { return in_pieces ? std::size_t(std::uniform_int_distribution<int>(2, 10)(cutting)) : 1; };
    const auto uniform = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    const auto late = [&random, &uniform]() -> std::function<nanoseconds()> {
      if (uniform(0, 3) == 0) return [] { return nanoseconds(0); };
      return jitter(random);
    };
    // A day or less, or a few milliseconds about the least sleep the clocks tell from a pause.
    const auto asleep = [&uniform]() -> nanoseconds {
      if (uniform(0, 3) == 0) return microseconds(uniform(1, 3000));
      return seconds(uniform(1, 86400));
    };
    Timeline t;
    for (int part = 0; part < 12; ++part) {
      const std::size_t length = lengths[uniform(0, 5)];
      const int ms = uniform(0, 3) == 0 ? uniform(0, 50) : uniform(50, 3000);
      t.blocks(std::max<std::size_t>(1, std::size_t(ms) * 16 / length), length, late(), pieces());
      const int events = uniform(1, 3);
      for (int e = 0; e < events; ++e) {
        switch (uniform(0, 6)) {
          case 0: t.stall(milliseconds(uniform(0, 3000))); break;
          case 1: t.drop(milliseconds(uniform(1, 3000)), std::size_t(uniform(0, int(length) - 1))); break;
          case 2: t.suspend(asleep()); break;
          case 3: t.suspend_after_handled(asleep(), microseconds(uniform(0, 20000))); break;
          case 4:
            t.suspend_after_handled(asleep(), microseconds(uniform(0, 20000)));
            t.source_back(milliseconds(uniform(1, 2500)));
            break;
          case 5:
            t.suspend(asleep());
            t.stall(milliseconds(uniform(0, 3000)));
            break;
          default: break;
        }
      }
    }
    t.blocks(100, 160, jitter(random), pieces());
    expect_capture_times(t, stamp_all(t));
    if (HasFailure()) {
      ADD_FAILURE() << "the schedule:\n" << t.story;
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, StreamClockSchedules, ::testing::ValuesIn(nimbrel::test::seed_shards(1, 600, 50)),
                         nimbrel::test::seeds_name);

// Seeded streams of reads of one length or another, whole or in 2 to 10 pieces, between which the
// thread is held up, the machine sleeps (a backlog cut in two by it included) or samples are lost,
// each followed by at least a second of audio at the capture's pace: every block is stamped as
// captured, but those captured before a sleep and handled after it, which are stamped after the
// wake.
TEST(StreamClock, SeededStreamsAreStampedAsCaptured) {
  const std::size_t lengths[] = {160, 320, 1024, 4000, 16000};
  for (unsigned seed = 1; seed <= 80; ++seed) {
    const bool in_pieces = seed > 40;
    SCOPED_TRACE(seed);
    std::mt19937 random(in_pieces ? seed - 40 : seed), cutting(seed);
    const auto pieces = [&] { return in_pieces ? std::size_t(std::uniform_int_distribution<int>(2, 10)(cutting)) : 1; };
    const auto uniform = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    Timeline t;
    for (int part = 0; part < 8; ++part) {
      const std::size_t length = lengths[uniform(0, 4)];
      t.blocks(std::size_t(uniform(1200, 3000)) * 16 / length + 1, length, jitter(random), pieces());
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
//
// Set while the machine sleeps (an hour, 3 ms after the last block was handled), the stamps
// after the wake take the sleep and the change together the same way.
TEST(StreamClock, TheSystemClockSet) {
  struct Case {
    nanoseconds by;
    nanoseconds held;  // the audio after the change that may be stamped as held
    bool goes_back;
    nanoseconds asleep = 0s;
  };
  for (const Case c : {Case{2s, 0s, false}, Case{-300ms, 300ms, false}, Case{-900ms, 900ms, false},
                       Case{-2s, 0s, true}, Case{-1h, 0s, true}, Case{1h, 0s, false, 1h},
                       Case{-30min, 0s, false, 1h}, Case{-1h - 300ms, 300ms, false, 1h},
                       Case{-1h - 2s, 0s, true, 1h}, Case{-3h, 0s, true, 1h}}) {
    SCOPED_TRACE(duration_cast<milliseconds>(c.by).count());
    SCOPED_TRACE(duration_cast<seconds>(c.asleep).count());
    std::mt19937 random(9);
    Timeline t;
    t.blocks(200, 160, jitter(random));
    if (c.asleep > 0s) t.suspend_after_handled(c.asleep, 3ms);
    t.set_clock(c.by);
    t.blocks(300, 160, jitter(random));
    const auto stamps = stamp_all(t);
    int back = 0;
    for (std::size_t k = 1; k < stamps.size(); ++k) {
      if (stamps[k] >= stamps[k - 1]) continue;
      ++back;
      EXPECT_TRUE(c.goes_back) << "block " << k << " goes back by " << duration_cast<microseconds>(stamps[k - 1] - stamps[k]).count() << " us";
      EXPECT_NEAR(duration_cast<milliseconds>(stamps[k] - stamps[k - 1]).count(), duration_cast<milliseconds>(c.by + c.asleep).count(), 25);
    }
    EXPECT_EQ(back, c.goes_back ? 1 : 0);
    // The first block captured after the change: after the sleep, the one after the block the
    // sleep cut.
    const std::size_t after = c.asleep > 0s ? 201 : 200;
    for (std::size_t k = 0; k < stamps.size(); ++k) {
      const auto off = duration_cast<microseconds>(stamps[k] - t.read_at_capture(k));
      // The block whose capture straddles the change, and those held after it.
      const bool excused = k >= after - 1 && t.list[k].captured < t.list[after].captured + c.held;
      if (!excused) {
        EXPECT_LE(abs(off), 5ms) << "block " << k << " is stamped " << off.count() << " us off its capture";
      }
    }
  }
}

}  // namespace stream_clock_cases
}  // namespace
