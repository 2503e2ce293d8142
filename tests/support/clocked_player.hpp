#pragma once
// ClockedPlayer: one long-lived pacat playing into a sink of the test sound server (PulseServer
// sets PULSE_SERVER), fed through a pipe in 20 ms blocks on the clock, silence between sounds.
// A sound starts at a block boundary and its time on the wall clock is known to within about a
// block, where a player started per sound adds the unknown time of its start and connection.
//
// The playing side keeps no backlog: when the feeder or pacat falls behind (a loaded machine),
// silence is dropped rather than queued, and a sound starts only on an empty pipe, so what is
// written now plays now. A stall while a sound plays stretches that sound; its `end` says so.
//
// Threads: one feeder thread (`std::jthread`), and pacat. The queue of sounds is behind one
// mutex (a leaf).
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
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/speech.hpp"

namespace nimbrel::test {

class ClockedPlayer {
 public:
  using Clock = std::chrono::system_clock;
  // When a sound played: its first sample, and the end of its last.
  struct Played {
    Clock::time_point start, end;
  };
  // When a sound was spoken: the first and the end of the last sample louder than 0.05.
  struct Said {
    Clock::time_point onset, end;
  };

  // Plays into `sink` at `rate` (mono float samples); every sound must have that rate.
  ClockedPlayer(const std::string& sink, std::uint32_t rate) : rate_(rate), block_(rate / 50) {
    const std::string rate_arg = "--rate=" + std::to_string(rate);
    ::signal(SIGPIPE, SIG_IGN);  // a pacat that died shows as a failed write, not a killed test
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_ = fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      ::close(fds[0]);
      ::close(fds[1]);
      execlp("pacat", "pacat", "--playback", "--raw", "--format=float32le", "--channels=1", "--latency-msec=20",
             rate_arg.c_str(), "--client-name=clocked-player", "-d", sink.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    ::close(fds[0]);
    fd_ = fds[1];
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
  Said say(const Sound& sound) {
    std::size_t first = 0, last = 0;
    for (std::size_t i = 0; i < sound.samples.size(); ++i) {
      if (std::abs(sound.samples[i]) > 0.05f) {
        if (last == 0) first = i;
        last = i + 1;
      }
    }
    Played played = play(sound);
    // A stall while playing stretches the sound: its end is counted back from where it ended.
    return {played.start + span(first), played.end - span(sound.samples.size() - last)};
  }

  // Plays `sound` after the sounds queued before it; returns once it has all been handed over.
  Played play(const Sound& sound) {
    if (sound.rate != rate_) throw std::invalid_argument("the player runs at another rate");
    std::unique_lock lock(mutex_);
    std::size_t id = next_id_++;
    queue_.push_back(Job{id, sound.samples, 0, std::nullopt});
    done_.wait(lock, [&] { return finished_.size() > id && finished_[id]; });
    return *finished_[id];
  }

 private:
  struct Job {
    std::size_t id;
    std::vector<float> samples;
    std::size_t at = 0;
    std::optional<Clock::time_point> start;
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

  void feed(std::stop_token stop) {
    constexpr auto kBlock = std::chrono::milliseconds(20);
    std::vector<float> block(block_);
    auto next = std::chrono::steady_clock::now();
    while (!stop.stop_requested()) {
      std::this_thread::sleep_until(next);
      next += kBlock;
      auto now = std::chrono::steady_clock::now();
      if (now > next + 3 * kBlock) next = now;  // fell behind: carry on from now, no catching up
      auto waiting = backlog();
      std::unique_lock lock(mutex_);
      bool sounding = !queue_.empty() && queue_.front().start;
      // Silence is only written to keep the stream running; a sound starts on an empty pipe.
      if (!sounding && waiting > kBlock) continue;
      std::fill(block.begin(), block.end(), 0.0f);
      if (!queue_.empty() && (sounding || waiting == std::chrono::nanoseconds(0))) {
        Job& job = queue_.front();
        auto at_play = Clock::now() + waiting;
        if (!job.start) job.start = at_play;
        std::size_t n = std::min(block_, job.samples.size() - job.at);
        std::copy_n(job.samples.begin() + std::ptrdiff_t(job.at), n, block.begin());
        job.at += n;
        if (job.at == job.samples.size()) {
          if (finished_.size() <= job.id) finished_.resize(job.id + 1);
          finished_[job.id] = Played{*job.start, at_play + span(n)};
          queue_.pop_front();
          done_.notify_all();
        }
      }
      lock.unlock();
      write_all(block);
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
  std::jthread feeder_;
};

}  // namespace nimbrel::test
