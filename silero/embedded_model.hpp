#pragma once
// The voice-activity network compiled into the program.
#include <span>

namespace nimbrel::silero {

// The ONNX model's bytes (1,807,522 of them; checked at build time).
std::span<const unsigned char> embedded_model();

}  // namespace nimbrel::silero
