#pragma once
// ClockedPlayer: one long-lived pacat playing into a sink of the test sound server (PulseServer
// sets PULSE_SERVER), fed through a pipe in 20 ms blocks on the clock, silence between sounds.
// A sound starts at a block boundary and its time on the wall clock is known to within about a
// block, where a player started per sound adds the unknown time of its start and connection.
//
// Between sounds the playing side keeps no backlog: when the feeder or pacat falls behind (a
// loaded machine), silence is dropped rather than queued, and a sound starts only once the
// pipe holds at most one block, so what is written now plays now. While a sound plays the
// feeder keeps it about 0.4 s ahead in the pipe, so a late feeder does not stretch it; a stall
// of pacat or of the server still does: the sink runs dry and plays silence inside the sound.
// The times reported are those at which pacat took the marked samples from the pipe (its own
// buffer holds the sinks' clock, 20 ms unless set otherwise), so a stall before a sample delays
// its time as it delays its sound, and a stall inside a sentence's speech shows as the time it
// took to play beyond its length (`Said::held`): the speech before such a stall may be too short
// to be heard as speech.
//
// Sounds that must lie a set time apart are played as one (`say_apart`): the silence between
// them is then part of the stream, whatever the test's own thread is doing meanwhile.
//
// Threads: one feeder thread (`std::jthread`), and pacat. The queue of sounds is behind one
// mutex (a leaf).
//
// `test::ClockedPlayer` (clocked_player.hpp) keeps one pacat playing into a sink, fed through a
// pipe in 20 ms blocks on the clock (silence between sounds, dropped rather than queued when
// anything falls behind; a sound starts on a pipe holding at most a block and is kept a few blocks
// ahead while it plays; a sample's time is when pacat takes it from the pipe, so a stalled pacat
// delays the time with the sound), so `say` knows when a sentence's speech began and ended on the
// wall clock to within a block or two, and how long the player was held up inside it. `say_apart` plays sentences as one sound with a set gap
// between their speech, so the gap does not depend on how late the test's thread wakes.
// `test::crisp_sentences` (speech.hpp) are sentences whose onset and end the detector finds within
// about 0.1 s.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/pulse_server.hpp"
#include "tests/support/speech.hpp"

namespace nimbrel::test {

class ClockedPlayer {
 public:
  using Clock = std::chrono::system_clock;
  // When a sound played: its first sample, and the end of its last.
  struct Played {
    Clock::time_point start, end;
    std::vector<Clock::time_point> marks;  // when each marked sample was played
  };
  // When a sound was spoken: the first and the end of the last sample louder than 0.05, and how
  // much longer than its samples last it took from the one to the other (a stall of pacat or of
  // the server inside the speech, which the stream carries as silence).
  struct Said {
    Clock::time_point onset, end;
    std::chrono::nanoseconds held{0};
  };

  // Plays into `sink` at `rate` (mono float samples) as the client `client`; every sound must
  // have that rate. pacat asks for `latency`: a sink runs at the smallest latency its clients
  // ask for, and a longer one leaves the pace to the recorders under test (the times are then
  // known to within that latency).
  ClockedPlayer(const std::string& sink, std::uint32_t rate, const std::string& client = "clocked-player",
                std::chrono::milliseconds latency = audio_clock())
      : rate_(rate), block_(rate / 50) {
    const std::string rate_arg = "--rate=" + std::to_string(rate);
    const std::string client_arg = "--client-name=" + client;
    const std::string latency_arg = "--latency-msec=" + std::to_string(latency.count());
    ::signal(SIGPIPE, SIG_IGN);  // a pacat that died shows as a failed write, not a killed test
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      execlp("pacat", "pacat", "--playback", "--raw", "--format=float32le", "--channels=1", latency_arg.c_str(),
             rate_arg.c_str(), client_arg.c_str(), "-d", sink.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[0]);
    fd_ = fds[1];
    // Room for a second of sound, so the feeder's lead never waits on the pipe (a smaller pipe
    // only makes the feeder wait while it writes).
    (void)::fcntl(fd_, F_SETPIPE_SZ, int(rate * sizeof(float)));
    feeder_ = std::jthread([this](std::stop_token stop) { feed(stop); });
  }

  ~ClockedPlayer() {
    feeder_ = {};
    ::close(fd_);
    if (!wait_exit(pid_, std::chrono::seconds(5))) {
      ::kill(pid_, SIGKILL);
      wait_exit(pid_, std::chrono::seconds(5));
    }
  }
  ClockedPlayer(const ClockedPlayer&) = delete;
  ClockedPlayer& operator=(const ClockedPlayer&) = delete;

  // Plays `sound` and tells when its speech began and ended.
  Said say(const Sound& sound) { return say_apart({&sound}, std::chrono::nanoseconds(0)).front(); }

  // Plays the sounds in one go, `gap` of silence between the end of one's speech and the onset
  // of the next's (silence around their speech in the sounds themselves is cut to fit), and
  // tells when each was said.
  std::vector<Said> say_apart(const std::vector<const Sound*>& sounds, std::chrono::nanoseconds gap) {
    return say_with_gaps(sounds, std::vector<std::chrono::nanoseconds>(sounds.size(), gap));
  }

  // As `say_apart`, with gaps[i] of silence before the onset of sounds[i + 1].
  std::vector<Said> say_with_gaps(const std::vector<const Sound*>& sounds,
                                  const std::vector<std::chrono::nanoseconds>& gaps) {
    Sound joined{{}, rate_};
    std::vector<std::size_t> marks;  // onset and end of each sound's speech, in `joined`
    for (const Sound* sound : sounds) {
      if (sound->rate != rate_) throw std::invalid_argument("the player runs at another rate");
      auto [first, last] = speech_of(*sound);
      if (marks.empty()) {
        joined.samples.assign(sound->samples.begin(), sound->samples.begin() + std::ptrdiff_t(first));
      } else {
        const auto gap = gaps.at(marks.size() / 2 - 1);
        joined.samples.resize(marks.back() + std::size_t(gap.count() * std::int64_t(rate_) / 1'000'000'000), 0.0f);
      }
      marks.push_back(joined.samples.size());
      joined.samples.insert(joined.samples.end(), sound->samples.begin() + std::ptrdiff_t(first),
                            sound->samples.begin() + std::ptrdiff_t(last));
      marks.push_back(joined.samples.size());
    }
    // The last sound's own trailing silence.
    const Sound& tail = *sounds.back();
    joined.samples.insert(joined.samples.end(), tail.samples.begin() + std::ptrdiff_t(speech_of(tail).second),
                          tail.samples.end());
    Played played = play(joined, marks);
    std::vector<Said> said;
    for (std::size_t i = 0; i + 1 < played.marks.size(); i += 2) {
      const auto took = played.marks[i + 1] - played.marks[i];
      const auto held = std::chrono::duration_cast<std::chrono::nanoseconds>(took) - span(marks[i + 1] - marks[i]);
      said.push_back({played.marks[i], played.marks[i + 1], std::max(held, std::chrono::nanoseconds(0))});
    }
    return said;
  }

  // The first and the end of the last sample louder than 0.05 (0, 0 for a silent sound).
  static std::pair<std::size_t, std::size_t> speech_of(const Sound& sound) {
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < sound.samples.size(); ++i) {
      if (std::abs(sound.samples[i]) > 0.05f) {
        if (last == 0) first = i;
        last = i + 1;
      }
    }
    return {first, last};
  }

  // Plays `sound` after the sounds queued before it; returns once pacat has taken all of it,
  // with the times at which the samples at `marks` (indices up to its length) were played.
  Played play(const Sound& sound, std::vector<std::size_t> marks = {}) {
    if (sound.rate != rate_) throw std::invalid_argument("the player runs at another rate");
    std::unique_lock lock(mutex_);
    std::size_t id = next_id_++;
    marks.insert(marks.begin(), 0);
    marks.push_back(sound.samples.size());
    std::vector<std::optional<Clock::time_point>> times(marks.size());
    queue_.push_back(Job{id, sound.samples, 0, std::nullopt, std::move(marks), std::move(times)});
    done_.wait(lock, [&] { return finished_.size() > id && finished_[id]; });
    return *finished_[id];
  }

 private:
  struct Job {
    std::size_t id;
    std::vector<float> samples;
    std::size_t at = 0;                        // samples written so far
    std::optional<std::uint64_t> base;         // the stream position of its first sample
    std::vector<std::size_t> marks;            // its start, the caller's marks, its end
    std::vector<std::optional<Clock::time_point>> marked;
  };

  // Seconds of audio waiting in the pipe.
  std::chrono::nanoseconds backlog() const {
    int bytes = 0;
    if (::ioctl(fd_, FIONREAD, &bytes) != 0) bytes = 0;
    return std::chrono::nanoseconds(std::int64_t(bytes / sizeof(float)) * 1'000'000'000 / rate_);
  }

  std::chrono::nanoseconds span(std::size_t samples) const {
    return std::chrono::nanoseconds(std::int64_t(samples) * 1'000'000'000 / rate_);
  }

  // Times the marks that pacat has taken from the pipe by now (everything written but what
  // still waits in it), and finishes the jobs whose marks are all timed. Times are taken when
  // pacat reads a sample, not when it is written, so a stalled pacat delays them too.
  void settle(Clock::time_point now, std::uint64_t waiting_samples) {
    const std::uint64_t taken = written_ - std::min(written_, waiting_samples);
    for (auto it = queue_.begin(); it != queue_.end() && it->base;) {
      Job& job = *it;
      bool all = true;
      for (std::size_t m = 0; m < job.marks.size(); ++m) {
        const std::uint64_t pos = *job.base + job.marks[m];
        if (!job.marked[m] && pos <= taken) job.marked[m] = now - span(std::size_t(taken - pos));
        all = all && job.marked[m];
      }
      if (!all || job.at < job.samples.size()) break;
      Played played{*job.marked.front(), *job.marked.back(), {}};
      for (std::size_t m = 1; m + 1 < job.marked.size(); ++m) played.marks.push_back(*job.marked[m]);
      if (finished_.size() <= job.id) finished_.resize(job.id + 1);
      finished_[job.id] = std::move(played);
      it = queue_.erase(it);
      done_.notify_all();
    }
  }

  // The job being written: the first not yet written whole.
  Job* writing() {
    for (auto& job : queue_)
      if (job.at < job.samples.size()) return &job;
    return nullptr;
  }

  void feed(std::stop_token stop) {
    constexpr auto kBlock = std::chrono::milliseconds(20);
    constexpr auto kAhead = std::chrono::milliseconds(400);  // kept in the pipe while a sound plays
    std::vector<float> block(block_);
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      std::this_thread::sleep_until(next);
      next += kBlock;
      auto now = std::chrono::steady_clock::now();
      if (now > next + 3 * kBlock) next = now;  // fell behind: carry on from now, no catching up
      auto waiting = backlog();
      std::unique_lock lock(mutex_);
      settle(Clock::now(), std::uint64_t(waiting.count()) * rate_ / 1'000'000'000);
      Job* job = writing();
      bool sounding = job && job->base;
      // Silence is only written to keep the stream running; a sound starts on a (nearly) empty
      // pipe, and once started is kept a few blocks ahead.
      if (!sounding && waiting > kBlock) continue;
      if (!job) {
        std::fill(block.begin(), block.end(), 0.0f);
        written_ += block_;
        lock.unlock();
        write_all(block);
        continue;
      }
      while (job && waiting < kAhead) {
        std::fill(block.begin(), block.end(), 0.0f);
        if (!job->base) job->base = written_;
        std::size_t n = std::min(block_, job->samples.size() - job->at);
        std::copy_n(job->samples.begin() + std::ptrdiff_t(job->at), n, block.begin());
        job->at += n;
        written_ += block_;
        const bool last = job->at == job->samples.size();
        lock.unlock();
        write_all(block);
        lock.lock();
        if (last) break;  // the next sound waits for a (nearly) empty pipe
        waiting += span(block_);
        job = writing();
      }
    }
  }

  void write_all(const std::vector<float>& block) {
    const char* p = reinterpret_cast<const char*>(block.data());
    std::size_t left = block.size() * sizeof(float);
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n <= 0) return;  // pacat is gone; the test's checks will tell
      p += n;
      left -= std::size_t(n);
    }
  }

  const std::uint32_t rate_;
  const std::size_t block_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Job> queue_;
  std::size_t next_id_ = 0;
  std::vector<std::optional<Played>> finished_;
  std::uint64_t written_ = 0;  // samples written to the pipe so far (feeder thread, under the mutex)
  std::jthread feeder_;
};

}  // namespace nimbrel::test
