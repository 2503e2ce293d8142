#pragma once
// The Parakeet front end: 16 kHz mono samples to the log-mel matrix the encoder takes
// (pre-emphasis, power spectrum of 25 ms frames every 10 ms, 128 Slaney mel bands, natural log,
// per-band normalisation over time). The filter bank and the FFT plan are built once per model
// (`FeatureCache`) and shared by every call; a cache may be used by several threads at once.
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace nimbrel::parakeet {

struct PreprocessorConfig {
  std::size_t mel_bins = 128;
  // Samples between the starts of two frames (10 ms).
  std::size_t hop_length = 160;
  // FFT length; the signal is also padded with fft_size / 2 zeros on each side.
  std::size_t fft_size = 512;
  // Samples of a frame that are windowed (25 ms), at the start of the FFT buffer.
  std::size_t window_length = 400;
  // Hz; the only rate accepted.
  unsigned sample_rate = 16000;
  float preemphasis = 0.97f;
};

// A row-major matrix of floats.
struct Matrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<float> data;

  float at(std::size_t r, std::size_t c) const { return data[r * cols + c]; }
  float& at(std::size_t r, std::size_t c) { return data[r * cols + c]; }
};

class FeatureCache {
 public:
  // The mel filter bank (mel_bins × fft_size/2+1) and a forward real FFT plan of fft_size.
  static Result<FeatureCache> from_config(const PreprocessorConfig& config);

  const Matrix& mel_filterbank() const { return mel_filterbank_; }
  std::size_t fft_size() const { return fft_size_; }

 private:
  struct Plan;  // the FFT library's plan, kept out of this header
  friend Result<Matrix> stft_with_plan(std::span<const float>, const FeatureCache&, std::size_t, std::size_t);
  FeatureCache(Matrix filterbank, std::size_t fft_size, std::shared_ptr<Plan> plan)
      : mel_filterbank_(std::move(filterbank)), fft_size_(fft_size), plan_(std::move(plan)) {}
  Matrix mel_filterbank_;
  std::size_t fft_size_;
  std::shared_ptr<Plan> plan_;
};

// The (frames × mel_bins) features of mono samples, or an Audio error for a sample rate other
// than the configuration's. Samples of several channels (interleaved) are averaged first.
Result<Matrix> extract_features_with_cache(std::vector<float> samples, unsigned sample_rate, unsigned channels,
                                           const PreprocessorConfig& config, const FeatureCache& cache);

// y[0] = x[0], y[i] = x[i] - coefficient * x[i-1].
std::vector<float> apply_preemphasis(std::span<const float> samples, float coefficient);

// The power spectrogram, (fft_size/2+1 × frames): the signal padded with fft_size/2 zeros on both
// sides, n / hop_length + 1 frames of a symmetric Hann window of window_length at the start of
// each fft_size buffer.
Result<Matrix> stft_with_plan(std::span<const float> samples, const FeatureCache& cache, std::size_t hop_length,
                              std::size_t window_length);

// Slaney-style mel filter bank with area normalisation, (bands × fft_size/2+1).
Matrix create_mel_filterbank(std::size_t fft_size, std::size_t bands, unsigned sample_rate);

}  // namespace nimbrel::parakeet
