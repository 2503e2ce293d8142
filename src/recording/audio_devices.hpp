#pragma once
// AudioDevices: the microphone and system audio started and stopped together, the program's
// `Devices`. `start` opens the configured microphone (a fresh conditioning chain each time)
// and, when enabled, system audio, whose failure is only logged; it reports the outcome with
// "status:changed": {"recording": true} after a success, {"recording": false, "error": TEXT}
// after the first failure of a run of failures (later ones stay quiet until a success).
// `stop` closes both (system audio even when it is disabled) and sends "audio:level" 0.
//
// A microphone stream that fails while running (unplugged, server gone) marks the devices
// failed: the error is logged as "mic stream error: {}" and reported with "status:changed"
// under the same once-per-run rule, and `failed()` tells the supervisor to stop and start
// them again.
//
// Threads and locks: `start` and `stop` run on the capture supervisor thread only. The
// microphone's data callback and error handler run on the host's thread; the error handler
// shares only two atomic flags and the event sink with the rest. No locks of its own.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "recording/audio_frame.hpp"
#include "recording/devices.hpp"
#include "recording/mic_host.hpp"
#include "recording/mixer.hpp"
#include "recording/system_audio.hpp"

namespace nimbrel::recording {

// The payload of "status:changed": {"recording": true}, or {"recording": false, "error": TEXT}.
nlohmann::json status_payload(const std::string* error);

// The two settings the devices read once, when they are built.
struct DeviceSettings {
  std::string mic_device = "default";  // "default" or an input device's name
  bool system_audio_enabled = true;
};

// What the recorder connects to the devices. Every member may be empty.
struct DeviceHooks {
  EventSink emit;                      // "status:changed" and "audio:level"
  std::function<void()> before_start;  // at each start, before the microphone opens
  std::function<void()> on_start;      // after each successful start, before "status:changed"
  std::function<void()> on_stop;       // after each stop, before "audio:level"
  // After each failed start, with the failure's message, before the "status:changed" of the
  // first failure of a run.
  std::function<void(const std::string& error)> on_start_failed;
};

class AudioDevices final : public Devices {
 public:
  AudioDevices(std::shared_ptr<MicHost> host, std::unique_ptr<SystemAudioCapture> system, Sender<AudioFrame> mic_tx,
               Sender<AudioFrame> system_tx, DeviceSettings settings, DeviceHooks hooks);
  ~AudioDevices() override;

  Result<void> start() override;
  void stop() override;
  bool failed() const override;

 private:
  // What the running stream's error handler touches; it holds a weak reference to this, not
  // to the devices.
  struct Health {
    std::atomic<bool> failed{false};
    std::atomic<bool> error_reported{false};
    EventSink emit;
    void report(const std::string& error);
  };

  std::shared_ptr<MicHost> host_;
  std::unique_ptr<SystemAudioCapture> system_;
  Sender<AudioFrame> mic_tx_;
  Sender<AudioFrame> system_tx_;
  DeviceSettings settings_;
  DeviceHooks hooks_;
  std::shared_ptr<Health> health_;
  std::unique_ptr<MicStream> mic_stream_;
};

}  // namespace nimbrel::recording
