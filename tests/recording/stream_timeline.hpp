#pragma once
// A microphone stream about sleeps, for the stamp tests: blocks captured on the time the machine
// is awake, handled late or on time, with the thread held up, samples dropped, sleeps while a
// block waits or after the last was handled, a source back late after a wake, the system clock
// set and a device clock that drifts; the clocks' readings as each block leaves the chain, and
// the check of the stamps `StreamClock` gives them against their capture times.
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

  // `count` blocks of `samples` samples, each leaving the chain `late()` after its last sample
  // was captured (never before the block before it, never while the thread is held up).
  void blocks(std::size_t count, std::size_t samples, const std::function<nanoseconds()>& late) {
    tell("blocks " + std::to_string(count) + " x " + std::to_string(samples) + " from block " + std::to_string(list.size()));
    for (std::size_t i = 0; i < count; ++i) {
      Block b;
      b.position = next_;
      b.samples = samples;
      b.awake = nanoseconds(std::llround(at(next_)));
      b.captured = wall(b.awake);
      next_ += samples;
      b.captured_by = nanoseconds(std::llround(end(next_)));
      const double left = std::max({end(next_) + double(late().count()), handled_, held_until_});
      handled_ = left;
      b.handled = nanoseconds(std::llround(left));
      list.push_back(b);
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
    nanoseconds captured_by{};  // the awake time its last sample was captured
    nanoseconds handled{};      // the awake time it left the chain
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
  double handled_ = 0;      // awake time the last block left, in ns
  double held_until_ = 0;
  double last_sleep_ = 0;
  std::vector<std::pair<nanoseconds, nanoseconds>> steps;  // (awake time, set by)
};

inline std::function<nanoseconds()> jitter(std::mt19937& random) {
  return [&random] { return microseconds(std::uniform_int_distribution<int>(0, 5000)(random)); };
}

inline std::vector<Stamp> stamp_all(const Timeline& t) {
  StreamClock clock;
  std::vector<Stamp> out;
  for (std::size_t k = 0; k < t.list.size(); ++k) out.push_back(clock.stamp(t.list[k].samples, t.handled(k)));
  return out;
}

// The stamps against the capture times (`test::expect_capture_times`); the blocks captured
// before a sleep and handled after it are told the wake as the stream sees it. A sleep of a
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
      woke = k == 0 ? t.wall(b.handled) - block_length(b.samples) : t.wall(before) + slept;
    }
    const nanoseconds cut_by = t.slept(b.awake, b.handled);
    const bool cut = woke && cut_by > 1ms;
    const bool on_time = b.handled <= b.captured_by + 5ms;
    checked.push_back({b.position, b.samples, stamps.at(k), b.captured, t.wall(b.handled), on_time, cut ? 0ns : cut_by,
                       cut ? woke : std::nullopt});
  }
  return nimbrel::test::expect_capture_times(checked, t.gaps);
}

}  // namespace nimbrel::test::stream_timeline
