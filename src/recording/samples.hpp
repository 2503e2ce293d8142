#pragma once
// Device samples to the chain's 32-bit floats, and interleaved channels to mono.
#include <cstdint>
#include <span>
#include <vector>

namespace nimbrel::recording {

// 16-bit signed: x / 32767 in single precision (-32768 gives -1.0000305, 32767 gives 1.0).
std::vector<float> convert_i16(std::span<const std::int16_t> samples);
// 16-bit unsigned: (x - 32768) × 2^-15 (0 gives -1.0, 32768 gives 0.0).
std::vector<float> convert_u16(std::span<const std::uint16_t> samples);
// 32-bit float: copied, except that NaN and infinities become 0, so that one bad sample from a
// device cannot poison the filters' state.
std::vector<float> convert_f32(std::span<const float> samples);
// Replaces NaN and infinities by 0, in place.
void zero_non_finite(std::span<float> samples);

// The mean of the channels of each whole frame (a trailing partial frame is dropped); with one
// channel or none, a copy.
std::vector<float> downmix_to_mono(std::span<const float> interleaved, std::uint32_t channels);

}  // namespace nimbrel::recording
