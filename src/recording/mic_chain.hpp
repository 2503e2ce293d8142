#pragma once
// MicChain: the microphone's conditioning chain, run inside the input stream's data callback.
// Each device buffer is converted to floats, averaged to mono, high-passed at 80 Hz (at the
// device's rate), denoised and brought to 16 kHz by `NoiseSuppressor`, loudness-normalised
// with the microphone's gate, stamped with its first sample's time (`StreamClock`: the samples
// counted since the stream began, on the earliest start the times the blocks left allow against
// the audio handed to the chain by then, so a backlog handled late is stamped as captured, not as
// handled, what the chain holds back does not make the stamps late, and after a gap in the
// samples the stamps follow the clock again; a read the host hands on in pieces, as `ReadPiece`
// says, is told to the clock as one read, with when it began and the audio it brings) and offered
// to the microphone channel without waiting. A full
// or closed channel drops the block silently; the stages' state is not rolled back. A buffer
// that yields no samples (an empty one, or one that does not complete a noise-suppressor frame)
// sends nothing.
//
// A chain lives as long as its stream: every opening of the microphone builds a fresh one.
//
// Threads and locks: one thread at a time (the stream's callback) runs a chain; it takes no
// lock, and its only hand-off is `Sender::try_send`, which never waits.
//
// `MicChain` (one per microphone stream, built afresh at every opening, run only by the stream's
// callback, no locks): `convert_i16/u16/f32` (NaN and infinities become 0, so a bad float sample
// cannot poison the filter state), `downmix_to_mono`, `HighPassFilter` (80 Hz, single precision,
// Direct Form I), `NoiseSuppressor` (`SincResampler` up to 48 kHz, RNNoise on 480-sample frames
// scaled ×32768, `SincResampler` down to 16 kHz; a partial frame waits), `LoudnessNormalizer`
// (libebur128 integrated loudness in histogram mode over 512-sample blocks towards -23 LUFS, at
// most +30 dB, unity gain for blocks under the gate RMS 0.006 (system audio: 0.002), per-sample
// smoothing, `TruePeakLimiter` at 0.8912509 with a 159-sample delay), then an `AudioFrame` stamped
// on the way out is offered with `try_send`.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "recording/audio_frame.hpp"
#include "recording/high_pass.hpp"
#include "recording/loudness.hpp"
#include "recording/noise_suppressor.hpp"

namespace nimbrel::recording {

class MicChain {
 public:
  // The chain for a device's rate and channel count (both above 0).
  // `clock` reads the clocks as a block leaves the chain (a test seam).
  static Result<std::unique_ptr<MicChain>> create(std::uint32_t sample_rate, std::uint32_t channels,
                                                  Sender<AudioFrame> tx, ClockReading (*clock)() = read_clocks);

  // One device buffer of interleaved samples, by sample format: a whole read, or (floats) the
  // piece of one that `piece` says.
  void on_i16(std::span<const std::int16_t> samples);
  void on_f32(std::span<const float> samples, ReadPiece piece = {});

  // The steps after conversion: interleaved floats at the device's rate in; the conditioned
  // block at 16 kHz out (empty when nothing completed). Sends nothing.
  std::vector<float> condition(std::span<const float> interleaved);

  std::uint32_t channels() const { return channels_; }

 private:
  MicChain(std::uint32_t sample_rate, std::uint32_t channels, HighPassFilter filter, NoiseSuppressor suppressor, LoudnessNormalizer normalizer,
           Sender<AudioFrame> tx, ClockReading (*clock)());
  void send(std::span<const float> interleaved, ReadPiece piece);

  std::uint32_t sample_rate_;
  std::uint32_t channels_;
  std::uint64_t received_ = 0;  // the frames handed to the chain so far
  HighPassFilter filter_;
  NoiseSuppressor suppressor_;
  LoudnessNormalizer normalizer_;
  Sender<AudioFrame> tx_;
  ClockReading (*clock_)();
  StreamClock stamps_;
};

}  // namespace nimbrel::recording
