#pragma once
// `SystemAudioCapture`: the capture of what the computer plays. The program's implementation
// records the monitor of PulseAudio's default sink (`PulseSystemCapture`,
// pulse_system_audio.hpp); tests use `FakeSystemCapture` (tests/support/fake_devices.hpp).
#include "core/channel.hpp"
#include "core/error.hpp"
#include "recording/audio_frame.hpp"

namespace nimbrel::recording {

class SystemAudioCapture {
 public:
  virtual ~SystemAudioCapture() = default;

  // Starts capture, each conditioned block offered to `tx` without waiting. A failure of the
  // first opening is returned; once running, the capture rebuilds itself when the stream stops.
  virtual Result<void> start(Sender<AudioFrame> tx) = 0;

  // Stops capture and whatever rebuilds it; returns at once even during a back-off wait.
  // Harmless when not started.
  virtual void stop() = 0;
};

}  // namespace nimbrel::recording
