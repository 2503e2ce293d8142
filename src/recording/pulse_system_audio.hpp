#pragma once
// PulseSystemCapture: system audio from PulseAudio (or PipeWire through pipewire-pulse): the
// monitor of the default sink, recorded as 48 kHz stereo floats in fragments of about 100 ms
// (as the microphone's) and conditioned by a fresh `SystemAudioChain` per stream. The program plays nothing itself, so
// there is no sound of its own to leave out.
//
// It follows the default sink: each stream watches the server, and when the default sink
// changes (a headset plugged in, another output chosen), the start's supervisor builds a stream
// on the new sink's monitor and swaps it in under the slot lock, the old stream recording until
// the new one runs ("system audio follows the default output: {}", info). That is no failure:
// the back-off below is left as it is, and the old stream stays when the new one cannot be built
// ("system audio stays on the previous output: {}").
//
// When a running stream stops (its sink went away, the server closed the connection), it logs
// "system-audio stream stopped: {}" and leaves a notice for the start's supervisor, which
// rebuilds the stream after a growing wait: 1 unit after a stream that ran at least
// `steady_run`, otherwise the wait reached so far; then 1, 2, 4, 8, 16, 30, 30, … units while
// rebuilds fail ("system-audio restart failed, retrying: {}").
//
// Threads and locks: each `start` owns one supervisor thread (a `std::jthread`) and each
// stream one libpulse main-loop thread (the chain runs there). `stop` marks the run stopping
// and takes its stream under the run's slot lock, then stops the supervisor and waits for it:
// its waits for notices and its back-off sleeps end at once on the stop. A rebuilt stream is
// built paused and started only under the slot lock after checking that no stop came first.
// `start` and `stop` are called from one thread (the capture supervisor).
//
// `PulseSystemCapture` (`pulse_system_audio`): `@DEFAULT_MONITOR@`, 48 kHz stereo, through a fresh
// `SystemAudioChain` per stream (non-finite samples to 0, mono, 48 → 16 kHz, loudness with the
// system gate). A stream that stops leaves a notice (channel of 1) for the start's supervisor
// (`std::jthread`), which rebuilds it after 1, 2, 4, … 30 steps of
// `SystemAudioSettings::backoff_unit`; its waits end at once on `stop`, which joins it, and a
// rebuilt stream is built paused and started only under the slot lock after checking for a stop. It
// follows the default sink: each stream's connection subscribes to the server's changes
// (`Connection::watch_default_monitor`) and leaves a "moved" notice when the default sink's monitor
// is no longer its source; the supervisor then builds a stream there and swaps it in under the slot
// lock (the old one runs until then, and stays when the build fails; no back-off). Notices carry
// their stream's number, so those of a replaced stream are passed over.
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "recording/system_audio.hpp"

namespace nimbrel::recording {

// The monitor of whichever sink is the default one.
inline constexpr const char* default_monitor = "@DEFAULT_MONITOR@";

struct SystemAudioSettings {
  // The back-off's step.
  std::chrono::milliseconds backoff_unit{1000};
  // A stream that ran at least this long is rebuilt after one step.
  std::chrono::milliseconds steady_run{60000};
  // The source recorded; on `default_monitor` the capture follows the default sink.
  std::string source = default_monitor;
};

class PulseSystemCapture final : public SystemAudioCapture {
 public:
  explicit PulseSystemCapture(SystemAudioSettings settings = {});
  ~PulseSystemCapture() override;

  Result<void> start(Sender<AudioFrame> tx) override;
  void stop() override;

  struct Run;

 private:
  SystemAudioSettings settings_;
  std::shared_ptr<Run> run_;
  std::jthread supervisor_;
};

}  // namespace nimbrel::recording
