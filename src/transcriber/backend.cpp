/*
 * Loads the recogniser the flag selects and returns it behind the common `TranscriptionBackend`
 * interface, owned by the caller; a failed load passes on its error.
 */
#include "transcriber/backend.hpp"

#include "transcriber/parakeet_backend.hpp"
#include "transcriber/whisper_backend.hpp"

namespace nimbrel::transcriber {

Result<std::unique_ptr<TranscriptionBackend>> load_backend(bool parakeet, const std::filesystem::path& path) {
  if (parakeet) return std::make_unique<ParakeetBackend>(NIMBREL_TRY(ParakeetBackend::load(path)));
  return std::make_unique<WhisperBackend>(NIMBREL_TRY(WhisperBackend::load(path)));
}

}  // namespace nimbrel::transcriber
