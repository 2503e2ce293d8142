#pragma once
// The blocks that travel between the audio threads: conditioned microphone or system audio
// (`AudioFrame`) and the mixer's output (`MixedFrame`). Both are mono 32-bit float samples at
// 16,000 Hz with a UTC time stamp; they travel over bounded channels of `block_queue_capacity`.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <optional>
#include <vector>

namespace nimbrel::recording {

using Stamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// The rate of every block after conditioning.
inline constexpr std::uint32_t block_rate = 16000;
// The capacity of each audio channel; a full channel drops the offered block.
inline constexpr std::size_t block_queue_capacity = 256;

// One conditioned block. Its samples lie within the limiter's ceiling (±0.8912509) and it is
// stamped with the time its first sample was captured. A microphone block's stamp comes from
// its stream's `StreamClock`: the samples counted since the stream began, on the earliest start
// the times its blocks left the chain allow, so a backlog handled late keeps its capture times,
// after a gap in the samples (samples the sound server dropped, a source back late after a wake)
// the stamps follow the clock again, and nothing that leaves the chain after a wake is stamped
// before it. A system-audio block is stamped as it leaves its chain less its length
// (`first_sample_stamp`); the mixer does not use those stamps.
struct AudioFrame {
  std::vector<float> samples;
  Stamp captured_at{};
};

// One mixed block: clamped to [-1, 1], stamped with its microphone block's time.
struct MixedFrame {
  std::vector<float> samples;
  Stamp captured_at{};
};

// The current UTC time as a block stamp.
inline Stamp stamp_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The clocks read as a block leaves its chain: the system clock (UTC, which the user or the time
// service may set), the monotonic clock (which never steps and stands still while the machine is
// suspended) and the time the machine has been suspended since it started (`CLOCK_BOOTTIME` less
// the monotonic clock; it grows only at a resume).
struct ClockReading {
  Stamp wall{};
  std::chrono::steady_clock::time_point steady{};
  std::chrono::nanoseconds asleep{0};
};

inline ClockReading read_clocks() {
  // The boot-time clock first: a pause between the two reads makes the time asleep look shorter,
  // never longer, so a loaded thread is not taken for a suspend.
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  const auto steady = std::chrono::steady_clock::now();
  const auto booted = std::chrono::seconds(boot.tv_sec) + std::chrono::nanoseconds(boot.tv_nsec);
  return {stamp_now(), steady, booted - steady.time_since_epoch()};
}

// How long `count` samples at `rate` last (without overflow for years of them).
inline std::chrono::nanoseconds duration_of(std::uint64_t count, std::uint32_t rate) {
  return std::chrono::seconds(count / rate) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(count % rate) * 1'000'000'000 / rate);
}

// How long `samples` samples at `block_rate` last.
inline std::chrono::nanoseconds block_length(std::size_t samples) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(samples) * 1'000'000'000 / block_rate);
}

// The stamp of a block of `samples` samples that leaves its chain now: its first sample's time.
inline Stamp first_sample_stamp(std::size_t samples) { return stamp_now() - block_length(samples); }

// Where a device buffer lies in the read it came with (see `StreamClock`): a host that hands one
// read on in pieces, back to back, says which piece begins it and how much of it follows. The
// default is a whole read.
struct ReadPiece {
  bool first = true;          // the read's first piece
  std::size_t following = 0;  // the read's interleaved samples after this piece
};

// The stamps of one stream's blocks: the time each block's first sample was captured, from the
// samples counted since the stream began, on the earliest start the times the blocks left their
// chain allow. A block leaves its chain no sooner than the last sample the chain was handed was
// captured, so "then less the audio handed to the chain so far" is a time the stream's start
// cannot be later than (the samples the chain still holds, a partial frame or a filter's
// look-ahead, counted: without them the bound would be later by what it holds); a thread that runs
// late (a loaded machine) only makes that bound later. The least bound is taken as the stream's
// start, and it is kept while the stream goes on at the capture's pace for less than `window`
// since: after a gap in the samples (a sound server that drops what a client left unread too long,
// a device that restarts, a source back late after a wake) the blocks come at the capture's pace
// with later bounds, and the stamps follow them within `window` of audio. The device clock's drift
// against the wall clock is followed the same way.
//
// The pace is counted by reads. A read is what the stream's thread is handed at once: a fragment
// the sound server sent, or all that waited for a thread that came late. A host may hand one read
// on in pieces, back to back (PulseAudio in as many as `pa_stream_peek` gives; nothing promises
// one), so the caller tells which blocks come of one read (`begin_read` to `end_read`), when it
// began and the audio the whole read brings: the read's first block counts the whole read, and the
// blocks after it count nothing more and drop no bound. A read counts the audio it brings towards
// the pace, but for a backlog (a read that begins sooner than half its audio after the read before
// began: a thread that ran late, catching up), which counts only the time that passed: what it
// reads at once tells nothing of the capture's pace, and behind a late read its bounds are as late.
// Reads are timed by when they began, not by when their last block left: the pieces of a read may
// take a while (slow to condition, the thread preempted between them), and timed from its last
// block, every read after one whose pieces took more than half its length would look like a
// backlog, so that no bound would be dropped and a gap never followed. A bound is dropped only at
// a read that is not a backlog, against the pace counted before that read, so the read's own bound
// is always among those kept: a block longer than `window` handled late, and the backlog behind it,
// keep their capture times. Untold, each block is a read of its own, and the pieces after a read's
// first come as a backlog: the stamps still follow a gap, but as many times slower as a read has
// pieces (ten pieces of a 100 ms read: 5 s).
//
// The bounds are taken on the monotonic clock, which stands still while the machine is suspended: a
// stream that resumes after a suspend goes on from where it stood. A suspend shows at the first
// block after it, as the time asleep (read with each block) grown by more than a millisecond; a
// shorter one is not told from a pause between the clocks' readings. The samples and the clocks
// cannot tell a backlog the suspend cut (captured before it, handled after the wake) from audio
// captured after the wake and handled in one go, so the suspend is placed right after the last
// block that left before it: no block that leaves after the wake is stamped before it. Audio
// captured after the wake is stamped as after any gap in the samples: as captured when the source
// comes back at once, otherwise off by no more than the time it took to come back until the stamps
// have followed it. A backlog the suspend cut is stamped after the wake (as if its samples had been
// captured after it, never later than it left the chain), where the system clock as it leaves would
// stamp it too. Each stamp is turned into UTC with the system clock read with its block, less the
// monotonic time since its first sample was captured. A stamp is never earlier than the one before
// it on the monotonic clock (a first block handled late makes a bound that the next blocks lower;
// they are stamped with its stamp until their own catch up). A system clock set forward is followed
// at once; one set back by less than `set_back_held` holds the stamps at the last one until it has
// caught up (the time service's corrections), one set back further is followed at once (the stamps
// go back: the user set the clock, and holding them would give that much speech one time).
//
// Threads and locks: one thread at a time (the stream's callback); no lock.
class StreamClock {
 public:
  using Steady = std::chrono::steady_clock::time_point;

  // A system clock set back by less than this holds the stamps until it has caught up.
  static constexpr std::chrono::nanoseconds set_back_held = std::chrono::seconds(1);

  explicit StreamClock(std::chrono::nanoseconds window = std::chrono::milliseconds(500)) : window_(window) {}

  // The blocks stamped from now until `end_read` (or the next `begin_read`) come of one read, which
  // began at `at` (the monotonic clock as its first piece came) and whose pieces bring the audio
  // handed to the chain up to `received` in all.
  void begin_read(std::chrono::nanoseconds received, Steady at) { read_ = Read{received, at, false}; }
  // The read is over: each block from now on is a read of its own, until the next `begin_read`.
  void end_read() { read_.reset(); }

  // The stamp of the stream's next block, of `samples` samples, leaving its chain at `now`, when
  // the chain has been handed `received` of audio so far (the block's and what it still holds);
  // a chain that does not say is taken to hold nothing back.
  Stamp stamp(std::size_t samples, ClockReading now, std::chrono::nanoseconds received = {}) {
    const bool first_block = bounds_.empty();
    // A suspend since the last block: placed right after that block left, so nothing handled
    // after the wake is stamped before it.
    if (!first_block && now.asleep - asleep_ > std::chrono::milliseconds(1)) previous_ = std::max(previous_, last_);
    if (first_block || now.asleep > asleep_) asleep_ = now.asleep;
    // A block after the first of its read goes on with it; the first counts the whole read.
    const bool goes_on = !first_block && read_ && read_->begun;
    Steady began = now.steady;  // when this block's read began (untold: as the block leaves)
    if (read_) {
      received = std::max(received, read_->received);
      if (!read_->begun) began = std::min(began, read_->at);
      read_->begun = true;
    }
    const std::chrono::nanoseconds handed = std::max({received, span(position_ + samples), handed_});
    // The audio the read brings, against the time since the read before began: a backlog counts
    // towards the pace only the time that passed, any other read all of its audio.
    const std::chrono::nanoseconds since = std::max(began - read_began_, std::chrono::nanoseconds(0)),
                                   length = handed - handed_;
    const bool backlog = !first_block && !goes_on && since < length / 2;
    const std::chrono::nanoseconds paced_before = paced_;
    if (!first_block && !goes_on) paced_ += backlog ? since : length;
    handed_ = handed;
    last_ = now.steady;
    if (!goes_on) read_began_ = began;
    const Steady bound = now.steady - handed;
    while (!bounds_.empty() && bounds_.back().start >= bound) bounds_.pop_back();
    bounds_.push_back({paced_, bound});
    // At a read that is not a backlog, the bounds made more than `window` of pace before it are
    // dropped (its own is never among them).
    if (!goes_on && !backlog)
      while (paced_before - bounds_.front().paced > window_) bounds_.pop_front();
    const Steady first = std::max(bounds_.front().start + span(position_), previous_);
    previous_ = first;
    position_ += samples;
    // The first sample lies after the last suspend as placed.
    Stamp stamp = now.wall - (now.steady - first);
    if (!first_block && stamp < last_stamp_ && last_stamp_ - stamp < set_back_held) stamp = last_stamp_;
    last_stamp_ = stamp;
    return stamp;
  }

 private:
  struct Bound {
    std::chrono::nanoseconds paced;  // the stream's pace counted up to the block that made it
    Steady start;                    // the latest the stream's start can be, as that block found
  };
  struct Read {
    std::chrono::nanoseconds received;  // the audio handed to the chain by the read's end
    Steady at;                          // when it began
    bool begun;                         // a block of it has been stamped
  };
  static std::chrono::nanoseconds span(std::uint64_t samples) { return duration_of(samples, block_rate); }

  std::chrono::nanoseconds window_;
  std::uint64_t position_ = 0;
  std::chrono::nanoseconds handed_{0};  // the audio handed to the chain by the last block's read
  std::chrono::nanoseconds paced_{0};   // the stream's pace, counted by reads
  Steady last_{};                       // when the last block left its chain
  Steady read_began_{};                 // when the last block's read began
  Steady previous_{};                   // the last block's stamp (or the last suspend, later)
  std::deque<Bound> bounds_;            // increasing in both, the first the least
  std::optional<Read> read_;            // the read under way, when the caller told one
  std::chrono::nanoseconds asleep_{0};  // the time asleep as the last block found it
  Stamp last_stamp_{};                  // the last block's stamp in UTC
};

}  // namespace nimbrel::recording
