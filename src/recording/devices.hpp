#pragma once
// `Devices`: the audio devices as the capture supervisor drives them. The program's one
// implementation is `AudioDevices` (audio_devices.hpp); tests use `FakeDevices`
// (tests/support/fake_devices.hpp).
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
