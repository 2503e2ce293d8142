/*
 * Assembles a recogniser from a model folder and passes each utterance through features, encoder,
 * greedy decoding and token text. Loading stops at the first failure, and each file is checked
 * before it is opened. The token table comes first because its size is needed to build the model.
 */
#include "parakeet/parakeet_tdt.hpp"

#include <format>
#include <system_error>

#include "core/file_open.hpp"
#include "parakeet/parakeet_error.hpp"

namespace nimbrel::parakeet {

namespace fs = std::filesystem;

namespace {

// A model file is opened by ONNX Runtime, which would wait on a FIFO for good: each one is looked
// at first, without opening it, and must be a regular file.
Result<void> regular_model_file(const fs::path& path) {
  if (auto regular = require_regular_file(path); !regular)
    return fail(error(ErrorKind::Io, std::format("{}: {}", path.string(), regular.error().message())));
  return {};
}

}  // namespace

Result<ParakeetTDT> ParakeetTDT::from_pretrained(const fs::path& dir, std::optional<ModelConfig> config) {
  std::error_code ec;
  // With the error code, a missing or unreadable path gives false instead of throwing, and so ends
  // in this Config error.
  if (!fs::is_directory(dir, ec))
    return fail(error(ErrorKind::Config, std::format("TDT model path must be a directory: {}", dir.string())));
  const fs::path vocab_path = dir / "vocab.txt";
  if (!present(vocab_path))
    return fail(error(ErrorKind::Config, std::format("vocab.txt not found in {}", dir.string())));

  const PreprocessorConfig preprocessor;  // fixed: 128 bands, hop 160, FFT 512, window 400, 16 kHz, 0.97
  const ModelConfig model_config = config.value_or(ModelConfig{});

  NIMBREL_TRY(regular_model_file(vocab_path));
  auto vocabulary = NIMBREL_TRY(Vocabulary::from_file(vocab_path));
  const auto encoder = NIMBREL_TRY(ParakeetTDTModel::find_encoder(dir));
  const auto decoder_joint = NIMBREL_TRY(ParakeetTDTModel::find_decoder_joint(dir));
  NIMBREL_TRY(regular_model_file(encoder));
  NIMBREL_TRY(regular_model_file(decoder_joint));
  // The size must be read here, before the vocabulary is moved into the decoder below.
  auto model = NIMBREL_TRY(ParakeetTDTModel::load(encoder, decoder_joint, model_config, vocabulary.size()));
  // Built from the same configuration that is stored beside it, so the filter bank and FFT length
  // match what feature extraction is given.
  auto cache = NIMBREL_TRY(FeatureCache::from_config(preprocessor));
  return ParakeetTDT(std::move(model), ParakeetTDTDecoder(std::move(vocabulary)), preprocessor, std::move(cache));
}

Result<TranscriptionResult> ParakeetTDT::transcribe_samples(std::vector<float> samples, unsigned sample_rate,
                                                            unsigned channels) {
  // The samples are moved in, so a long utterance is not copied.
  const auto features =
      NIMBREL_TRY(extract_features_with_cache(std::move(samples), sample_rate, channels, preprocessor_, cache_));
  const auto encoded = NIMBREL_TRY(model_.encode(features));
  const auto ids = NIMBREL_TRY(model_.decode_greedy(encoded));
  return decoder_.decode_with_timestamps(ids);
}

}  // namespace nimbrel::parakeet
