#include "parakeet/parakeet_tdt.hpp"

#include <format>
#include <system_error>

#include "parakeet/error.hpp"

namespace nimbrel::parakeet {

namespace fs = std::filesystem;

Result<ParakeetTDT> ParakeetTDT::from_pretrained(const fs::path& dir, std::optional<ModelConfig> config) {
  std::error_code ec;
  if (!fs::is_directory(dir, ec))
    return fail(error(ErrorKind::Config, std::format("TDT model path must be a directory: {}", dir.string())));
  const fs::path vocab_path = dir / "vocab.txt";
  if (!present(vocab_path))
    return fail(error(ErrorKind::Config, std::format("vocab.txt not found in {}", dir.string())));

  const PreprocessorConfig preprocessor;  // fixed: 128 bands, hop 160, FFT 512, window 400, 16 kHz, 0.97
  const ModelConfig model_config = config.value_or(ModelConfig{});

  auto vocabulary = Vocabulary::from_file(vocab_path);
  if (!vocabulary) return fail(vocabulary.error());
  auto encoder = ParakeetTDTModel::find_encoder(dir);
  if (!encoder) return fail(encoder.error());
  auto decoder_joint = ParakeetTDTModel::find_decoder_joint(dir);
  if (!decoder_joint) return fail(decoder_joint.error());
  auto model = ParakeetTDTModel::load(*encoder, *decoder_joint, model_config, vocabulary->size());
  if (!model) return fail(model.error());
  auto cache = FeatureCache::from_config(preprocessor);
  if (!cache) return fail(cache.error());
  return ParakeetTDT(std::move(*model), ParakeetTDTDecoder(std::move(*vocabulary)), preprocessor, std::move(*cache), dir);
}

Result<TranscriptionResult> ParakeetTDT::transcribe_samples(std::vector<float> samples, unsigned sample_rate,
                                                            unsigned channels) {
  auto features = extract_features_with_cache(std::move(samples), sample_rate, channels, preprocessor_, cache_);
  if (!features) return fail(features.error());
  auto encoded = model_.encode(*features);
  if (!encoded) return fail(encoded.error());
  auto ids = model_.decode_greedy(*encoded);
  if (!ids) return fail(ids.error());
  return decoder_.decode_with_timestamps(*ids);
}

}  // namespace nimbrel::parakeet
