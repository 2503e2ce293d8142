#pragma once
// The Parakeet token-and-duration transducer: a model folder (encoder, decoder-joint network,
// "vocab.txt") loaded once, then whole utterances of 16 kHz mono samples turned into text, each
// encoded in one pass. Used by one thread at a time.
#include <filesystem>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "parakeet/decoder.hpp"
#include "parakeet/features.hpp"
#include "parakeet/model.hpp"

namespace nimbrel::parakeet {

class ParakeetTDT {
 public:
  // Checks the folder ("TDT model path must be a directory: {}", "vocab.txt not found in {}"),
  // reads the token table, finds the encoder and decoder-joint files, opens both sessions (the
  // default ModelConfig when none is given) and builds the feature cache. Errors are the
  // recogniser's (Config, ONNX Runtime, …).
  static Result<ParakeetTDT> from_pretrained(const std::filesystem::path& dir,
                                             std::optional<ModelConfig> config = std::nullopt);

  // Features, one encoder run, greedy TDT decoding and the token text.
  Result<TranscriptionResult> transcribe_samples(std::vector<float> samples, unsigned sample_rate, unsigned channels);

  const PreprocessorConfig& preprocessor() const { return preprocessor_; }
  const std::filesystem::path& model_dir() const { return dir_; }

 private:
  ParakeetTDT(ParakeetTDTModel model, ParakeetTDTDecoder decoder, PreprocessorConfig preprocessor, FeatureCache cache,
              std::filesystem::path dir)
      : model_(std::move(model)),
        decoder_(std::move(decoder)),
        preprocessor_(preprocessor),
        cache_(std::move(cache)),
        dir_(std::move(dir)) {}

  ParakeetTDTModel model_;
  ParakeetTDTDecoder decoder_;
  PreprocessorConfig preprocessor_;
  FeatureCache cache_;
  std::filesystem::path dir_;
};

}  // namespace nimbrel::parakeet
