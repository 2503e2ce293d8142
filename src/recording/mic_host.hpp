#pragma once
// `MicHost`: where microphones come from. The program's host is PulseAudio (`PulseMicHost`,
// pulse_mic.hpp); tests use `FakeMicHost` (tests/support/fake_devices.hpp).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "recording/audio_frame.hpp"

namespace nimbrel::recording {

// A playing microphone stream; destroying it stops and closes the stream (no callback runs
// after the destructor returns).
class MicStream {
 public:
  virtual ~MicStream() = default;
};

// Called on the host's own thread when a playing stream fails for good (the device went away,
// the server closed the connection), with the host's text.
using StreamErrorHandler = std::function<void(const std::string& text)>;

class MicHost {
 public:
  virtual ~MicHost() = default;

  // The names of the input devices, in the host's order (no "default").
  virtual Result<std::vector<std::string>> input_devices() = 0;

  // Opens `device` ("default", or an input device's name, matched byte for byte) with the
  // device's own rate and channel count, runs a fresh `MicChain` sending on `tx` in its data
  // callback, and starts it. Errors: "no default input device", "input device not found: {}",
  // or the host's own.
  virtual Result<std::unique_ptr<MicStream>> open(const std::string& device, Sender<AudioFrame> tx,
                                                  StreamErrorHandler on_error) = 0;
};

// What the settings page offers: "default", then every input device of the host.
Result<std::vector<std::string>> list_mic_devices(MicHost& host);

}  // namespace nimbrel::recording
