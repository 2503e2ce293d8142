#pragma once
// The speaker-segmentation network compiled into the program, when the build was given one.
#include <optional>
#include <span>

namespace nimbrel::transcriber {

// The ONNX model's bytes, or none in a build without the network.
std::optional<std::span<const unsigned char>> segmentation_model();

}  // namespace nimbrel::transcriber
