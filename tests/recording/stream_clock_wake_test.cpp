// The microphone stamps about a wake, against a model of the capture written apart from the
// stamps' own code and from the other stamp tables' timeline: a device that captures 16 kHz
// samples one after another on the time the machine is awake, with the samples lost where the
// sound server dropped them or the source came back late; a chain that holds back part of what it
// was handed (a partial frame, the limiter's delay); a thread that hands each block on some time
// after the chain was handed its last sample, or later when it was held up; and sleeps at any
// moment of that, between blocks, within one, while a backlog waits, during a drop.
//
// The bounds, from the capture alone:
// - A block handled after a wake (a sleep the clocks tell, more than a millisecond between two
//   blocks' readings) whose first sample was captured before the sleep is stamped no earlier than
//   the sleep placed right after the last block handled before it, and no later than it was
//   handled.
// - Every other block is stamped within 5 ms of its first sample's capture (and any sleep too
//   short to tell that fell between its capture and its handling), but while a gap is unsettled,
//   where it may be off by the unsettled gaps' lengths more. The stream's start is a gap as long
//   as the first block was late; a gap is settled once a second of audio after it has been handed
//   on in a row of blocks each on time (within 5 ms of the capture of the last sample the chain
//   was handed) with nothing lost between them.
// - No stamp is earlier than the one before it.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording/audio_frame.hpp"

using namespace nimbrel::recording;

namespace {
namespace stream_clock_wake_cases {
using namespace std::chrono;

constexpr double ns_per_sample = 1e9 / block_rate;

// The capture and the handling of one stream, on the awake time in nanoseconds.
struct Capture {
  static constexpr Stamp epoch = sys_days{year{2026} / 3 / 29} + hours(0) + minutes(59);

  struct Run {
    std::uint64_t from;  // its first sample
    double at;           // the awake time that sample was captured
  };
  struct Sleep {
    double at;  // awake time
    nanoseconds length;
  };
  struct Stall {
    double at;
    double length;
  };
  struct Block {
    std::uint64_t position;
    std::size_t length;
    std::uint64_t handed;  // the samples handed to the chain when it leaves
    double handled;        // awake time
  };

  std::vector<Run> runs{{0, 0.0}};
  std::vector<Sleep> sleeps;
  std::vector<Stall> stalls;
  std::vector<std::pair<std::uint64_t, double>> gaps;  // (position, length in ns)
  std::vector<Block> blocks;
  std::string story;

  // The awake time sample `i` is captured.
  double at(std::uint64_t i) const {
    const Run& r = *std::prev(std::ranges::upper_bound(runs, i, {}, &Run::from));
    return r.at + double(i - r.from) * ns_per_sample;
  }
  // The awake time the samples before `i` are all captured.
  double end(std::uint64_t i) const { return i == 0 ? 0.0 : at(i - 1) + ns_per_sample; }
  // The time slept before awake time `t` (`inclusive`: a sleep at `t` too).
  nanoseconds slept(double t, bool inclusive) const {
    nanoseconds total{0};
    for (const Sleep& s : sleeps)
      if (s.at < t || (inclusive && s.at == t)) total += s.length;
    return total;
  }
  nanoseconds slept_between(double from, double to) const {
    nanoseconds total{0};
    for (const Sleep& s : sleeps)
      if (s.at >= from && s.at < to) total += s.length;
    return total;
  }
  // The true time at awake time `t`; a sample captured at a sleep's moment is captured after it.
  Stamp wall(double t, bool captured) const {
    return epoch + nanoseconds(std::llround(t)) + slept(t, captured);
  }
  ClockReading reading(const Block& b) const {
    return {wall(b.handled, false), steady_clock::time_point{} + hours(500) + nanoseconds(std::llround(b.handled)),
            hours(7) + slept(b.handled, false)};
  }
  void gap(std::uint64_t i, double length) {
    for (Run& r : runs)
      if (r.from > i) r.at += length;
    const double when = at(i) + length;
    std::erase_if(runs, [&](const Run& r) { return r.from == i; });
    runs.insert(std::ranges::upper_bound(runs, i, {}, &Run::from), Run{i, when});
    gaps.emplace_back(i, length);
  }
  // Hands on the blocks of `lengths` with the chain holding back `held(k)` samples more than
  // each block's end, each `late(k)` after the last sample handed was captured, never before the
  // block before it, and at the end of a stall it fell in.
  template <class Held, class Late>
  void hand_on(const std::vector<std::size_t>& lengths, Held held, Late late) {
    std::uint64_t position = 0, handed = 0;
    double last = 0;
    for (std::size_t k = 0; k < lengths.size(); ++k) {
      handed = std::max(handed, position + lengths[k] + held(k));
      double t = std::max(end(handed) + late(k), last);
      for (const Stall& s : stalls)
        if (t >= s.at && t < s.at + s.length) t = s.at + s.length;
      blocks.push_back({position, lengths[k], handed, t});
      position += lengths[k];
      last = t;
    }
  }
};

// The blocks the chain gives for a device that hands it `chunk` frames at `rate` at a time:
// whole noise-suppressor frames (160 samples at 16 kHz) out, the rest and the limiter's delay
// (159 samples) held back; a chunk that completes no frame gives no block. Until `samples` are out.
struct ChainBlocks {
  std::vector<std::size_t> lengths, held;
};
ChainBlocks chain_blocks(std::uint32_t rate, std::size_t chunk, std::uint64_t samples) {
  ChainBlocks out;
  std::uint64_t device = 0, given = 0;
  while (given < samples) {
    device += chunk;
    const std::uint64_t handed = device * block_rate / rate;
    const std::uint64_t whole = handed / 160 * 160;
    if (whole < 160 || whole - 159 <= given) continue;
    out.lengths.push_back(whole - 159 - given);
    out.held.push_back(handed - (whole - 159));
    given = whole - 159;
  }
  return out;
}

std::string us(nanoseconds d) { return std::to_string(duration_cast<microseconds>(d).count()) + " us"; }

// Stamps the blocks and holds them to the bounds; the first few misses fail the test.
void expect_within_bounds(const Capture& c) {
  StreamClock clock;
  std::vector<Stamp> stamps;
  for (const Capture::Block& b : c.blocks)
    stamps.push_back(clock.stamp(b.length, c.reading(b), duration_of(b.handed, block_rate)));

  std::vector<std::string> missed;
  // The wakes the clocks tell: (the awake time of the block before, the sleep placed after it).
  struct Wake {
    double after;  // the last handling before it
    double until;  // the first handling after it
  };
  std::vector<Wake> wakes;
  std::optional<Stamp> placed;  // the last wake as placed
  // The unsettled gaps: (length, the audio handed on time in a row since).
  struct Open {
    nanoseconds length;
    std::uint64_t from;
  };
  std::vector<Open> open;
  const Capture::Block& first = c.blocks.front();
  const double first_late = first.handled - c.end(first.handed);
  if (first_late > 5e6 || c.slept_between(0, first.handled) > 0ns) {
    // A first block cut by a sleep is held to its own bounds; after it, the start is as late as
    // it was handled in awake time.
    open.push_back({nanoseconds(std::llround(first_late)), 0});
  }
  std::uint64_t run_start = 0;  // where the current row of blocks on time began
  bool row = false, previous_good = false;
  std::size_t gi = 0;
  auto sorted_gaps = c.gaps;
  std::ranges::sort(sorted_gaps);
  for (std::size_t k = 0; k < c.blocks.size(); ++k) {
    const Capture::Block& b = c.blocks[k];
    const std::string name = "block " + std::to_string(k) + " (sample " + std::to_string(b.position) + ")";
    const double before = k == 0 ? -1.0 : c.blocks[k - 1].handled;
    const nanoseconds asleep = c.slept_between(before, b.handled);
    if (k > 0 && asleep > 1ms) {
      wakes.push_back({before, b.handled});
      placed = c.wall(before, false) + asleep;
    }
    if (k > 0 && stamps[k] < stamps[k - 1]) missed.push_back(name + " is stamped before the block before it");
    // The gaps that begin within this block's samples, or before them since the last block.
    nanoseconds lost_here{0};
    for (; gi < sorted_gaps.size() && sorted_gaps[gi].first < b.handed; ++gi) {
      lost_here += nanoseconds(std::llround(sorted_gaps[gi].second));
      open.push_back({nanoseconds(std::llround(sorted_gaps[gi].second)), b.position});
    }
    const double capture = c.at(b.position);
    // Cut: a sleep the clocks tell falls after its first sample's capture and before it leaves.
    bool cut = false;
    nanoseconds unseen{0};
    for (const Capture::Sleep& s : c.sleeps) {
      if (!(s.at > capture && s.at < b.handled)) continue;  // (one at the capture's moment: captured after it)
      const bool told = std::ranges::any_of(wakes, [&](const Wake& w) { return s.at >= w.after && s.at < w.until; });
      if (told) cut = true;
      else unseen += s.length;
    }
    if (k == 0 && c.slept_between(0, b.handled) > 1ms) cut = true;
    const bool on_time = b.handled <= c.end(b.handed) + 5e6;
    const Stamp captured = c.wall(capture, true);
    const Stamp handled = c.wall(b.handled, false);
    if (cut) {
      if (placed && stamps[k] < *placed - 1us)
        missed.push_back(name + ", cut by a sleep, is stamped " + us(*placed - stamps[k]) + " before the wake as placed");
      if (k == 0 && stamps[k] < captured - 1us) missed.push_back(name + " is stamped before its capture");
      if (stamps[k] > handled + 1us) missed.push_back(name + " is stamped " + us(stamps[k] - handled) + " after it was handled");
    } else {
      nanoseconds allowed = 5ms + unseen;
      for (const Open& o : open) allowed += o.length;
      const nanoseconds off = stamps[k] - captured;
      if (abs(off) > allowed)
        missed.push_back(name + " is stamped " + us(off) + " off its capture (allowed " + us(allowed) + ")");
    }
    // The row of blocks on time, broken by a late block or samples lost within it. A block shows the capture's pace against the one before it: the row begins with the second
    // block on time.
    const bool good = on_time && lost_here == 0ns && !cut;
    if (!good) {
      row = false;
    } else if (row || previous_good) {
      if (!row) run_start = b.position;
      row = true;
      if (b.position + b.length - run_start >= block_rate)
        std::erase_if(open, [&](const Open& o) { return o.from <= run_start; });
    }
    previous_good = good;
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(missed.size(), 4); ++i) ADD_FAILURE() << missed[i];
  if (missed.size() > 4) ADD_FAILURE() << missed.size() - 4 << " more";
}

// The chain's own blocks on a quiet machine (each handed on 1 ms after the device buffer that
// completes it): device buffers of a few sizes, most not a whole number of the noise suppressor's
// frames, so the blocks come at the buffers' pace while their lengths come and go. About a wake
// the source comes back late, samples are dropped, or the thread is held after the wake; the
// stamps are back within 5 ms of the capture a second after the gap.
TEST(StreamClockWake, TheChainsBuffersAboutAWake) {
  struct Device {
    std::uint32_t rate;
    std::size_t chunk;
  };
  struct Event {
    const char* name;
    void (*make)(Capture&, std::uint64_t at);
  };
  const Device devices[] = {{48000, 256}, {48000, 512}, {48000, 1024}, {48000, 4800}, {44100, 441}, {44100, 1024}};
  const Event events[] = {
      {"a 1 h sleep, the source back 0.2 s after the wake",
       [](Capture& c, std::uint64_t at) {
         c.sleeps.push_back({c.at(at), hours(1)});
         c.gap(at, 0.2e9);
       }},
      {"a 1 h sleep, the source back 2 s after the wake",
       [](Capture& c, std::uint64_t at) {
         c.sleeps.push_back({c.at(at), hours(1)});
         c.gap(at, 2e9);
       }},
      {"0.5 s dropped", [](Capture& c, std::uint64_t at) { c.gap(at, 0.5e9); }},
      {"a 1 h sleep, the thread held 1.5 s after the wake",
       [](Capture& c, std::uint64_t at) {
         c.sleeps.push_back({c.at(at), hours(1)});
         c.stalls.push_back({c.at(at), 1.5e9});
       }},
  };
  for (const Device& d : devices) {
    for (const Event& e : events) {
      SCOPED_TRACE(std::to_string(d.chunk) + " frames at " + std::to_string(d.rate) + " Hz, " + e.name);
      Capture c;
      e.make(c, 3 * block_rate);
      const ChainBlocks chain = chain_blocks(d.rate, d.chunk, 8 * block_rate);
      c.hand_on(chain.lengths, [&](std::size_t k) { return chain.held[k]; }, [](std::size_t) { return 1e6; });
      expect_within_bounds(c);
    }
  }
}

// Random streams: block lengths that change from block to block, a chain that holds back a
// varying part of what it was handed, and sleeps, stalls and drops at any moment.
TEST(StreamClockWake, RandomSchedulesKeepTheBounds) {
  for (unsigned seed = 1; seed <= 2000; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    const auto uniform = [&random](double from, double to) { return std::uniform_real_distribution<double>(from, to)(random); };
    const auto pick = [&random](int from, int to) { return std::uniform_int_distribution<int>(from, to)(random); };
    Capture c;
    // The capture: runs of samples, then something happens at the next sample's moment or a
    // little before it.
    std::uint64_t next = 0;
    double last_sleep = -1;
    const int parts = pick(2, 10);
    for (int part = 0; part < parts; ++part) {
      next += std::uint64_t(pick(0, 3) == 0 ? pick(0, 800) : pick(800, 48000));
      const double now = c.at(next);
      switch (pick(0, 7)) {
        case 0: c.stalls.push_back({now - uniform(0, 30e6), uniform(0, 3e9)}); c.story += "stall\n"; break;
        case 1: c.gap(next, uniform(1e6, 3e9)); c.story += "drop\n"; break;
        case 2:
        case 3: {
          // A sleep at the next sample, or before it (the sound server still holds what was
          // captured since), of a millisecond about the least the clocks tell, or up to a day.
          double at = std::max(now - (pick(0, 1) ? 0.0 : uniform(0, 40e6)), last_sleep + 1);
          const nanoseconds length = pick(0, 4) == 0 ? nanoseconds(pick(500'000, 2'500'000)) : seconds(pick(1, 86400));
          c.sleeps.push_back({at, length});
          last_sleep = at;
          c.story += "sleep at " + std::to_string(at / 1e6) + " ms for " + std::to_string(length.count() / 1000000) + " ms " + std::to_string((now - at) / 1e6) + " ms before the next part\n";
          if (at == now && pick(0, 1)) { c.gap(next, uniform(1e6, 2.5e9)); c.story += "  the source back late\n"; }
          if (pick(0, 2) == 0) { c.stalls.push_back({at, uniform(0, 3e9)}); c.story += "  a stall at the wake\n"; }
          break;
        }
        case 4: {
          // A sleep during a drop.
          const double lost = uniform(5e6, 2e9);
          c.gap(next, lost);
          const double at = std::max(now + uniform(0, lost), last_sleep + 1);
          c.sleeps.push_back({at, seconds(pick(1, 7200))});
          last_sleep = at;
          c.story += "a sleep during a drop\n";
          break;
        }
        default: break;
      }
    }
    next += 48000;
    // The blocks: either lengths from a sample to a quarter second, changing at random, the chain
    // holding nothing back or the limiter's delay; or the chain's own shape: device fragments of
    // one length handed in, whole noise-suppressor frames (160 samples at 16 kHz) out, the rest
    // and the limiter's delay held back.
    std::vector<std::size_t> lengths, held;
    const int shape = pick(0, 2);
    if (shape < 2) {
      const std::size_t choices[] = {1, 37, 160, 320, 480, 1024, 1600, 4000};
      std::size_t length = choices[pick(0, 7)];
      for (std::uint64_t p = 0; p < next;) {
        if (pick(0, 20) == 0) length = choices[pick(0, 7)];
        const std::size_t l = pick(0, 3) == 0 ? std::size_t(pick(1, int(length))) : length;
        lengths.push_back(l);
        held.push_back(shape == 0 ? 0 : 159);
        p += l;
      }
    } else {
      const std::size_t chunks[] = {107, 256, 441, 512, 1024, 1600, 4800};
      const std::uint32_t rates[] = {16000, 44100, 48000};
      ChainBlocks chain = chain_blocks(rates[pick(0, 2)], chunks[pick(0, 6)], next);
      lengths = std::move(chain.lengths);
      held = std::move(chain.held);
    }
    const int late_kind = pick(0, 2);
    std::vector<double> late(lengths.size());
    for (auto& l : late) l = late_kind == 0 ? 1e6 : late_kind == 1 ? 0.0 : uniform(0, 5e6);
    c.hand_on(lengths, [&](std::size_t k) { return held[k]; }, [&](std::size_t k) { return late[k]; });
    expect_within_bounds(c);
    if (HasFailure()) {
      ADD_FAILURE() << "the schedule (blocks " << shape << ", late " << late_kind << "):\n" << c.story;
      break;
    }
  }
}

}  // namespace stream_clock_wake_cases
}  // namespace
