#pragma once
// The Parakeet token-and-duration transducer: a model folder (encoder, decoder-joint network,
// "vocab.txt") loaded once, then whole utterances of 16 kHz mono samples turned into text, each
// encoded in one pass. Used by one thread at a time.
//
// `parakeet::ParakeetTDT::from_pretrained(dir)`: folder checks, `vocab.txt`, the encoder and
// decoder-joint files (fixed name lists, then a folder search for `encoder*.onnx`), two sessions
// (level 3, 4 intra-op, 1 inter-op), the `FeatureCache` (Slaney mel bank, FFTW single-precision r2c
// plan; FFTW's planner is guarded by one mutex, execution is lock-free). Per utterance: features
// (pre-emphasis, 512-point power spectrum every 10 ms, 128 bands over their non-zero bins only,
// log, per-band normalisation), one encoder run, greedy TDT decoding (at most 10 symbols per frame;
// states replaced only after a token), token text (U+2581 → space, a number after a word gets a
// space, `<…>` tokens dropped except `<unk>`). Errors carry the kind's prefix ("Config error: …");
// the back end wraps them as "parakeet load failed: …" / "parakeet transcribe failed: …".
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
  // default ModelConfig when none is given) and builds the feature cache. Each of the three files
  // must be a regular file, links followed, looked at before it is opened and without opening it
  // ("IO error: {path}: not a regular file"): a FIFO would hold the open for good. Errors are the
  // recogniser's (Config, ONNX Runtime, …).
  static Result<ParakeetTDT> from_pretrained(const std::filesystem::path& dir,
                                             std::optional<ModelConfig> config = std::nullopt);

  // Features, one encoder run, greedy TDT decoding and the token text.
  Result<TranscriptionResult> transcribe_samples(std::vector<float> samples, unsigned sample_rate, unsigned channels);

  const PreprocessorConfig& preprocessor() const { return preprocessor_; }

 private:
  ParakeetTDT(ParakeetTDTModel model, ParakeetTDTDecoder decoder, PreprocessorConfig preprocessor, FeatureCache cache)
      : model_(std::move(model)),
        decoder_(std::move(decoder)),
        preprocessor_(preprocessor),
        cache_(std::move(cache)) {}

  ParakeetTDTModel model_;
  ParakeetTDTDecoder decoder_;
  PreprocessorConfig preprocessor_;
  FeatureCache cache_;
};

}  // namespace nimbrel::parakeet
