#include "transcriber/backend.hpp"

#include "transcriber/parakeet_backend.hpp"
#include "transcriber/whisper_backend.hpp"

namespace nimbrel::transcriber {

Result<std::unique_ptr<TranscriptionBackend>> load_backend(bool parakeet, const std::filesystem::path& path) {
  if (parakeet) {
    auto backend = ParakeetBackend::load(path);
    if (!backend) return fail(backend.error());
    return std::make_unique<ParakeetBackend>(std::move(*backend));
  }
  auto backend = WhisperBackend::load(path);
  if (!backend) return fail(backend.error());
  return std::make_unique<WhisperBackend>(std::move(*backend));
}

}  // namespace nimbrel::transcriber
