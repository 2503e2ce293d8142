#pragma once
// NoiseSuppressor: RNNoise at 48 kHz between two resamplers. Input at the device's rate is
// brought up to 48 kHz, cut into frames of 480 samples that RNNoise denoises (in the 16-bit
// range: ×32768 in, ×2^-15 out), and the denoised frames are brought down to the output rate.
// Samples short of a whole frame wait in `pending` for the next call. RNNoise's own headers
// stay inside noise_suppressor.cpp.
//
// Not shared: one owner, one thread at a time.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "recording/sinc_resampler.hpp"

struct DenoiseState;

namespace nimbrel::recording {

class NoiseSuppressor {
 public:
  static constexpr std::uint32_t frame_rate = 48000;
  static constexpr std::size_t frame_size = 480;

  // Fails only when RNNoise cannot set up its state.
  static Result<NoiseSuppressor> create(std::uint32_t input_rate, std::uint32_t output_rate);

  // A block at the input rate in; the denoised samples that whole frames allow, at the output
  // rate, out (empty while a frame is still being gathered).
  std::vector<float> push(std::span<const float> input);

  const SincResampler& up() const { return up_; }
  const SincResampler& down() const { return down_; }
  // Samples at 48 kHz waiting for a whole frame.
  std::size_t pending() const { return pending_.size(); }

 private:
  struct StateDeleter {
    void operator()(DenoiseState* state) const;
  };
  NoiseSuppressor(std::uint32_t input_rate, std::uint32_t output_rate, DenoiseState* state);

  SincResampler up_;
  SincResampler down_;
  std::unique_ptr<DenoiseState, StateDeleter> state_;
  std::vector<float> pending_;
  std::vector<float> denoised_;  // reused between calls
  std::array<float, frame_size> in_{};
  std::array<float, frame_size> out_{};
};

}  // namespace nimbrel::recording
