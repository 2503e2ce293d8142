#pragma once
// VadSegmenter: the voice-activity detector run over the mixed stream, cutting speech segments
// and timing them against the wall clock. While the detector is not inside confirmed speech,
// each block re-anchors the clock (the detector's elapsed audio time at the block's first
// sample is taken as the block's capture time), so a segment is timed from a block captured
// before its speech was confirmed. Speech running past 24 s is cut: the segment so far is handed
// on and the same run goes on from the sample after the cut, so the next segment begins where
// this one ends.
//
// Threads and locks: used by the transcription worker's thread only. No locks.
//
// `VadSegmenter`: re-anchors (detector ms ↔ block stamp) on every block while the detector is not
// in confirmed speech; segments start at anchor + (start_ms − anchor_ms); transitions that come
// with a detector error are still used (the error is logged "silero vad: {}"); a confirmed run of
// 384,000 samples is cut into a segment (`VadSession::cut_speech`) and goes on from the sample
// after the cut with the same detector and anchor, so the next segment begins where the cut one
// ends; a run that ends before its cut point yields no further segment.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/local_time.hpp"
#include "recording/audio_frame.hpp"
#include "silero/vad_session.hpp"
#include "transcriber/segment.hpp"

namespace nimbrel::transcriber {

// The detector's settings for the transcription pipeline: thresholds 0.5 / 0.35, pads 0.3 s
// before and 0.4 s after, 1.5 s of silence ends speech, speech must last over 0.25 s, 16 kHz.
silero::VadSettings pipeline_vad_settings();

class VadSegmenter {
 public:
  // Makes a detector; called at start and on a reset.
  using DetectorFactory = std::function<Result<silero::VadSession>()>;

  // A confirmed run this long (in samples, lead pad included) is cut into a segment (24 s).
  static constexpr std::size_t kLongSpeechSamples = 384'000;

  // Fails when the first detector cannot be made.
  static Result<VadSegmenter> create(DetectorFactory factory);

  // A new detector, the anchor and the speech start cleared. Speech in progress is dropped.
  Result<void> reset();

  // Runs one mixed block (clamped to [-1, 1]) through the detector: the segments it ended, in
  // order, and a long-speech cut. A detector failure is logged ("silero vad: {}") and that
  // block yields no segment.
  std::vector<Segment> feed(const recording::MixedFrame& frame);

  // A segment of `samples` that start at `start_ms` of detector time.
  Segment make_segment(std::vector<float> samples, std::uint64_t start_ms) const;

 private:
  VadSegmenter(DetectorFactory factory, silero::VadSession vad) : factory_(std::move(factory)), vad_(std::move(vad)) {}

  DetectorFactory factory_;
  silero::VadSession vad_;
  std::uint64_t anchor_ms_ = 0;
  std::optional<SysNanos> anchor_at_;
  std::uint64_t speech_start_ms_ = 0;
};

}  // namespace nimbrel::transcriber
