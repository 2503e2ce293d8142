/*
 * Embeds the network's bytes at compile time if the build macro is defined; otherwise the same
 * function returns none.
 */
#include "transcriber/segmentation_model.hpp"

namespace nimbrel::transcriber {

#ifdef NIMBREL_HAS_SEGMENTATION_MODEL
namespace {
alignas(16) constexpr unsigned char model_bytes[] = {
#embed "segmentation.onnx"
};
}  // namespace

// The array is static, so the span stays valid.
std::optional<std::span<const unsigned char>> segmentation_model() { return std::span<const unsigned char>(model_bytes); }
#else
std::optional<std::span<const unsigned char>> segmentation_model() { return std::nullopt; }
#endif

}  // namespace nimbrel::transcriber
