#pragma once
// Synthetic test signals and measures for the recording tests.
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

namespace nimbrel::test {

inline std::vector<float> tone(double hz, std::uint32_t rate, double seconds, double amplitude) {
  // Rounded: a length given as frames / rate must come back as exactly those frames.
  std::vector<float> out(static_cast<std::size_t>(std::llround(seconds * rate)));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

inline std::vector<float> white_noise(std::size_t count, double rms, unsigned seed = 1) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, static_cast<float>(rms));
  std::vector<float> out(count);
  for (auto& s : out) s = dist(rng);
  return out;
}

inline double rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Frequency from the rising zero crossings between the first and the last one.
inline double zero_crossing_hz(std::span<const float> samples, std::uint32_t rate) {
  double first = -1, last = -1;
  int count = 0;
  for (std::size_t i = 1; i < samples.size(); ++i) {
    if (samples[i - 1] < 0 && samples[i] >= 0) {
      double at = static_cast<double>(i - 1) + samples[i - 1] / (samples[i - 1] - samples[i]);
      if (first < 0) first = at; else ++count;
      last = at;
    }
  }
  return count > 0 ? count * rate / (last - first) : 0;
}

}  // namespace nimbrel::test
