/*
 * Turns a stream of samples into denoised samples at another rate, with creation kept apart from
 * processing. The create function checks the rates and RNNoise's frame size before an object
 * exists, so push can count on a live state and on buffers that fit. The resamplers, the RNNoise
 * state and the leftover samples carry over between pushes, so blocks must arrive in stream order.
 */
#include "recording/noise_suppressor.hpp"

#include <algorithm>

#include <rnnoise.h>

namespace nimbrel::recording {

void NoiseSuppressor::StateDeleter::operator()(DenoiseState* state) const { rnnoise_destroy(state); }

Result<NoiseSuppressor> NoiseSuppressor::create(std::uint32_t input_rate, std::uint32_t output_rate) {
  if (input_rate == 0 || output_rate == 0) return fail("noise suppressor: sample rate 0");
  static_assert(frame_size == 480);
  // rnnoise_process_frame takes no length, so a library with larger frames would run past in_ and
  // out_.
  if (rnnoise_get_frame_size() != static_cast<int>(frame_size)) {
    return fail("noise suppressor: unexpected frame size " + std::to_string(rnnoise_get_frame_size()));
  }
  DenoiseState* state = rnnoise_create(nullptr);
  if (state == nullptr) return fail("noise suppressor: RNNoise could not create its state");
  return NoiseSuppressor(input_rate, output_rate, state);
}

NoiseSuppressor::NoiseSuppressor(std::uint32_t input_rate, std::uint32_t output_rate, DenoiseState* state)
    : up_(input_rate, frame_rate), down_(frame_rate, output_rate), state_(state) {
  pending_.reserve(4 * frame_size);
  denoised_.reserve(4 * frame_size);
}

std::vector<float> NoiseSuppressor::push(std::span<const float> input) {
  up_.push_into(input, pending_);

  denoised_.clear();
  std::size_t done = 0;
  // With 1000 samples pending, two frames run, done ends at 960 and 40 samples stay.
  while (pending_.size() - done >= frame_size) {
    for (std::size_t i = 0; i < frame_size; ++i) in_[i] = pending_[done + i] * 32768.0f;
    out_.fill(0.0f);
    rnnoise_process_frame(state_.get(), out_.data(), in_.data());
    for (float s : out_) denoised_.push_back(s * (1.0f / 32768.0f));
    done += frame_size;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(done));

  return down_.push(denoised_);
}

}  // namespace nimbrel::recording
