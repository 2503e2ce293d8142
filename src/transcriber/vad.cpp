#include "transcriber/vad.hpp"

#include <algorithm>
#include <chrono>
#include <type_traits>
#include <variant>

#include "core/log.hpp"

namespace nimbrel::transcriber {

namespace {
auto vad_logger() { return log::get("nimbrel::transcriber::vad"); }
}  // namespace

silero::VadSettings pipeline_vad_settings() {
  using std::chrono::milliseconds;
  return silero::VadSettings{
      .speech_threshold = 0.5f,
      .silence_threshold = 0.35f,
      .lead_pad = milliseconds(300),
      .tail_pad = milliseconds(400),
      .silence_to_end = milliseconds(1500),
      .min_speech = milliseconds(250),
      .sample_rate = 16000,
  };
}

Result<VadSegmenter> VadSegmenter::create(DetectorFactory factory) {
  auto vad = NIMBREL_TRY(factory());
  return VadSegmenter(std::move(factory), std::move(vad));
}

Result<void> VadSegmenter::reset() {
  vad_ = NIMBREL_TRY(factory_());
  anchor_ms_ = 0;
  anchor_at_.reset();
  speech_start_ms_ = 0;
  return {};
}

std::vector<Segment> VadSegmenter::feed(const recording::MixedFrame& frame) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  if (!vad_.is_speaking()) {
    anchor_ms_ = static_cast<std::uint64_t>(duration_cast<milliseconds>(vad_.session_time()).count());
    anchor_at_ = frame.captured_at;
  }

  std::vector<float> samples(frame.samples);
  for (float& s : samples) s = std::clamp(s, -1.0f, 1.0f);
  auto output = vad_.process(samples);

  std::vector<Segment> segments;
  for (auto& transition : output.transitions) {
    std::visit(
        [&](auto& t) {
          if constexpr (std::is_same_v<std::decay_t<decltype(t)>, silero::SpeechStart>) {
            speech_start_ms_ = t.start_ms;
          } else {
            segments.push_back(make_segment(std::move(t.samples), t.start_ms));
          }
        },
        transition);
  }
  if (output.error) {
    // Runs that ended before the failed frame still count; nothing more from this block.
    vad_logger()->warn("silero vad: {}", output.error->describe());
    return segments;
  }

  if (vad_.is_speaking() && vad_.current_speech_samples() >= kLongSpeechSamples) {
    // The detector keeps its state and the run goes on from the sample after the cut: a fresh
    // detector would hear nothing until the next frame above the threshold, and reach back only
    // its lead pad, so a soft syllable after the cut would be lost. The anchor stays.
    auto piece = vad_.cut_speech();
    speech_start_ms_ = piece.end_ms;
    segments.push_back(make_segment(std::move(piece.samples), piece.start_ms));
  }
  return segments;
}

Segment VadSegmenter::make_segment(std::vector<float> samples, std::uint64_t start_ms) const {
  SysNanos base = anchor_at_.value_or(std::chrono::time_point_cast<Nanos>(std::chrono::system_clock::now()));
  auto offset = static_cast<std::int64_t>(start_ms) - static_cast<std::int64_t>(anchor_ms_);
  Segment segment;
  segment.started_at = base + std::chrono::milliseconds(offset);
  segment.duration = Nanos(static_cast<std::int64_t>(samples.size()) * 1'000'000'000 / 16'000);
  segment.samples = std::move(samples);
  return segment;
}

}  // namespace nimbrel::transcriber
