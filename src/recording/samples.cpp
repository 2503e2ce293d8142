/*
 * Turns raw device samples into floats near the range -1 to 1 and folds interleaved channels into
 * one. The functions keep no state between calls.
 */
#include "recording/samples.hpp"

#include <cmath>

namespace nimbrel::recording {

std::vector<float> convert_i16(std::span<const std::int16_t> samples) {
  std::vector<float> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32767.0f;
  return out;
}

std::vector<float> convert_u16(std::span<const std::uint16_t> samples) {
  std::vector<float> out(samples.size());
  // A float holds each 16-bit value exactly and the scale is a power of two, so nothing is
  // rounded: 65535 gives 32767 / 32768, about 0.99997.
  for (std::size_t i = 0; i < samples.size(); ++i) out[i] = (static_cast<float>(samples[i]) - 32768.0f) * 0x1p-15f;
  return out;
}

void zero_non_finite(std::span<float> samples) {
  for (float& s : samples) {
    if (!std::isfinite(s)) s = 0.0f;
  }
}

std::vector<float> convert_f32(std::span<const float> samples) {
  std::vector<float> out(samples.begin(), samples.end());
  zero_non_finite(out);
  return out;
}

std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint32_t channels) {
  // Also keeps a count of 0 away from the division below.
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  // Five stereo samples make 2 frames; the fifth is not read.
  std::size_t frames = interleaved.size() / channels;
  std::vector<float> out(frames);
  const float count = static_cast<float>(channels);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* frame = &interleaved[f * channels];
    float sum = 0.0f;
    for (std::uint32_t c = 0; c < channels; ++c) sum += frame[c];
    out[f] = sum / count;
  }
  return out;
}

}  // namespace nimbrel::recording
