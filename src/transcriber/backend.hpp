#pragma once
// The recognisers behind one operation: 16 kHz mono samples and a language in, text out.
// `WhisperBackend` (whisper_backend.hpp) runs whisper.cpp on one model file, `ParakeetBackend`
// (parakeet_backend.hpp) the Parakeet transducer on a model folder. A back end is used by the
// transcription worker's thread only.
//
// `TranscriptionBackend::transcribe(samples, language)` → `BackendOutput` (trimmed text, language);
// `load_backend(parakeet, path)` picks the variant; each loader first makes sure every file it is
// about to open is a regular file (a stat, no open), so a FIFO in a model's place fails the load
// at once rather than holding the thread. A back end belongs to the transcription
// worker's thread. Tests use `FakeBackend` and `FakeTurnSplitter` (tests/support/fake_backend.hpp).
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace nimbrel::transcriber {

// The samples every back end takes.
inline constexpr unsigned kSampleRate = 16000;

struct BackendOutput {
  // White space trimmed at both ends.
  std::string text;
  // The language of the text: what was asked for, or the detected one for "auto" (Whisper
  // only); none when it is not known.
  std::optional<std::string> language;

  friend bool operator==(const BackendOutput&, const BackendOutput&) = default;
};

class TranscriptionBackend {
 public:
  virtual ~TranscriptionBackend() = default;
  // `samples`: 32-bit floats at 16 kHz, mono. `language`: a language code or "auto".
  virtual Result<BackendOutput> transcribe(std::span<const float> samples, std::string_view language) = 0;
};

// The back end for an engine: Parakeet on a model folder, else Whisper on a model file.
Result<std::unique_ptr<TranscriptionBackend>> load_backend(bool parakeet, const std::filesystem::path& path);

}  // namespace nimbrel::transcriber
