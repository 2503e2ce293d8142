#pragma once
// The Whisper back end: whisper.cpp on one model file (GPU off), a fresh recognition state per
// call, beam search, language detection for "auto". whisper.cpp's headers stay in the .cpp.
//
// The library's own log lines (and ggml's) go to the "nimbrel::transcriber" logger once
// `route_whisper_log` has run (start-up calls it; loading a model does too).
//
// `WhisperBackend` (whisper.h only in its .cpp): one context per model file (GPU and flash
// attention off; ggml's compute back ends are loaded once first), a fresh state per call, beam
// search 5 with the thresholds in `WhisperSettings` (the bench turns the temperature fallback off
// and caps tokens; the program uses the defaults). A language whisper.cpp does not know
// (`whisper_lang_id`) is decoded as "auto" with one warning per code, so the detected language is
// stored. Segment texts are joined as raw bytes before UTF-8 repair, so a character split between
// segments survives. `route_whisper_log` (start-up) sends whisper.cpp's and ggml's lines to
// `nimbrel::transcriber` (library info → debug), gathered per thread up to their newline.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transcriber/backend.hpp"

namespace nimbrel::transcriber {

// The decoding settings of a run.
struct WhisperSettings {
  int beam_size = 5;
  float patience = 1.0f;
  float no_speech_threshold = 0.55f;
  float entropy_threshold = 2.4f;
  float logprob_threshold = -1.0f;
  // Seconds: the latest timestamp the first token of a window may carry.
  float max_initial_timestamp = 1.0f;
  // A window that fails the thresholds is decoded again at higher temperatures (the library's
  // steps). Off only in the benchmark: random weights fail every window.
  bool temperature_fallback = true;
  // Most tokens per segment; 0 for no limit.
  int max_tokens = 0;
  // Decoding threads; 0 for the library's default (the smaller of 4 and the hardware threads).
  int threads = 0;
};

// The parameters whisper.cpp is given for a run, as the library holds them (for tests).
struct WhisperRunParams {
  bool beam_search = false;
  int beam_size = 0;
  float patience = 0;
  std::string language;
  bool detect_language_only = false;
  float no_speech_threshold = 0, entropy_threshold = 0, logprob_threshold = 0, max_initial_timestamp = 0;
  bool no_context = false, suppress_blank = false, suppress_non_speech = false;
  bool print_special = false, print_progress = false, print_realtime = false, print_timestamps = false;
  int threads = 0;
  float temperature_increment = 0;
  int max_tokens = 0;
};
WhisperRunParams whisper_run_params(const WhisperSettings& settings, std::string_view language);

// Whether whisper.cpp knows a language code (or name).
bool whisper_knows_language(std::string_view code);

// The language a run is given: the requested code when the library knows it or it is "auto";
// otherwise "auto", with one warning per unknown code (`unknown` remembers the last one, so the
// same code is neither looked up nor warned about again). Fails for a text containing a NUL
// character, which cannot be handed to the library.
Result<std::string> whisper_language(std::string_view requested, std::optional<std::string>& unknown);

// A run's output from the raw bytes of its segments: joined first, then made valid UTF-8 (so a
// character split between two segments survives), then trimmed. The language is the detected
// one when the run was given "auto", else the one it was given.
BackendOutput whisper_output(std::span<const std::string> segments, std::string_view language_used,
                             std::optional<std::string> detected);

// Routes whisper.cpp's and ggml's log output into the program's log; safe to call repeatedly.
void route_whisper_log();

class WhisperBackend : public TranscriptionBackend {
 public:
  // A context on the model file, without a recognition state. Fails with the library's last
  // error line ("failed to load whisper model {path}: …"); at once, before the library opens it,
  // when the path (links followed) is no regular file ("…: not a regular file"): the library
  // would wait on a FIFO for good.
  static Result<WhisperBackend> load(const std::filesystem::path& model, WhisperSettings settings = {});

  Result<BackendOutput> transcribe(std::span<const float> samples, std::string_view language) override;

 private:
  struct Context;
  WhisperBackend(std::shared_ptr<Context> context, WhisperSettings settings)
      : context_(std::move(context)), settings_(settings) {}

  std::shared_ptr<Context> context_;
  WhisperSettings settings_;
  std::optional<std::string> unknown_language_;
};

}  // namespace nimbrel::transcriber
