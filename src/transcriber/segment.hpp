#pragma once
// Segment processing: each speech segment the transcription worker cuts becomes transcript
// lines. Near-silent segments are dropped; a segment that starts at most 3 s after the previous
// line ends (same local day) is joined to it; the speaker-turn splitter cuts the audio into
// turns; each turn is recognised, filtered, stored (`Store::append`, or `Store::update_line` for
// a turn that continues the previous line) and broadcast as a `Chunk`.
//
// Used by the transcription worker's thread only; no locks of its own. It reads the language of
// the `TranscriberControl` (under that field's read lock) once per segment.
//
// `SegmentProcessor` (worker thread only): silence gate (RMS < 0.01 and peak < 0.05), joining with
// the last line (gap < 3,001 ms, same local day; 0.2 s of silence between), turns from the
// `TurnSplitter` (without one: each segment whole, never joined), straddling turns rewritten with
// `Store::update_line`, others appended; recognition pads to 16,640 samples and applies
// `clean_non_speech`, `is_repetitive`, `is_subtitle_artifact`. A failed `update_line` forgets the
// last line and stores the new audio as a line of its own. Lines go out through a `ChunkSink` as a
// `ChunkKind` (`event_name`: "transcript:line" / "transcript:line_updated") and a
// `Chunk` (transcriber/chunk.hpp), whose payload is `chunk_payload`'s.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/local_time.hpp"
#include "store/store.hpp"
#include "transcriber/backend.hpp"
#include "transcriber/chunk.hpp"
#include "transcriber/control.hpp"
#include "transcriber/turn_splitter.hpp"

namespace nimbrel::transcriber {

// One span of speech cut by the voice-activity detector.
struct Segment {
  std::vector<float> samples;  // 16 kHz mono
  SysNanos started_at{};       // UTC time of the first sample
  Nanos duration{0};           // samples / 16,000 s
};

// The previous line, kept while it may still be extended.
struct LastLine {
  // Its audio, with 0.2 s of silence between joined pieces; at most kMaxLineSamples.
  std::vector<float> samples;
  // Equal to the stored line's `t`.
  LocalTime start;
  // UTC time of the end of its audio.
  SysNanos end{};
  // Whether a line for it exists in the store.
  bool stored = false;
};

// Receives each stored line: new ones and rewritten ones.
using ChunkSink = std::function<void(ChunkKind, const Chunk&)>;

struct Recognised {
  std::string text;
  std::optional<std::string> language;
};

class SegmentProcessor {
 public:
  // Segments quieter than both bounds (RMS, peak) are dropped.
  static constexpr float kSilenceRms = 0.01f;
  static constexpr float kSilencePeak = 0.05f;
  // A segment starting less than this many ms after the last line's end joins it.
  static constexpr std::int64_t kJoinGapLimitMs = 3001;
  // Silence put between the last line's audio and a joined segment (0.2 s).
  static constexpr std::size_t kJoinSilence = 3200;
  // The longest audio a last line may keep (24 s).
  static constexpr std::size_t kMaxLineSamples = 384000;
  // Shorter audio is padded with zeros to this length before recognition (1.04 s).
  static constexpr std::size_t kMinRecognised = 16640;

  // Either part may be missing: without a back end every segment yields no text, without a
  // splitter segments are transcribed whole and never joined.
  SegmentProcessor(std::shared_ptr<Store> store, std::unique_ptr<TranscriptionBackend> backend,
                   std::unique_ptr<TurnSplitter> splitter);

  void process(const Segment& segment, const TranscriberControl& control, const ChunkSink& emit);

  // The filtered text of the samples and the language the back end reported; none when the
  // recogniser failed, or nothing survives the filters.
  std::optional<Recognised> transcribe_clean(std::span<const float> samples, const std::string& language);
  // Recognises, stores a new line starting at `start` and broadcasts it; whether a line was stored.
  bool append_line(std::span<const float> samples, SysNanos start, Nanos duration, const std::string& language,
                   const ChunkSink& emit);

  // After a reset or a reload: the next segment starts a fresh line.
  void forget_last_line() { last_.reset(); }
  void replace_backend(std::unique_ptr<TranscriptionBackend> backend) { backend_ = std::move(backend); }
  const std::optional<LastLine>& last_line() const { return last_; }

 private:
  // The audio the splitter sees: the last line, silence and the segment when they join.
  struct Block {
    std::vector<float> buffer;
    std::optional<LastLine> joined;  // the last line the segment was joined to
    std::size_t prefix = 0;          // where the silence begins
    std::size_t offset = 0;          // where the segment begins
  };

  Block join(std::optional<LastLine> previous, const Segment& segment) const;
  // Each turn's line; returns the next last line proposed by the last turn.
  std::optional<LastLine> store_turns(const Block& block, const std::vector<SpeakerTurn>& turns,
                                      const Segment& segment, const std::string& language, const ChunkSink& emit);
  // A turn that begins in the last line and ends in the new audio: the last line rewritten with it.
  std::optional<LastLine> store_straddling(const Block& block, const SpeakerTurn& turn, const Segment& segment,
                                           const std::string& language, const ChunkSink& emit);
  // A turn (or its part) inside the new audio: a new line. None when it lies before the segment.
  std::optional<LastLine> store_new_part(const Block& block, const SpeakerTurn& turn, const Segment& segment,
                                         const std::string& language, const ChunkSink& emit);

  std::shared_ptr<Store> store_;
  std::unique_ptr<TranscriptionBackend> backend_;
  std::unique_ptr<TurnSplitter> splitter_;
  std::optional<LastLine> last_;
};

// Whether a segment is quiet enough to drop: RMS below kSilenceRms and peak below kSilencePeak.
bool near_silent(std::span<const float> samples);

}  // namespace nimbrel::transcriber
