/*
 * Keeps the network's bytes in static storage, so the returned view stays valid for the whole run.
 */
#include "silero/embedded_model.hpp"

namespace nimbrel::silero {

namespace {
alignas(16) constexpr unsigned char model_bytes[] = {
#embed "silero_vad.onnx"
};
static_assert(sizeof(model_bytes) == 1807522, "the build checks the model's size");
}  // namespace

std::span<const unsigned char> embedded_model() { return model_bytes; }

}  // namespace nimbrel::silero
