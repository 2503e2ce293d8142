#pragma once
// The Parakeet back end: the transducer of parakeet/ on a model folder. It never detects a
// language: the output carries the one asked for, none for "auto".
#include <filesystem>

#include "parakeet/parakeet_tdt.hpp"
#include "transcriber/backend.hpp"

namespace nimbrel::transcriber {

class ParakeetBackend : public TranscriptionBackend {
 public:
  // Fails with "parakeet load failed: {recogniser error}".
  static Result<ParakeetBackend> load(const std::filesystem::path& dir);
  explicit ParakeetBackend(parakeet::ParakeetTDT model) : model_(std::move(model)) {}

  // Fails with "parakeet transcribe failed: {recogniser error}".
  Result<BackendOutput> transcribe(std::span<const float> samples, std::string_view language) override;

 private:
  parakeet::ParakeetTDT model_;
};

}  // namespace nimbrel::transcriber
