#pragma once
// PulseMicHost: microphones on PulseAudio (or PipeWire through pipewire-pulse). The input
// devices are the sources that are not the monitor of a sink, named by their source names.
// "default" is the server's default source when that is not a monitor, else the first input
// device. A stream records the device's own rate and channels as floats in fragments of about
// 100 ms and runs a fresh `MicChain` in its data callback; it does not follow another device
// when its own goes away, so an unplugged microphone fails the stream.
//
// Threads and locks: every call opens its own connection to the server; each open stream owns
// one (libpulse's threaded main loop, one thread, on which the chain and the error handler
// run). The host itself keeps no state.
//
// `PulseMicHost` (`pulse_mic`): the input devices are the sources that are not monitors, by source
// name; "default" is the server's default source unless that is a monitor, else the first input.
// The device's own rate and channels; a removed device fails the stream. `list_mic_devices`
// (command) is "default" plus these names.
#include "recording/mic_host.hpp"

namespace nimbrel::recording {

class PulseMicHost final : public MicHost {
 public:
  Result<std::vector<std::string>> input_devices() override;
  Result<std::unique_ptr<MicStream>> open(const std::string& device, Sender<AudioFrame> tx,
                                          StreamErrorHandler on_error) override;
};

}  // namespace nimbrel::recording
