/*
 * Device buffers enter through `on_i16` or `on_f32`, become floats and meet in `send`, which runs
 * `condition`, stamps what comes out and offers it to the channel. The filter, the suppressor, the
 * normaliser and the clock keep state from one buffer to the next, so buffers must arrive in
 * capture order. `create` builds the stages that can fail before it calls the constructor, so a
 * chain exists complete or not at all.
 */
#include "recording/mic_chain.hpp"

#include "recording/samples.hpp"

namespace nimbrel::recording {

Result<std::unique_ptr<MicChain>> MicChain::create(std::uint32_t sample_rate, std::uint32_t channels,
                                                   Sender<AudioFrame> tx, ClockReading (*clock)()) {
  if (sample_rate == 0) return fail("unsupported mic sample rate: 0");
  // `send` and the downmix work per frame, and `send` divides by this count, so zero has to stop
  // here.
  if (channels == 0) return fail("unsupported mic channel count: 0");
  auto suppressor = NIMBREL_TRY(NoiseSuppressor::create(sample_rate, block_rate));
  auto normalizer =
      NIMBREL_TRY(LoudnessNormalizer::with_gate_rms(1, block_rate, LoudnessNormalizer::mic_gate_rms));
  // The constructor is private, which rules out `std::make_unique`. The filter gets the device's
  // rate because it runs ahead of the suppressor's resampling.
  return std::unique_ptr<MicChain>(new MicChain(sample_rate, channels, HighPassFilter::at_80_hz(sample_rate),
                                                std::move(suppressor), std::move(normalizer), std::move(tx), clock));
}

MicChain::MicChain(std::uint32_t sample_rate, std::uint32_t channels, HighPassFilter filter,
                   NoiseSuppressor suppressor, LoudnessNormalizer normalizer, Sender<AudioFrame> tx,
                   ClockReading (*clock)())
    : sample_rate_(sample_rate),
      channels_(channels),
      filter_(filter),
      suppressor_(std::move(suppressor)),
      normalizer_(std::move(normalizer)),
      tx_(std::move(tx)),
      clock_(clock) {}

std::vector<float> MicChain::condition(std::span<const float> interleaved) {
  std::vector<float> mono = downmix_to_mono(interleaved, channels_);
  filter_.process(mono);
  std::vector<float> denoised = suppressor_.push(mono);
  return normalizer_.normalize(denoised);
}

void MicChain::send(std::span<const float> interleaved, ReadPiece piece) {
  // A read that comes in pieces is one read to the clock, which is told when it began and the audio
  // it brings.
  if (piece.first && piece.following > 0) {
    // `received_` does not yet include this piece, so the whole read is added here. With 2
    // channels, 4800 frames received, 960 samples in this piece and 960 following, the sum is 4800
    // + 1920 / 2 = 5760 frames.
    stamps_.begin_read(duration_of(received_ + (interleaved.size() + piece.following) / channels_, sample_rate_),
                       clock_().steady);
  } else if (piece.first) {
    stamps_.end_read();
  }
  std::vector<float> block = condition(interleaved);
  // Counted even when no block comes out, and before the stamp is taken, because the stamp
  // compares against all audio handed in, this buffer included.
  received_ += interleaved.size() / channels_;
  if (!block.empty()) {
    // A full or closed channel drops the block; nothing is logged or retried.
    const Stamp first = stamps_.stamp(block.size(), clock_(), duration_of(received_, sample_rate_));
    (void)tx_.try_send(AudioFrame{std::move(block), first});
  }
  if (piece.following == 0) stamps_.end_read();
}

void MicChain::on_i16(std::span<const std::int16_t> samples) { send(convert_i16(samples), {}); }
void MicChain::on_f32(std::span<const float> samples, ReadPiece piece) { send(convert_f32(samples), piece); }

}  // namespace nimbrel::recording
