#pragma once
// `Devices`: the audio devices as the capture supervisor drives them. The program's one
// implementation is `AudioDevices` (audio_devices.hpp); tests use `FakeDevices`
// (tests/support/fake_devices.hpp).
//
// `Devices` (start, stop, `failed`) is what the capture supervisor drives; `AudioDevices` is the
// program's: it opens the microphone through a `MicHost` (a fresh `MicChain` per stream) and, when
// enabled, starts the `SystemAudioCapture` (a refusal is only logged). A start sends
// "status:changed" {"recording": true}; the first failure of a run of failures sends {"recording":
// false, "error": TEXT}. A microphone stream that fails while running logs "mic stream error: {}",
// reports under the same once-per-run rule and makes `failed()` true, so the supervisor stops and
// starts the devices again. `stop` closes both (system audio even when disabled) and sends
// "audio:level" 0. The recorder's hooks run after each start, failed start and stop; they keep
// `AppState::recording_failures` (reported by `get_status` as `error`), which the pipeline's model
// load and the bootstrap's download also set and clear.
#include "core/error.hpp"

namespace nimbrel::recording {

class Devices {
 public:
  virtual ~Devices() = default;

  // Starts capture. Called only while the devices are stopped; a failure leaves them stopped
  // and its outermost message describes what went wrong.
  virtual Result<void> start() = 0;

  // Stops capture; cannot fail. Called only while the devices run (a failed run included).
  virtual void stop() = 0;

  // True once capture that was running has failed and delivers no more sound (the microphone
  // was unplugged, the sound server went away). The supervisor then stops and starts the
  // devices again. False while stopped and after every successful start. Any thread.
  virtual bool failed() const = 0;
};

}  // namespace nimbrel::recording
