#pragma once
// Stand-ins for the recogniser and the speaker-turn splitter in tests of segment processing.
//
// FakeBackend "recognises" audio made of constant runs: a run of at least 160 samples of the
// value 0.1 + 0.01 * (i + 1) is the word kWords[i] (`word_audio` writes one), so a test writes
// speech as runs of such values and reads back the words. Scripted answers take precedence.
#include <cmath>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transcriber/backend.hpp"
#include "transcriber/turn_splitter.hpp"

namespace nimbrel::testing {

inline const std::vector<std::string> kWords = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf"};

// Samples of a word: `ms` milliseconds of the value that FakeBackend reads as kWords[index].
inline std::vector<float> word_audio(std::size_t index, std::size_t ms) {
  return std::vector<float>(ms * 16, 0.01f * static_cast<float>(index + 1) + 0.1f);
}

// The words of constant runs, as FakeBackend reads them.
inline std::string words_in(std::span<const float> samples) {
  std::string text;
  std::size_t i = 0;
  while (i < samples.size()) {
    std::size_t j = i;
    while (j < samples.size() && samples[j] == samples[i]) ++j;
    if (samples[i] != 0.0f && j - i >= 160) {
      long index = std::lround((samples[i] - 0.1f) * 100.0f) - 1;
      if (index >= 0 && std::size_t(index) < kWords.size()) text += (text.empty() ? "" : " ") + kWords[std::size_t(index)];
    }
    i = j;
  }
  return text;
}

class FakeBackend : public transcriber::TranscriptionBackend {
 public:
  struct Call {
    std::size_t samples = 0;
    std::string language;
    std::string heard;  // the words in the audio
  };
  struct Script {
    std::mutex mutex;  // taken by `transcribe`: a test may read while a pipeline recognises
    std::vector<Call> calls;
    // Answers taken in order before the audio is read: a failure or a fixed output.
    std::deque<Result<transcriber::BackendOutput>> answers;
    // The language reported for audio that is read (none: the requested one, none for "auto").
    std::optional<std::string> detected;
  };

  explicit FakeBackend(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Result<transcriber::BackendOutput> transcribe(std::span<const float> samples, std::string_view language) override {
    std::lock_guard lock(script_->mutex);
    Call call{samples.size(), std::string(language), words_in(samples)};
    script_->calls.push_back(call);
    if (!script_->answers.empty()) {
      auto answer = std::move(script_->answers.front());
      script_->answers.pop_front();
      return answer;
    }
    transcriber::BackendOutput out{call.heard, std::nullopt};
    if (language == "auto")
      out.language = script_->detected;
    else
      out.language = std::string(language);
    return out;
  }

 private:
  std::shared_ptr<Script> script_;
};

// Answers each split with a function of the samples (the turns, or a failure) and records the
// blocks it was given.
class FakeTurnSplitter : public transcriber::TurnSplitter {
 public:
  using Answer = std::function<Result<std::vector<transcriber::SpeakerTurn>>(std::span<const float>)>;
  struct Script {
    std::vector<std::vector<float>> blocks;
    Answer answer;
  };

  explicit FakeTurnSplitter(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Result<std::vector<transcriber::SpeakerTurn>> split(std::span<const float> samples) override {
    script_->blocks.emplace_back(samples.begin(), samples.end());
    if (script_->answer) return script_->answer(samples);
    return std::vector<transcriber::SpeakerTurn>{{0, samples.size(), 0}};
  }

 private:
  std::shared_ptr<Script> script_;
};

}  // namespace nimbrel::testing
