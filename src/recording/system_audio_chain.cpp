/*
 * Runs one stream's buffers through conversion, resampling and loudness, then offers the result as
 * a frame. The resampler and normaliser carry state from buffer to buffer, so buffers must arrive
 * in order.
 */
#include "recording/system_audio_chain.hpp"

#include "recording/samples.hpp"

namespace nimbrel::recording {

Result<std::unique_ptr<SystemAudioChain>> SystemAudioChain::create(Sender<AudioFrame> tx) {
  auto normalizer =
      NIMBREL_TRY(LoudnessNormalizer::with_gate_rms(1, block_rate, LoudnessNormalizer::system_gate_rms));
  return std::unique_ptr<SystemAudioChain>(new SystemAudioChain(std::move(normalizer), std::move(tx)));
}

SystemAudioChain::SystemAudioChain(LoudnessNormalizer normalizer, Sender<AudioFrame> tx)
    : resampler_(rate, block_rate), normalizer_(std::move(normalizer)), tx_(std::move(tx)) {}

std::vector<float> SystemAudioChain::condition(std::span<const float> interleaved) {
  std::vector<float> mono = downmix_to_mono(convert_f32(interleaved), channels);
  std::vector<float> resampled = resampler_.push(mono);
  return normalizer_.normalize(resampled);
}

void SystemAudioChain::on_f32(std::span<const float> interleaved) {
  std::vector<float> block = condition(interleaved);
  // The resampler's look-ahead is 27 samples here, so a first buffer of 27 frames yields nothing
  // and the 28th frame completes the first output.
  if (block.empty()) return;
  // Taken before the block is moved from, while its size still holds.
  const Stamp first = first_sample_stamp(block.size());
  (void)tx_.try_send(AudioFrame{std::move(block), first});
}

}  // namespace nimbrel::recording
