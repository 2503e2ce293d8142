#pragma once
// The running recogniser's shared settings: the language, the model path and the engine, each
// behind a read-write lock of its own, and the reset and reload flags the transcription worker
// takes at its next audio block. Shared by reference counting between the worker and the
// commands; never replaced while the program runs.
//
// It also tells a pipeline bootstrap that waits for its model when the model may have come:
// the model was changed, or a download finished.
//
// Locks: no operation holds a read lock while taking another lock; `set_model` holds both write
// locks, the model path's first, then the engine's. Writers are `set_config` (under the
// configuration lock) and `capture_resume` (the reset flag only). The model news lock is a leaf.
//
// `TranscriberControl`: language, model path and engine each behind a `shared_mutex` (`set_model`
// takes path, then engine), reset and reload flags as atomics taken by exchange. `set_config`
// (under the configuration lock) hands a changed language and, through the `InstalledModel` lookup
// (the `set_config` row passes `models::installed_model`), a downloaded model to it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "core/change_signal.hpp"

namespace nimbrel::transcriber {

// Where a recogniser's model lies: the model file for Whisper, the model folder for Parakeet.
struct ModelLocation {
  bool parakeet = false;
  std::filesystem::path path;

  friend bool operator==(const ModelLocation&, const ModelLocation&) = default;
};

// Whether two paths name the same components: redundant separators, a trailing separator and
// "." components (except a leading one) do not count.
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

class TranscriberControl {
 public:
  // `language` is a recogniser language code or "auto".
  TranscriberControl(std::string language, ModelLocation model);

  // Stores a language that differs byte for byte from the current one and raises the reset flag;
  // the same language again changes nothing.
  void set_language(std::string language);
  // Stores a model whose path (compared component by component) or engine differs from the
  // current one and raises the reload flag; the same model again changes nothing.
  void set_model(bool parakeet, std::filesystem::path path);
  // Raises the reset flag (the worker recreates its detector and forgets its last line).
  void request_reset();
  // A model download finished: whoever waits for a model looks again.
  void model_arrived();

  // Counts model changes and arrivals.
  std::uint64_t model_news() const;
  // Waits until the count is no longer `seen`, `wait` has passed, or a stop is requested.
  void wait_for_model_news(std::uint64_t seen, std::chrono::milliseconds wait, std::stop_token stop) const;

  std::string language() const;
  bool parakeet() const;
  std::filesystem::path current_model_path() const;

  // The flags, read and lowered in one step: true once per raise, however often it was raised.
  bool take_reset();
  bool take_reload();

 private:
  mutable std::shared_mutex language_mu_;
  std::string language_;
  mutable std::shared_mutex model_path_mu_;
  std::filesystem::path model_path_;
  mutable std::shared_mutex parakeet_mu_;
  bool parakeet_;
  std::atomic<bool> reset_{false};
  std::atomic<bool> reload_{false};
  ChangeSignal news_;
};

}  // namespace nimbrel::transcriber
