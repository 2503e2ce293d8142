#pragma once
// A microphone stream about sleeps, for the stamp tests: reads captured on the time the machine
// is awake, handled late or on time, whole or in pieces (back to back, or with the thread held
// between them), with the thread held up, samples dropped, sleeps while a read waits or after the
// last was handled, a source back late after a wake, the system clock set and a device clock that
// drifts; the clocks' readings as each block leaves the chain, and the check of the stamps
// `StreamClock` gives them against their capture times.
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

#include "recording/audio_frame.hpp"
#include "tests/recording/stamp_check.hpp"

namespace nimbrel::test::stream_timeline {
using namespace std::chrono;
using namespace nimbrel::recording;

// A stream told on the time the machine is awake (the monotonic clock's), from which the true
// wall-clock time follows by adding the time slept so far, and the system clock's reading by
// adding what it has been set by so far. The samples are captured one after another on the awake
// time, but for the gaps in them (samples dropped, a source back late after a wake).
class Timeline {
 public:
  static constexpr Stamp epoch = sys_days{year{2026} / 12 / 16} + hours(23) + minutes(59);

  // `count` reads of `samples` samples, each handed on `late()` after its last sample was captured
  // (never before the read before it, never while the thread is held up): whole, one block each,
  // or in `pieces` blocks of as even lengths as may be, leaving the chain back to back, 10 us apart.
  void blocks(std::size_t count, std::size_t samples, const std::function<nanoseconds()>& late, std::size_t pieces = 1) {
    tell("reads " + std::to_string(count) + " x " + std::to_string(samples) + " in " + std::to_string(pieces) +
         " pieces from block " + std::to_string(list.size()));
    pieces = std::clamp<std::size_t>(pieces, 1, samples);
    std::vector<std::size_t> cuts;
    for (std::size_t p = 0; p <= pieces; ++p) cuts.push_back(samples * p / pieces);
    read(count, samples, cuts, late);
  }
  // `count` reads of `frames` frames of a device at `rate`, each handed on `late()` after its last
  // sample was captured, in calls of `call` frames (the last call takes the rest), each `apart()`
  // after the one before (back to back, 10 us, unless told: the thread slow to condition them, or
  // preempted between them): a block of what each call brings at 16 kHz.
  void device_reads(std::size_t count, std::uint32_t rate, std::size_t frames, std::size_t call,
                    const std::function<nanoseconds()>& late, const std::function<nanoseconds()>& apart = {}) {
    tell("reads " + std::to_string(count) + " x " + std::to_string(frames) + " frames at " + std::to_string(rate) +
         " Hz in calls of " + std::to_string(call) + (apart ? " held apart" : "") + " from block " + std::to_string(list.size()));
    for (std::size_t i = 0; i < count; ++i) {
      std::vector<std::size_t> cuts{0};
      const std::uint64_t before = device_frames_ * block_rate / rate;
      for (std::size_t f = call; f < frames + call; f += call) {
        const std::uint64_t handed = (device_frames_ + std::min(f, frames)) * block_rate / rate;
        if (handed - before > cuts.back()) cuts.push_back(handed - before);
      }
      device_frames_ += frames;
      read(1, cuts.back(), cuts, late, apart);
    }
  }
  // The thread is held up for `held` from now (the next sample's capture, or the last wake when
  // that is later): what is captured meanwhile leaves at once then.
  void stall(nanoseconds held) {
    tell("stall " + ms(held));
    held_until_ = std::max(at(next_), last_sleep_) + double(held.count());
  }
  // `lost` passes with nothing captured (the sound server dropped it), `within` samples into the
  // next block.
  void drop(nanoseconds lost, std::size_t within = 0) {
    tell("drop " + ms(lost) + " " + std::to_string(within) + " samples in");
    gap(next_ + within, lost);
  }
  // The machine sleeps for `asleep` as the next sample is due (or at once after the last wake):
  // the last block, still waiting to be handled, is handled after the wake.
  void suspend(nanoseconds asleep) {
    tell("suspend " + ms(asleep) + " while the last block waits");
    sleep(std::max(at(next_), last_sleep_), asleep);
  }
  // The machine sleeps for `asleep`, `after` past the time the last block was handled (or at once
  // after the last wake): the audio captured meanwhile (the start of the next block) is handled
  // after the wake.
  void suspend_after_handled(nanoseconds asleep, nanoseconds after) {
    tell("suspend " + ms(asleep) + ", " + ms(after) + " after the last block was handled");
    sleep(std::max(handled_ + double(after.count()), last_sleep_), asleep);
  }
  // The source gives samples again `later` after the last wake, not at once.
  void source_back(nanoseconds later) {
    tell("the source back " + ms(later) + " after the wake");
    const Piece& p = piece(next_);
    const double ahead = std::max(0.0, last_sleep_ - at(next_));
    gap(next_ + std::uint64_t(std::ceil(ahead * block_rate * p.pace / 1e9)), later);
  }
  // The system clock is set by `by` (back when negative) now (as the next sample is due, or at
  // the last sleep when that is later).
  void set_clock(nanoseconds by) { steps.push_back({nanoseconds(std::llround(std::max(at(next_), last_sleep_))), by}); }
  // The device's clock runs `factor` times as fast as the wall clock from now on.
  void device_pace(double factor) {
    const double now = at(next_);
    std::erase_if(pieces_, [&](const Piece& p) { return p.index >= next_; });
    pieces_.push_back({next_, now, factor});
  }

  struct Block {
    std::uint64_t position = 0;  // its first sample's
    std::size_t samples = 0;
    nanoseconds awake{};    // the awake time its first sample was captured
    Stamp captured{};       // the true time its first sample was captured
    nanoseconds captured_by{};  // the awake time the last sample of its read was captured
    nanoseconds handled{};      // the awake time it left the chain
    std::uint64_t read_end = 0;  // the sample after its read's last
    bool first = true;           // its read's first block
  };
  // The clocks' reading as block `k` leaves the chain.
  ClockReading handled(std::size_t k) const {
    const nanoseconds awake = list.at(k).handled;
    return {wall(awake) + set_by(awake), steady_clock::time_point{} + hours(1000) + awake, hours(3) + slept(nanoseconds::min(), awake)};
  }
  // The system clock's reading as block `k`'s first sample was captured.
  Stamp read_at_capture(std::size_t k) const { return list.at(k).captured + set_by(list.at(k).awake); }
  // The true time at awake time `awake`.
  Stamp wall(nanoseconds awake) const { return epoch + awake + slept(nanoseconds::min(), awake); }
  // The time slept after awake time `from` up to `to`.
  nanoseconds slept(nanoseconds from, nanoseconds to) const {
    nanoseconds total{0};
    for (auto [at, d] : sleeps)
      if (at > from && at <= to) total += d;
    return total;
  }

  std::vector<Block> list;
  std::vector<nimbrel::test::Gap> gaps;
  std::string story;  // what happened, in order
  std::vector<std::pair<nanoseconds, nanoseconds>> sleeps;  // (awake time, time slept)

 private:
  struct Piece {
    std::uint64_t index;  // its first sample
    double awake;         // when that was captured, in ns
    double pace;
  };
  const Piece& piece(std::uint64_t i) const {
    return *std::prev(std::ranges::upper_bound(pieces_, i, {}, &Piece::index));
  }
  // The awake time sample `i` is captured.
  double at(std::uint64_t i) const {
    const Piece& p = piece(i);
    return p.awake + double(i - p.index) * 1e9 / block_rate / p.pace;
  }
  // The awake time the samples before sample `i` have all been captured.
  double end(std::uint64_t i) const {
    const Piece& p = piece(i - 1);
    return p.awake + double(i - p.index) * 1e9 / block_rate / p.pace;
  }
  void tell(const std::string& what) { story += what + "\n"; }
  // Reads of `samples` samples, each in the blocks `cuts` (offsets into the read) mark, leaving
  // `apart()` after one another (10 us unless told).
  void read(std::size_t count, std::size_t samples, const std::vector<std::size_t>& cuts,
            const std::function<nanoseconds()>& late, const std::function<nanoseconds()>& apart = {}) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t from = next_;
      next_ += samples;
      double left = std::max({end(next_) + double(late().count()), handled_, held_until_});
      for (std::size_t p = 0; p + 1 < cuts.size(); ++p) {
        if (p > 0) left += apart ? double(apart().count()) : 1e4;
        Block b;
        b.position = from + cuts[p];
        b.samples = cuts[p + 1] - cuts[p];
        b.awake = nanoseconds(std::llround(at(b.position)));
        b.captured = wall(b.awake);
        b.captured_by = nanoseconds(std::llround(end(next_)));
        b.handled = nanoseconds(std::llround(left));
        b.read_end = next_;
        b.first = p == 0;
        list.push_back(b);
      }
      handled_ = left;  // its last block's
    }
  }
  static std::string ms(nanoseconds d) { return std::to_string(double(d.count()) / 1e6) + " ms"; }
  void gap(std::uint64_t index, nanoseconds lost) {
    const Piece p{index, at(index) + double(lost.count()), piece(index).pace};
    for (Piece& later : pieces_)
      if (later.index > index) later.awake += double(lost.count());
    std::erase_if(pieces_, [&](const Piece& q) { return q.index == index; });
    pieces_.insert(std::ranges::upper_bound(pieces_, index, {}, &Piece::index), p);
    gaps.push_back({index, lost});
  }
  void sleep(double awake, nanoseconds asleep) {
    last_sleep_ = awake;
    sleeps.push_back({nanoseconds(std::llround(awake)), asleep});
  }
  nanoseconds set_by(nanoseconds awake) const {
    nanoseconds by{0};
    for (auto [at, d] : steps)
      if (at <= awake) by += d;
    return by;
  }

  std::vector<Piece> pieces_{{0, 0.0, 1.0}};
  std::uint64_t next_ = 0;  // the next block's first sample
  std::uint64_t device_frames_ = 0;  // the device frames read so far (`device_reads`)
  double handled_ = 0;      // awake time the last block left, in ns
  double held_until_ = 0;
  double last_sleep_ = 0;
  std::vector<std::pair<nanoseconds, nanoseconds>> steps;  // (awake time, set by)
};

inline std::function<nanoseconds()> jitter(std::mt19937& random) {
  return [&random] { return microseconds(std::uniform_int_distribution<int>(0, 5000)(random)); };
}

// The stamps `StreamClock` gives the blocks, told which come of one read (and when it began: as its
// first block leaves) as the chain tells it.
inline std::vector<Stamp> stamp_all(const Timeline& t) {
  StreamClock clock;
  std::vector<Stamp> out;
  for (std::size_t k = 0; k < t.list.size(); ++k) {
    const Timeline::Block& b = t.list[k];
    if (b.first) clock.begin_read(block_length(b.read_end), t.handled(k).steady);
    out.push_back(clock.stamp(b.samples, t.handled(k)));
  }
  return out;
}

// The stamps against the capture times (`test::expect_capture_times`); the blocks captured
// before a sleep and handled after it are told the wake as the stream sees it (with none before,
// the stream's first read begins after it). A sleep of a
// millisecond or less between two blocks is none to the clocks (a pause between their readings
// looks the same): the blocks about it are held to the bounds of blocks on one side of a sleep.
// Returns how many blocks fall on each side.
inline nimbrel::test::Sides expect_capture_times(const Timeline& t, const std::vector<Stamp>& stamps) {
  std::vector<nimbrel::test::StampedBlock> checked;
  std::optional<Stamp> woke;  // the last wake the blocks saw
  for (std::size_t k = 0; k < t.list.size(); ++k) {
    const Timeline::Block& b = t.list[k];
    const nanoseconds before = k == 0 ? nanoseconds::min() : t.list[k - 1].handled;
    if (const nanoseconds slept = t.slept(before, b.handled); slept > 1ms) {
      // The sleep placed right after the block before left; with none before, the stream begins
      // after the wake.
      woke = k == 0 ? t.wall(b.handled) - block_length(b.read_end - b.position) : t.wall(before) + slept;
    }
    const nanoseconds cut_by = t.slept(b.awake, b.handled);
    const bool cut = woke && cut_by > 1ms;
    checked.push_back({b.position, b.samples, stamps.at(k), b.captured, t.wall(b.handled), b.handled - b.captured_by,
                       b.read_end, cut ? 0ns : cut_by, cut ? woke : std::nullopt});
  }
  return nimbrel::test::expect_capture_times(checked, t.gaps);
}

}  // namespace nimbrel::test::stream_timeline
