#pragma once
// A voice-activity detector for tests of the transcription pipeline: a 32 ms frame is speech
// when any of its samples is louder than 0.05. It counts the samples it has run, so a test can
// tell when the worker has taken the audio it was sent.
#include <atomic>
#include <cmath>
#include <cstddef>
#include <memory>
#include <span>

#include "silero/vad_session.hpp"
#include "transcriber/vad.hpp"

namespace nimbrel::testing {

struct LevelDetector {
  std::shared_ptr<std::atomic<std::size_t>> seen = std::make_shared<std::atomic<std::size_t>>(0);

  transcriber::VadSegmenter::DetectorFactory factory() const {
    return [seen = seen] {
      return silero::VadSession::with_probability_source(
          transcriber::pipeline_vad_settings(), [seen](std::span<const float> frame) -> Result<float> {
            *seen += frame.size();
            for (float s : frame)
              if (std::abs(s) > 0.05f) return 0.9f;
            return 0.0f;
          });
    };
  }
};

}  // namespace nimbrel::testing
