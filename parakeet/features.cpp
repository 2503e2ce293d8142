/*
 * Turns audio samples into a matrix of normalised log mel energies, one row per frame. The costly
 * parts, the mel filterbank and the FFT plan, are built once by from_config and reused by each
 * extraction. An extraction mixes to mono, applies pre-emphasis, takes the power spectrum, sums it
 * into bands, takes logs and normalises. The spectrum is bins × frames and log_mel turns it round.
 */
#include "parakeet/features.hpp"

#include <algorithm>
#include <cmath>
#include <format>
#include <mutex>
#include <numbers>

#include <fftw3.h>

#include "parakeet/parakeet_error.hpp"

namespace nimbrel::parakeet {

namespace {

// FFTW's planner is not thread-safe; plan creation and destruction take this lock.
std::mutex& planner_mutex() {
  static std::mutex m;
  return m;
}

// Memory from FFTW's allocator has to go back through fftwf_free; the default delete[] would not
// match it.
struct FftwFree {
  void operator()(void* p) const { fftwf_free(p); }
};
using FloatBuffer = std::unique_ptr<float[], FftwFree>;
using ComplexBuffer = std::unique_ptr<fftwf_complex[], FftwFree>;

// The contents start uninitialised, so stft_with_plan fills the input before each transform.
FloatBuffer float_buffer(std::size_t n) { return FloatBuffer(fftwf_alloc_real(n)); }
ComplexBuffer complex_buffer(std::size_t n) { return ComplexBuffer(fftwf_alloc_complex(n)); }

// Slaney's mel scale: linear below 1000 Hz, logarithmic above.
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kLogStartHz = 1000.0;
// 1000 / (200 / 3) = 15 mel, where the two parts of the scale meet.
const double kLogStartMel = kLogStartHz / kLinearStep;
// 27 mel steps multiply the frequency by 6.4, so 6400 Hz lies at 15 + 27 = 42 mel.
const double kLogStep = std::log(6.4) / 27.0;

double hz_to_mel(double hz) {
  if (hz < kLogStartHz) return hz / kLinearStep;
  return kLogStartMel + std::log(hz / kLogStartHz) / kLogStep;
}

// Exact inverse of hz_to_mel, branch for branch: 7.5 mel gives 500 Hz and 42 mel gives 6400 Hz.
// Change both together.
double mel_to_hz(double mel) {
  if (mel < kLogStartMel) return mel * kLinearStep;
  return kLogStartHz * std::exp(kLogStep * (mel - kLogStartMel));
}

// Symmetric window, zero at both ends: length 5 gives 0, 0.5, 1, 0.5, 0. The divisor is kept at 1
// for length 1, which avoids 0 / 0.
std::vector<float> hann_window(std::size_t length) {
  std::vector<float> w(length);
  const float denominator = static_cast<float>(length > 1 ? length - 1 : 1);
  for (std::size_t i = 0; i < length; ++i)
    w[i] = 0.5f - 0.5f * std::cos(2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / denominator);
  return w;
}

// Averages interleaved channels. Samples left over after the last whole group are dropped: 7
// samples in 2 channels give 3.
std::vector<float> to_mono(std::vector<float> samples, unsigned channels) {
  if (channels <= 1) return samples;
  std::vector<float> mono(samples.size() / channels);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    float sum = 0.0f;
    for (unsigned c = 0; c < channels; ++c) sum += samples[i * channels + c];
    mono[i] = sum / static_cast<float>(channels);
  }
  return mono;
}

// log(mel energies + 2^-24), transposed to (frames × bands). Each band's filter is non-zero over
// a few bins only, so only those are summed.
Matrix log_mel(const Matrix& filterbank, const Matrix& power) {
  // Keeps the logarithm finite for silence, where a band comes out at about -16.6.
  constexpr float kGuard = 5.9604645e-8f;  // 2^-24
  const std::size_t bands = filterbank.rows, bins = filterbank.cols, frames = power.cols;
  std::vector<std::pair<std::size_t, std::size_t>> support(bands, {0, 0});
  for (std::size_t b = 0; b < bands; ++b) {
    // Starts as an empty range (first past last). A band with no non-zero weight therefore keeps
    // {0, 0}, sums nothing and yields log(kGuard).
    std::size_t first = bins, last = 0;
    for (std::size_t k = 0; k < bins; ++k)
      if (filterbank.at(b, k) != 0.0f) first = std::min(first, k), last = k + 1;
    if (first < last) support[b] = {first, last};
  }
  Matrix out{frames, bands, std::vector<float>(frames * bands)};
  std::vector<float> column(bins);
  for (std::size_t t = 0; t < frames; ++t) {
    // A frame's bins lie in different rows of the power matrix; gathering them once lets all bands
    // read them side by side.
    for (std::size_t k = 0; k < bins; ++k) column[k] = power.at(k, t);
    for (std::size_t b = 0; b < bands; ++b) {
      const float* row = &filterbank.data[b * bins];
      float sum = 0.0f;
      for (std::size_t k = support[b].first; k < support[b].second; ++k) sum += row[k] * column[k];
      out.at(t, b) = std::log(sum + kGuard);
    }
  }
  return out;
}

// Each band becomes (v - mean) / (standard deviation + 1e-5) over the frames; needs two frames.
void normalize_bands(Matrix& features) {
  const std::size_t frames = features.rows;
  // One frame would make the divisor frames - 1 zero, so such input keeps its plain log energies.
  if (frames < 2) return;
  for (std::size_t b = 0; b < features.cols; ++b) {
    double sum = 0.0;
    for (std::size_t t = 0; t < frames; ++t) sum += features.at(t, b);
    const double mean = sum / static_cast<double>(frames);
    double squares = 0.0;
    for (std::size_t t = 0; t < frames; ++t) {
      const double d = features.at(t, b) - mean;
      squares += d * d;
    }
    // Sample deviation: values 1 and 3 have squares summing to 2, divided by 1, so about 1.414,
    // and they become about -0.707 and 0.707. For a constant band the added 1e-5 prevents 0 / 0.
    const float std_dev = static_cast<float>(std::sqrt(squares / static_cast<double>(frames - 1)));
    const float m = static_cast<float>(mean);
    for (std::size_t t = 0; t < frames; ++t) features.at(t, b) = (features.at(t, b) - m) / (std_dev + 1e-5f);
  }
}

}  // namespace

struct FeatureCache::Plan {
  fftwf_plan plan = nullptr;
  ~Plan() {
    std::lock_guard lock(planner_mutex());
    if (plan) fftwf_destroy_plan(plan);
  }
};

Result<FeatureCache> FeatureCache::from_config(const PreprocessorConfig& config) {
  if (config.fft_size < 2 || config.window_length > config.fft_size || config.hop_length == 0)
    return fail(error(ErrorKind::Config,
                      std::format("unusable FFT settings: size {}, window {}, hop {}", config.fft_size,
                                  config.window_length, config.hop_length)));
  auto plan = std::make_shared<Plan>();
  {
    // Plans are made on buffers from FFTW's allocator; every call's buffers come from it too, so
    // they share the alignment the plan was made for.
    auto in = float_buffer(config.fft_size);
    auto out = complex_buffer(config.fft_size / 2 + 1);
    // The lock must be released before the failure return below: that return destroys the Plan,
    // whose destructor takes the same non-recursive mutex.
    std::lock_guard lock(planner_mutex());
    plan->plan = fftwf_plan_dft_r2c_1d(static_cast<int>(config.fft_size), in.get(), out.get(), FFTW_ESTIMATE);
  }
  if (!plan->plan) return fail(error(ErrorKind::Audio, std::format("FFT failed: no plan for size {}", config.fft_size)));
  return FeatureCache(create_mel_filterbank(config.fft_size, config.mel_bins, config.sample_rate), config.fft_size,
                      std::move(plan));
}

// The cache must come from the same config, since its filterbank and FFT size are used here
// without being compared with it.
Result<Matrix> extract_features_with_cache(std::vector<float> samples, unsigned sample_rate, unsigned channels,
                                           const PreprocessorConfig& config, const FeatureCache& cache) {
  if (sample_rate != config.sample_rate)
    return fail(error(ErrorKind::Audio,
                      std::format("Audio sample rate {} doesn't match expected {}. Please resample your audio first.",
                                  sample_rate, config.sample_rate)));
  // to_mono would pass zero channels through as if they were mono.
  if (channels == 0) return fail(error(ErrorKind::Audio, "audio with no channels"));
  auto mono = to_mono(std::move(samples), channels);
  auto emphasized = apply_preemphasis(mono, config.preemphasis);
  const auto power = NIMBREL_TRY(stft_with_plan(emphasized, cache, config.hop_length, config.window_length));
  Matrix features = log_mel(cache.mel_filterbank(), power);
  normalize_bands(features);
  return features;
}

// Subtracts the previous input sample, not the previous output. With coefficient 0.97, the samples
// 1, 1, 1 become 1, 0.03, 0.03; the first has no predecessor and stays as it is.
std::vector<float> apply_preemphasis(std::span<const float> samples, float coefficient) {
  std::vector<float> out(samples.size());
  if (samples.empty()) return out;
  out[0] = samples[0];
  for (std::size_t i = 1; i < samples.size(); ++i) out[i] = samples[i] - coefficient * samples[i - 1];
  return out;
}

Result<Matrix> stft_with_plan(std::span<const float> samples, const FeatureCache& cache, std::size_t hop_length,
                              std::size_t window_length) {
  const std::size_t n_fft = cache.fft_size_;
  const std::size_t pad = n_fft / 2;
  const std::size_t bins = n_fft / 2 + 1;
  if (hop_length == 0 || window_length > n_fft)
    return fail(error(ErrorKind::Audio, std::format("FFT failed: window {} and hop {} do not fit size {}",
                                                    window_length, hop_length, n_fft)));
  // Frames over the signal padded with `pad` zeros on both sides.
  const std::size_t padded = samples.size() + 2 * pad;
  // With size 512 and hop 160, 16,000 samples are padded to 16,512 and give 16,000 / 160 + 1 = 101
  // frames. Empty input still gives one, all zeros.
  const std::size_t frames = (padded - n_fft) / hop_length + 1;
  const auto window = hann_window(window_length);

  Matrix power{bins, frames, std::vector<float>(bins * frames)};
  auto in = float_buffer(n_fft);
  auto out = complex_buffer(bins);
  if (!in || !out) return fail(error(ErrorKind::Audio, "FFT failed: out of memory"));
  for (std::size_t t = 0; t < frames; ++t) {
    // The window fills only the first window_length places; the rest must be zero for the
    // transform.
    std::fill(in.get(), in.get() + n_fft, 0.0f);
    const std::size_t start = t * hop_length;  // in padded coordinates
    for (std::size_t i = 0; i < window_length; ++i) {
      const std::size_t p = start + i;
      // The test p >= pad comes first because the unsigned p - pad would otherwise wrap. With pad
      // 256, frame 0 reads zeros up to i = 255 and samples[0] at i = 256.
      const float x = (p >= pad && p - pad < samples.size()) ? samples[p - pad] : 0.0f;
      in[i] = x * window[i];
    }
    // This form runs a shared plan on the call's own buffers and needs no planner lock. The
    // buffers must match the plan's size and alignment.
    fftwf_execute_dft_r2c(cache.plan_->plan, in.get(), out.get());
    for (std::size_t k = 0; k < bins; ++k) power.at(k, t) = out[k][0] * out[k][0] + out[k][1] * out[k][1];
  }
  return power;
}

// Neighbouring triangles share edges: band b rises from edge b to b + 1, then falls to b + 2 while
// band b + 1 rises.
Matrix create_mel_filterbank(std::size_t fft_size, std::size_t bands, unsigned sample_rate) {
  const std::size_t bins = fft_size / 2 + 1;
  // bands + 2 edges equally spaced in mel from 0 Hz to the Nyquist frequency.
  const std::size_t points = bands + 2;
  const double mel_low = hz_to_mel(0.0);
  const double mel_high = hz_to_mel(sample_rate / 2.0);
  const double step = (mel_high - mel_low) / static_cast<double>(points - 1);
  std::vector<double> edge(points);
  for (std::size_t i = 0; i < points; ++i)
    edge[i] = mel_to_hz(i + 1 == points ? mel_high : mel_low + step * static_cast<double>(i));

  Matrix fb{bands, bins, std::vector<float>(bands * bins)};
  for (std::size_t b = 0; b < bands; ++b) {
    const double below = edge[b + 1] - edge[b];
    const double above = edge[b + 2] - edge[b + 1];
    // A triangle of this height has area 1 in Hz, so wide high bands don't outweigh narrow low
    // ones.
    const float area = static_cast<float>(2.0 / (edge[b + 2] - edge[b]));
    for (std::size_t k = 0; k < bins; ++k) {
      const double hz = static_cast<double>(k) * sample_rate / static_cast<double>(fft_size);
      const double rising = (hz - edge[b]) / below;
      const double falling = (edge[b + 2] - hz) / above;
      // Outside the triangle one slope is negative and the weight becomes 0. With edges 100, 200
      // and 300 Hz, a bin at 150 Hz has slopes 0.5 and 1.5, so weight 0.5, times 2 / 200 gives
      // 0.005.
      const double weight = std::max(0.0, std::min(rising, falling));
      fb.at(b, k) = static_cast<float>(weight) * area;
    }
  }
  return fb;
}

}  // namespace nimbrel::parakeet
