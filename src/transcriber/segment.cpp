/*
 * Turns speech segments, one at a time, into stored and broadcast transcript lines. A segment
 * passes the silence gate, is placed behind the audio kept from the previous line, is split into
 * turns, and each turn goes through recognition, the filters, the store and the sink. What carries
 * over between segments is `last_`, so segments must arrive in time order. Turn positions count
 * from the start of the joined buffer; subtracting `block.offset` turns them into positions in the
 * segment.
 */
#include "transcriber/segment.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "transcriber/filters.hpp"
#include "transcriber/logger.hpp"

namespace nimbrel::transcriber {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Whole milliseconds of a sample count at 16 kHz, rounded down.
milliseconds samples_ms(std::size_t samples) { return milliseconds(samples * 1000 / kSampleRate); }

// Negative durations become 0, since the cast to unsigned would otherwise wrap to a huge number.
std::uint64_t whole_ms(Nanos d) {
  auto ms = duration_cast<milliseconds>(d).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The view borrows from `s`, which must outlive it.
std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (s) return std::string_view(*s);
  return std::nullopt;
}

}  // namespace

// Both bounds must hold, so a short click survives: one sample of 0.5 among 15,999 zeros gives an
// RMS of about 0.004, but its peak keeps the segment. Empty input returns early, which also avoids
// dividing by zero.
bool near_silent(std::span<const float> samples) {
  if (samples.empty()) return true;
  float squares = 0.0f, peak = 0.0f;
  for (float x : samples) {
    squares += x * x;
    peak = std::max(peak, std::fabs(x));
  }
  const float rms = std::sqrt(squares / static_cast<float>(samples.size()));
  return rms < SegmentProcessor::kSilenceRms && peak < SegmentProcessor::kSilencePeak;
}

SegmentProcessor::SegmentProcessor(std::shared_ptr<Store> store, std::unique_ptr<TranscriptionBackend> backend,
                                   std::unique_ptr<TurnSplitter> splitter)
    : store_(std::move(store)), backend_(std::move(backend)), splitter_(std::move(splitter)) {}

void SegmentProcessor::process(const Segment& segment, const TranscriberControl& control, const ChunkSink& emit) {
  const std::string language = control.language();
  if (segment.samples.empty()) return;
  // Returning here leaves `last_` alone, so a later segment may still join the line before the
  // quiet one.
  if (near_silent(segment.samples)) return;
  if (!splitter_) {
    append_line(segment.samples, segment.started_at, segment.duration, language, emit);
    return;
  }

  // Taking `last_` out first means that every path below which sets no new one makes the next
  // segment start a fresh line.
  Block block = join(std::exchange(last_, std::nullopt), segment);
  auto turns = splitter_->split(block.buffer);
  if (!turns || turns->empty()) {
    if (!turns) logger()->warn("diarizer failed ({}); transcribing the segment unsplit", turns.error().describe());
    // Only the segment is transcribed, not the joined buffer, because the earlier audio has
    // already had its turn.
    append_line(segment.samples, segment.started_at, segment.duration, language, emit);
    return;
  }
  auto proposal = store_turns(block, *turns, segment, language, emit);
  // Without this bound a steady speaker's line would grow, and be recognised again in full, with
  // each segment.
  if (proposal && proposal->samples.size() <= kMaxLineSamples) last_ = std::move(proposal);
}

SegmentProcessor::Block SegmentProcessor::join(std::optional<LastLine> previous, const Segment& segment) const {
  Block block;
  if (previous) {
    // Rounding to whole milliseconds makes a gap of 3,000.9 ms count as 3,000 and join. The day is
    // compared with the line's start, so a line begun before midnight takes no segment from after
    // it.
    const auto gap = duration_cast<milliseconds>(segment.started_at - previous->end).count();
    const bool same_day = LocalTime::from_utc(segment.started_at).date() == previous->start.date();
    if (gap < kJoinGapLimitMs && same_day) {
      // For 48,000 kept samples, `prefix` is 48,000 and `offset` 51,200; a segment of 32,000 makes
      // a buffer of 83,200.
      block.prefix = previous->samples.size();
      block.offset = block.prefix + kJoinSilence;
      block.buffer = std::move(previous->samples);
      block.buffer.resize(block.offset, 0.0f);
      block.buffer.insert(block.buffer.end(), segment.samples.begin(), segment.samples.end());
      previous->samples.clear();
      block.joined = std::move(previous);
      return block;
    }
  }
  // With `prefix` and `offset` at 0, turn positions are already segment positions.
  block.buffer = segment.samples;
  return block;
}

std::optional<LastLine> SegmentProcessor::store_turns(const Block& block, const std::vector<SpeakerTurn>& turns,
                                                      const Segment& segment, const std::string& language,
                                                      const ChunkSink& emit) {
  // Each turn overwrites this, even with none, so the last turn alone decides what the next
  // segment can join.
  std::optional<LastLine> proposal;
  for (const auto& turn : turns) {
    const bool straddling = block.joined && turn.start < block.prefix && turn.end > block.offset;
    proposal = straddling ? store_straddling(block, turn, segment, language, emit)
                          : store_new_part(block, turn, segment, language, emit);
  }
  return proposal;
}

std::optional<LastLine> SegmentProcessor::store_straddling(const Block& block, const SpeakerTurn& turn,
                                                           const Segment& segment, const std::string& language,
                                                           const ChunkSink& emit) {
  const LastLine& previous = *block.joined;
  const std::size_t end = std::min<std::size_t>(turn.end, block.buffer.size());
  // The audio is taken from the buffer's start, not from `turn.start`, because the whole line is
  // rewritten and keeps its old start time.
  const auto heard = std::span(block.buffer).first(end);
  // A straddling turn ends after `block.offset`, so the unsigned subtraction cannot wrap. Counting
  // from the segment's own start puts the real gap, not the 0.2 s of inserted silence, into the
  // line's duration.
  const SysNanos end_time = segment.started_at + samples_ms(end - block.offset);
  bool stored = previous.stored;

  if (auto recognised = transcribe_clean(heard, language)) {
    const std::uint64_t d = whole_ms(end_time - previous.start.utc);
    if (previous.stored) {
      auto line = store_->update_line(previous.start, recognised->text, d);
      if (!line) {
        // The stored line is gone (purged, or its file unreadable): every later join would fail
        // the same way. Start afresh with the new audio as a line of its own.
        logger()->warn("transcript update failed: {}", line.error().describe());
        // The turn begins before `block.offset`, so the new line starts at the segment's first
        // sample.
        return store_new_part(block, turn, segment, language, emit);
      }
      emit(ChunkKind::Updated, Chunk{line->t, milliseconds(d), line->text, line->lang ? line->lang : recognised->language});
    } else {
      // The earlier audio never produced a stored line, so this one is appended, at that audio's
      // start time.
      auto line = store_->append(previous.start, d, recognised->text, view(recognised->language));
      if (line) {
        emit(ChunkKind::New, Chunk{line->t, milliseconds(d), line->text, line->lang});
        stored = true;
      } else {
        logger()->warn("transcript append failed: {}", line.error().describe());
      }
    }
  }
  // Even when no text came out, the longer audio is kept, so the next join can recognise it all
  // again.
  return LastLine{std::vector<float>(heard.begin(), heard.end()), previous.start, end_time, stored};
}

std::optional<LastLine> SegmentProcessor::store_new_part(const Block& block, const SpeakerTurn& turn,
                                                         const Segment& segment, const std::string& language,
                                                         const ChunkSink& emit) {
  // This check also keeps the subtraction for `e` from wrapping. With an offset of 51,200, a turn
  // from 50,000 to 67,200 gives `s` = 0 and `e` = 16,000: the segment's first second.
  if (turn.end <= block.offset) return std::nullopt;  // inside the last line and the silence
  const std::size_t s = turn.start > block.offset ? std::size_t(turn.start - block.offset) : 0;
  const std::size_t e = std::min<std::size_t>(turn.end - block.offset, segment.samples.size());
  if (e <= s) return std::nullopt;
  const auto part = std::span(segment.samples).subspan(s, e - s);
  const SysNanos start = segment.started_at + samples_ms(s);
  const bool stored = append_line(part, start, samples_ms(e - s), language, emit);
  // Returned even if nothing was stored; `stored` then tells a later join to append instead of
  // update.
  return LastLine{std::vector<float>(part.begin(), part.end()), LocalTime::from_utc(start),
                  segment.started_at + samples_ms(e), stored};
}

std::optional<Recognised> SegmentProcessor::transcribe_clean(std::span<const float> samples,
                                                             const std::string& language) {
  std::vector<float> padded(samples.begin(), samples.end());
  if (padded.size() < kMinRecognised) padded.resize(kMinRecognised, 0.0f);

  BackendOutput out;
  if (backend_) {
    auto result = backend_->transcribe(padded, language);
    if (result)
      out = std::move(*result);
    else
      logger()->warn("whisper error: {}", result.error().describe());
  }
  // A missing or failed back end leaves `out.text` empty and takes the same path as an empty
  // result.
  auto cleaned = clean_non_speech(out.text);
  if (!cleaned) return std::nullopt;
  if (is_repetitive(*cleaned)) {
    logger()->debug("dropping repetitive whisper output: {:?}", *cleaned);
    return std::nullopt;
  }
  if (is_subtitle_artifact(*cleaned)) {
    logger()->debug("dropping subtitle-artifact hallucination: {:?}", *cleaned);
    return std::nullopt;
  }
  return Recognised{std::move(*cleaned), std::move(out.language)};
}

bool SegmentProcessor::append_line(std::span<const float> samples, SysNanos start, Nanos duration,
                                   const std::string& language, const ChunkSink& emit) {
  auto recognised = transcribe_clean(samples, language);
  if (!recognised) return false;
  auto line = store_->append(LocalTime::from_utc(start), whole_ms(duration), recognised->text, view(recognised->language));
  if (!line) {
    logger()->warn("transcript append failed: {}", line.error().describe());
    return false;
  }
  // Reached only after the store accepted the line; the text sent is the one the store returned.
  emit(ChunkKind::New, Chunk{line->t, duration, line->text, line->lang});
  return true;
}

}  // namespace nimbrel::transcriber
