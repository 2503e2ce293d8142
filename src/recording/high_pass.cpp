#include "recording/high_pass.hpp"

#include <cmath>

namespace nimbrel::recording {

HighPassFilter HighPassFilter::at_80_hz(std::uint32_t sample_rate) {
  // Every step in single precision: 502.65485 is 2π × 80 with π as a float.
  float w0 = 502.65485f / static_cast<float>(sample_rate);
  float s = std::sin(w0);
  float c = std::cos(w0);
  float alpha = s / 1.4142135f;
  float a0 = 1.0f + alpha;
  HighPassFilter f;
  f.b0 = (1.0f + c) * 0.5f / a0;
  f.b1 = -(1.0f + c) / a0;
  f.b2 = (1.0f + c) * 0.5f / a0;
  f.a1 = -2.0f * c / a0;
  f.a2 = (1.0f - alpha) / a0;
  return f;
}

void HighPassFilter::process(std::span<float> samples) {
  for (float& x : samples) {
    float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    x = y;
  }
}

}  // namespace nimbrel::recording
