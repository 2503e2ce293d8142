#pragma once
// HighPassFilter: the microphone's 80 Hz high-pass, a second-order section (Q = 1/√2) in
// single precision, Direct Form I. Its state carries over from one buffer to the next.
#include <cstdint>
#include <span>

namespace nimbrel::recording {

struct HighPassFilter {
  // Coefficients, already divided by a0.
  float b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  // The last two inputs and outputs.
  float x1 = 0, x2 = 0, y1 = 0, y2 = 0;

  // The filter for a device rate in hertz (above 0), with its state at zero.
  static HighPassFilter at_80_hz(std::uint32_t sample_rate);

  // Filters the samples in place.
  void process(std::span<float> samples);
};

}  // namespace nimbrel::recording
