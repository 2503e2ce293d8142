/*
 * Adapts the Parakeet recogniser to the TranscriptionBackend interface: load builds the model from
 * a folder, and transcribe runs one block and trims its text, both prefixing the recogniser's
 * error with the step that failed.
 */
#include "transcriber/parakeet_backend.hpp"

#include <format>

#include "core/utf8.hpp"

namespace nimbrel::transcriber {

Result<ParakeetBackend> ParakeetBackend::load(const std::filesystem::path& dir) {
  auto model = parakeet::ParakeetTDT::from_pretrained(dir);
  if (!model) return fail(std::format("parakeet load failed: {}", model.error().describe()));
  return ParakeetBackend(std::move(*model));
}

Result<BackendOutput> ParakeetBackend::transcribe(std::span<const float> samples, std::string_view language) {
  BackendOutput out;
  if (language != "auto") out.language = std::string(language);
  // The samples are copied, as the span does not own them.
  auto result = model_.transcribe_samples(std::vector<float>(samples.begin(), samples.end()), kSampleRate, 1);
  if (!result) return fail(std::format("parakeet transcribe failed: {}", result.error().describe()));
  out.text = std::string(utf8::trim_white_space(result->text));
  return out;
}

}  // namespace nimbrel::transcriber
