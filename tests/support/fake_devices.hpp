#pragma once
// Stand-ins for the audio devices and their parts in tests: `FakeDevices` (the capture
// supervisor's `Devices`), `FakeSystemCapture` and `FakeMicHost` with its streams. Each records
// what was asked of it and answers as scripted; all are safe to use from any thread.
#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/channel.hpp"
#include "recording/audio_frame.hpp"
#include "recording/devices.hpp"
#include "recording/mic_host.hpp"
#include "recording/system_audio.hpp"

namespace nimbrel::testing {

// Devices whose starts succeed unless failures are queued; `fail_running` makes a running
// capture fail as an unplugged microphone does.
class FakeDevices : public recording::Devices {
 public:
  Result<void> start() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("start");
    if (!start_failures_.empty()) {
      std::string text = std::move(start_failures_.front());
      start_failures_.pop_front();
      return fail(std::move(text));
    }
    running_ = true;
    failed_ = false;
    return {};
  }
  void stop() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("stop");
    running_ = false;
    failed_ = false;
  }
  bool failed() const override {
    std::lock_guard lock(mutex_);
    return failed_;
  }

  // Scripting: the next starts fail with these messages, in order.
  void fail_next_starts(std::vector<std::string> messages) {
    std::lock_guard lock(mutex_);
    for (auto& m : messages) start_failures_.push_back(std::move(m));
  }
  // A running capture breaks (ignored while stopped).
  void fail_running() {
    std::lock_guard lock(mutex_);
    if (running_) failed_ = true;
  }

  // What happened: "start" and "stop", in order (failed starts included).
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool running() const {
    std::lock_guard lock(mutex_);
    return running_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<std::string> start_failures_;
  std::vector<std::string> calls_;
  bool running_ = false;
  bool failed_ = false;
};

// System audio that starts unless told to refuse; while started it holds the sender, so a
// test can feed frames as the platform would.
class FakeSystemCapture : public recording::SystemAudioCapture {
 public:
  struct Log {
    std::mutex mutex;
    std::vector<std::string> calls;  // "start", "stop"
    std::optional<std::string> refusal;
    std::optional<Sender<recording::AudioFrame>> tx;
    std::chrono::milliseconds start_time{0};  // how long a start takes, as a server connection can
  };

  explicit FakeSystemCapture(std::shared_ptr<Log> log) : log_(std::move(log)) {}

  Result<void> start(Sender<recording::AudioFrame> tx) override {
    std::chrono::milliseconds start_time;
    {
      std::lock_guard lock(log_->mutex);
      start_time = log_->start_time;
    }
    std::this_thread::sleep_for(start_time);
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("start");
    if (log_->refusal) return fail(*log_->refusal);
    log_->tx = std::move(tx);
    return {};
  }
  void stop() override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("stop");
    log_->tx.reset();
  }

 private:
  std::shared_ptr<Log> log_;
};

// A microphone host with a scripted device list; an opened stream holds the sender and the
// error handler until it is closed, so a test can feed frames and break the stream.
class FakeMicHost : public recording::MicHost {
 public:
  Result<std::vector<std::string>> input_devices() override {
    std::lock_guard lock(mutex_);
    if (enumeration_error_) return fail(*enumeration_error_);
    return devices_;
  }

  Result<std::unique_ptr<recording::MicStream>> open(const std::string& device, Sender<recording::AudioFrame> tx,
                                                     recording::StreamErrorHandler on_error) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(device);
    if (device == "default") {
      if (devices_.empty()) return fail("no default input device");
    } else if (std::find(devices_.begin(), devices_.end(), device) == devices_.end()) {
      return fail("input device not found: " + device);
    }
    auto live = std::make_shared<Live>(Live{std::move(tx), std::move(on_error)});
    live_ = live;
    return std::unique_ptr<recording::MicStream>(new Stream(this, live));
  }

  void set_devices(std::vector<std::string> devices) {
    std::lock_guard lock(mutex_);
    devices_ = std::move(devices);
  }
  void fail_enumeration(std::string text) {
    std::lock_guard lock(mutex_);
    enumeration_error_ = std::move(text);
  }
  // The open stream fails with the host's text, as an unplugged device does.
  void break_stream(const std::string& text) {
    std::shared_ptr<Live> live;
    {
      std::lock_guard lock(mutex_);
      live = live_;
    }
    if (live && live->on_error) live->on_error(text);
  }
  // Offers a block on the open stream's sender; false when no stream is open.
  bool feed(recording::AudioFrame frame) {
    std::lock_guard lock(mutex_);
    if (!live_) return false;
    return live_->tx.try_send(std::move(frame)) == SendStatus::sent;
  }
  bool stream_open() const {
    std::lock_guard lock(mutex_);
    return live_ != nullptr;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  struct Live {
    Sender<recording::AudioFrame> tx;
    recording::StreamErrorHandler on_error;
  };
  class Stream : public recording::MicStream {
   public:
    Stream(FakeMicHost* host, std::shared_ptr<Live> live) : host_(host), live_(std::move(live)) {}
    ~Stream() override {
      std::lock_guard lock(host_->mutex_);
      if (host_->live_ == live_) host_->live_.reset();
    }

   private:
    FakeMicHost* host_;
    std::shared_ptr<Live> live_;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> devices_;
  std::optional<std::string> enumeration_error_;
  std::vector<std::string> opened_;
  std::shared_ptr<Live> live_;
};

}  // namespace nimbrel::testing
