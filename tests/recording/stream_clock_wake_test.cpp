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
//   where it may be off by the unsettled gaps' lengths more. A gap reaches the blocks of the read
//   it falls in (the clock takes a read as one) and those after it. The stream's start is a gap
//   as long as the first read was late (and the first read's blocks, cut by a sleep before they
//   were handled, are held to the bounds of a block cut by a sleep and stamped no earlier than
//   captured). A gap is settled once a second of audio after it has been handed on in a row of
//   reads each on time (within 5 ms of the capture of its last sample) with nothing lost between
//   them, and in any case once 5 s of audio after it has been handed on in blocks no more than
//   50 ms late.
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
#include "tests/support/seed_shards.hpp"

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
    std::uint64_t handed;    // the samples handed to the chain when it leaves
    std::uint64_t read_end;  // the samples handed to the chain by the end of its read
    bool first;              // its read's first block
    double handled;          // awake time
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
  // One block as the chain gives it: its length, the samples the chain holds back beyond its end
  // as it leaves, and the samples handed to the chain by the end of the read it came with (none
  // said: its own read, ending with what was handed as it left); whether it is its read's first.
  struct Out {
    std::size_t length;
    std::uint64_t held = 0;
    std::uint64_t read_end = 0;
    bool first = true;
  };
  // Hands on the blocks, each read `late(k)` (k its first block) after its last sample was
  // captured, never before the read before it, and at the end of a stall it fell in; the blocks
  // after a read's first leave back to back, 10 us apart.
  template <class Late>
  void hand_on(const std::vector<Out>& outs, Late late) {
    std::uint64_t position = 0, handed = 0;
    double last = 0;
    for (std::size_t k = 0; k < outs.size(); ++k) {
      const Out& o = outs[k];
      handed = std::max(handed, position + o.length + o.held);
      const std::uint64_t read = std::max(handed, o.read_end);
      double t = o.first || k == 0 ? std::max(end(read) + late(k), last) : last + 10e3;
      for (const Stall& s : stalls)
        if ((o.first || k == 0) && t >= s.at && t < s.at + s.length) t = s.at + s.length;
      blocks.push_back({position, o.length, handed, read, o.first || k == 0, t});
      position += o.length;
      last = t;
    }
  }
};

// The blocks the chain gives for a device that hands it reads of `read` frames at `rate` (`chunk`
// unless told) in calls of `chunk` frames back to back (the last takes the rest): whole
// noise-suppressor frames (160 samples at 16 kHz) out, the rest and the limiter's delay (159
// samples) held back; a call that completes no frame gives no block. Until `samples` are out.
std::vector<Capture::Out> chain_blocks(std::uint32_t rate, std::size_t chunk, std::uint64_t samples, std::size_t read = 0) {
  if (read == 0) read = chunk;
  std::vector<Capture::Out> out;
  std::uint64_t device = 0, given = 0;
  while (given < samples) {
    const std::uint64_t read_end = (device + read) * block_rate / rate;
    bool first = true;
    for (std::size_t at = 0; at < read; at += chunk) {
      device += std::min(chunk, read - at);
      const std::uint64_t handed = device * block_rate / rate;
      const std::uint64_t whole = handed / 160 * 160;
      if (whole < 160 || whole - 159 <= given) continue;
      out.push_back({whole - 159 - given, handed - (whole - 159), read_end, first});
      first = false;
      given = whole - 159;
    }
  }
  return out;
}

std::string us(nanoseconds d) { return std::to_string(duration_cast<microseconds>(d).count()) + " us"; }

// Stamps the blocks and holds them to the bounds; the first few misses fail the test.
void expect_within_bounds(const Capture& c) {
  StreamClock clock;
  std::vector<Stamp> stamps;
  for (const Capture::Block& b : c.blocks) {
    // As the chain tells the clock: a read begins (as its first block leaves), with the audio it
    // brings.
    if (b.first) clock.begin_read(duration_of(b.read_end, block_rate), c.reading(b).steady);
    stamps.push_back(clock.stamp(b.length, c.reading(b), duration_of(b.handed, block_rate)));
  }

  std::vector<std::string> missed;
  // The wakes the clocks tell: (the awake time of the block before, the sleep placed after it).
  struct Wake {
    double after;  // the last handling before it
    double until;  // the first handling after it
  };
  std::vector<Wake> wakes;
  std::optional<Stamp> placed;  // the last wake as placed
  // The unsettled gaps.
  struct Open {
    nanoseconds length;
    std::uint64_t from;         // the first block's position after it
    std::uint64_t handed = 0;   // the audio handed no more than 50 ms late since
  };
  std::vector<Open> open;
  const Capture::Block& first = c.blocks.front();
  const double first_late = first.handled - c.end(first.read_end);
  if (first_late > 5e6 || c.slept_between(0, first.handled) > 0ns) {
    // A first read cut by a sleep is held to its own bounds; after it, the start is as late as
    // it was handled in awake time.
    open.push_back({nanoseconds(std::llround(first_late)), 0});
  }
  bool first_read = true;       // the block is of the stream's first read
  std::uint64_t run_start = 0;  // where the current row of blocks on time began
  bool row = false, previous_good = false, read_good = false;  // (the read before, this read)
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
    // The gaps that begin within this block's read (the clock takes a read as one), or before it
    // since the last block.
    nanoseconds lost_here{0};
    for (; gi < sorted_gaps.size() && sorted_gaps[gi].first < b.read_end; ++gi) {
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
    // The stream's first read, cut by a sleep: it begins after the wake as far as the clocks tell.
    first_read = first_read && (k == 0 || !b.first);
    if (first_read && c.slept_between(0, b.handled) > 1ms) cut = true;
    const double late = b.handled - c.end(b.read_end);
    const bool on_time = late <= 5e6;
    const Stamp captured = c.wall(capture, true);
    const Stamp handled = c.wall(b.handled, false);
    if (cut) {
      if (placed && stamps[k] < *placed - 1us)
        missed.push_back(name + ", cut by a sleep, is stamped " + us(*placed - stamps[k]) + " before the wake as placed");
      if (first_read && stamps[k] < captured - 1us) missed.push_back(name + " is stamped before its capture");
      if (stamps[k] > handled + 1us) missed.push_back(name + " is stamped " + us(stamps[k] - handled) + " after it was handled");
    } else {
      nanoseconds allowed = 5ms + unseen;
      for (const Open& o : open) allowed += o.length;
      const nanoseconds off = stamps[k] - captured;
      if (abs(off) > allowed)
        missed.push_back(name + " is stamped " + us(off) + " off its capture (allowed " + us(allowed) + ")");
    }
    // The row of reads on time, broken by a late read or samples lost within one. A read shows the
    // capture's pace against the one before it: the row begins with the second read on time.
    const bool good = on_time && lost_here == 0ns && !cut;
    if (b.first) {
      previous_good = read_good;
      read_good = good;
    }
    read_good = read_good && good;
    if (!read_good) {
      row = false;
    } else if (row || previous_good) {
      if (!row) run_start = b.position;
      row = true;
      if (b.position + b.length - run_start >= block_rate)
        std::erase_if(open, [&](const Open& o) { return o.from <= run_start; });
    }
    if (late <= 50e6) {
      for (Open& o : open) o.handed += b.length;
      std::erase_if(open, [](const Open& o) { return o.handed >= 5 * block_rate; });
    }
  }
  for (std::size_t i = 0; i < std::min<std::size_t>(missed.size(), 4); ++i) ADD_FAILURE() << missed[i];
  if (missed.size() > 4) ADD_FAILURE() << missed.size() - 4 << " more";
}

// The chain's own blocks on a quiet machine (each read handed on 1 ms after its last sample):
// device buffers of a few sizes, most not a whole number of the noise suppressor's frames, so the
// blocks come at the buffers' pace while their lengths come and go; and reads handed on in calls
// back to back (100 ms at 48 kHz in calls of 480, 1,024 and 2,400 frames, 20 ms at 44.1 kHz in
// two). About a wake the source comes back late, samples are dropped, or the thread is held after
// the wake; the stamps are back within 5 ms of the capture a second after the gap.
TEST(StreamClockWake, TheChainsBuffersAboutAWake) {
  struct Device {
    std::uint32_t rate;
    std::size_t chunk;
    std::size_t read = 0;  // frames a read handed on in calls of `chunk`; none: each call a read
  };
  struct Event {
    const char* name;
    void (*make)(Capture&, std::uint64_t at);
  };
  const Device devices[] = {{48000, 256},       {48000, 512},        {48000, 1024},       {48000, 4800},
                            {44100, 441},       {44100, 1024},       {48000, 480, 4800},  {48000, 1024, 4800},
                            {48000, 2400, 4800}, {44100, 441, 882}};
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
      SCOPED_TRACE(std::to_string(d.chunk) + " frames at " + std::to_string(d.rate) + " Hz" +
                   (d.read ? " in reads of " + std::to_string(d.read) : std::string()) + ", " + e.name);
      Capture c;
      e.make(c, 3 * block_rate);
      c.hand_on(chain_blocks(d.rate, d.chunk, 8 * block_rate, d.read), [](std::size_t) { return 1e6; });
      expect_within_bounds(c);
    }
  }
}

// Random streams: block lengths that change from block to block, a chain that holds back a
// varying part of what it was handed, and sleeps, stalls and drops at any moment. Each capture is
// handed on once so, and once in reads of 2 to 10 calls back to back through the chain.
class StreamClockWakeRandom : public ::testing::TestWithParam<nimbrel::test::Seeds> {};

TEST_P(StreamClockWakeRandom, RandomSchedulesKeepTheBounds) {
  for (unsigned seed = GetParam().first; seed <= GetParam().last; ++seed) {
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
    std::vector<Capture::Out> outs;
    const int shape = pick(0, 2);
    const std::size_t chunks[] = {107, 256, 441, 512, 1024, 1600, 4800};
    const std::uint32_t rates[] = {16000, 44100, 48000};
    if (shape < 2) {
      const std::size_t choices[] = {1, 37, 160, 320, 480, 1024, 1600, 4000};
      std::size_t length = choices[pick(0, 7)];
      for (std::uint64_t p = 0; p < next;) {
        if (pick(0, 20) == 0) length = choices[pick(0, 7)];
        const std::size_t l = pick(0, 3) == 0 ? std::size_t(pick(1, int(length))) : length;
        outs.push_back({l, shape == 0 ? 0u : 159u});
        p += l;
      }
    } else {
      const std::uint32_t rate = rates[pick(0, 2)];
      outs = chain_blocks(rate, chunks[pick(0, 6)], next);
    }
    const int late_kind = pick(0, 2);
    const auto lateness = [&] { return late_kind == 0 ? 1e6 : late_kind == 1 ? 0.0 : uniform(0, 5e6); };
    // The same capture, its reads in calls back to back: 100 ms at 48 kHz in calls of 480, 1,024 or
    // 2,400 frames, 20 ms at 44.1 kHz in two, or 2 to 10 calls of one of the lengths above.
    Capture in_pieces = c;
    std::mt19937_64 cutting(seed);
    const auto cut = [&cutting](int from, int to) { return std::uniform_int_distribution<int>(from, to)(cutting); };
    struct Reads {
      std::uint32_t rate;
      std::size_t call, read;
    };
    const Reads pieces[] = {{48000, 480, 4800}, {48000, 1024, 4800}, {48000, 2400, 4800}, {44100, 441, 882}};
    Reads reads = pieces[cut(0, 3)];
    if (cut(0, 4) == 0) {
      reads.rate = rates[cut(0, 2)];
      reads.call = chunks[cut(0, 6)];
      reads.read = reads.call * std::size_t(cut(2, 10));
    }
    for (auto [capture, blocks, what] :
         {std::tuple{&c, outs, std::string("blocks ") + std::to_string(shape)},
          std::tuple{&in_pieces, chain_blocks(reads.rate, reads.call, next, reads.read),
                     "reads of " + std::to_string(reads.read) + " frames at " + std::to_string(reads.rate) +
                         " Hz in calls of " + std::to_string(reads.call)}}) {
      std::vector<double> late(blocks.size());
      for (auto& l : late) l = lateness();
      capture->hand_on(blocks, [&](std::size_t k) { return late[k]; });
      expect_within_bounds(*capture);
      if (HasFailure()) {
        ADD_FAILURE() << "the schedule (" << what << ", late " << late_kind << "):\n" << capture->story;
        return;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, StreamClockWakeRandom, ::testing::ValuesIn(nimbrel::test::seed_shards(1, 2000, 250)),
                         nimbrel::test::seeds_name);

}  // namespace stream_clock_wake_cases
}  // namespace
