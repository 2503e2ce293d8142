#pragma once
// The two networks of a Parakeet TDT model on ONNX Runtime: the encoder (features to encoder
// frames) and the decoder-joint network (one decoding step), and the greedy TDT decoding that
// drives the latter over every encoder frame. Used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "core/error.hpp"
#include "onnx/onnx_runtime.hpp"
#include "parakeet/features.hpp"

namespace nimbrel::parakeet {

// How the two sessions are built: graph optimisation level 3 and these thread counts.
struct ModelConfig {
  int intra_threads = 4;
  int inter_threads = 1;

  onnx_runtime::SessionOptions session_options() const {
    return {.optimization_level = 3, .intra_op_threads = intra_threads, .inter_op_threads = inter_threads};
  }
};

// The decoder's recurrent state: two float tensors of this shape.
inline constexpr std::int64_t kStateShape[] = {2, 1, 640};
// Symbols a frame may emit before decoding moves on to the next frame.
inline constexpr int kMaxSymbolsPerFrame = 10;

class ParakeetTDTModel {
 public:
  // The first that exists of "encoder-model.onnx", "encoder.onnx", "encoder-model.int8.onnx",
  // else the first folder entry named "encoder*.onnx"; else a Config error "No encoder model
  // found in {dir}".
  static Result<std::filesystem::path> find_encoder(const std::filesystem::path& dir);
  // The first that exists of "decoder_joint-model.onnx", "decoder_joint-model.int8.onnx",
  // "decoder_joint.onnx", "decoder-model.onnx"; else a Config error "No decoder_joint model found
  // in {dir}".
  static Result<std::filesystem::path> find_decoder_joint(const std::filesystem::path& dir);

  // Sessions on the two files; `vocab_size` is V, the blank being V - 1. Fails with an ONNX
  // Runtime error.
  static Result<ParakeetTDTModel> load(const std::filesystem::path& encoder, const std::filesystem::path& decoder_joint,
                                       const ModelConfig& config, std::size_t vocab_size);

  // The encoder's "outputs", (1, D, T'), for (T × mel bins) features.
  Result<onnx_runtime::Tensor> encode(const Matrix& features);
  // Greedy TDT decoding over every frame of an encoder output: the emitted token ids, in order.
  Result<std::vector<std::int32_t>> decode_greedy(const onnx_runtime::Tensor& encoded);

  std::size_t vocab_size() const { return vocab_size_; }

 private:
  ParakeetTDTModel(onnx_runtime::Session encoder, onnx_runtime::Session decoder_joint, std::size_t vocab_size)
      : encoder_(std::move(encoder)), decoder_joint_(std::move(decoder_joint)), vocab_size_(vocab_size) {}

  onnx_runtime::Session encoder_;
  onnx_runtime::Session decoder_joint_;
  std::size_t vocab_size_;
};

// Whether a file-system entry of that name exists (its metadata can be read).
bool present(const std::filesystem::path& path);

// The token (index of the largest of the first `vocab_size` scores; the blank when there are
// none) and the duration (index of the largest score after them; 0 when fewer than two) of one
// decoder-joint output. On equal scores the later index wins.
struct JointChoice {
  std::int32_t token = 0;
  std::int64_t duration = 0;
};
JointChoice choose(std::span<const float> scores, std::size_t vocab_size);

}  // namespace nimbrel::parakeet
