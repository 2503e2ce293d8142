#include "transcriber/diarizer.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "transcriber/segmentation_model.hpp"

namespace nimbrel::transcriber {

namespace {

constexpr std::size_t speakers = 3;
// The classes in which each speaker speaks: A in 1, 4, 5; B in 2, 4, 6; C in 3, 5, 6.
constexpr std::array<std::array<std::size_t, 3>, speakers> classes_of = {{{1, 4, 5}, {2, 4, 6}, {3, 5, 6}}};
constexpr std::size_t half_window = 3;  // the majority window: 3 frames either side

// Per speaker, per frame: does the speaker's probability exceed one half?
std::array<std::vector<bool>, speakers> activity(std::span<const FrameScores> frames) {
  std::array<std::vector<bool>, speakers> active;
  for (auto& a : active) a.reserve(frames.size());
  for (const FrameScores& scores : frames) {
    float top = *std::ranges::max_element(scores);
    std::array<float, 7> e{};
    float sum = 0.0f;
    for (std::size_t k = 0; k < 7; ++k) {
      e[k] = std::exp(scores[k] - top);
      sum += e[k];
    }
    for (std::size_t s = 0; s < speakers; ++s) {
      float p = (e[classes_of[s][0]] + e[classes_of[s][1]] + e[classes_of[s][2]]) / sum;
      active[s].push_back(p > 0.5f);
    }
  }
  return active;
}

// Per frame, a mask of the speakers (bit 1 A, 2 B, 4 C) active in a strict majority of the
// frames within three either side.
std::vector<std::uint8_t> smoothed_masks(const std::array<std::vector<bool>, speakers>& active) {
  const std::size_t count = active[0].size();
  std::vector<std::uint8_t> masks(count, 0);
  for (std::size_t s = 0; s < speakers; ++s) {
    for (std::size_t j = 0; j < count; ++j) {
      std::size_t from = j >= half_window ? j - half_window : 0;
      std::size_t to = std::min(j + half_window + 1, count);
      auto on = static_cast<std::size_t>(std::count(active[s].begin() + from, active[s].begin() + to, true));
      if (2 * on > to - from) masks[j] |= static_cast<std::uint8_t>(1u << s);
    }
  }
  return masks;
}

std::uint8_t lowest_speaker(std::uint8_t mask) { return static_cast<std::uint8_t>(std::countr_zero(mask)); }

// One open turn at a time: kept by its speaker, carried over pauses, closed by another speaker.
std::vector<SpeakerTurn> build_turns(const std::vector<std::uint8_t>& masks, std::uint64_t samples) {
  const std::uint64_t per_frame = samples / masks.size();
  struct Open {
    std::uint8_t speaker;
    std::uint64_t first, last;
  };
  std::optional<Open> open;
  std::vector<SpeakerTurn> turns;
  auto close = [&] {
    turns.push_back({std::min(samples, open->first * per_frame), std::min(samples, (open->last + 1) * per_frame),
                     open->speaker});
  };
  for (std::uint64_t f = 0; f < masks.size(); ++f) {
    std::uint8_t mask = masks[f];
    if (!open) {
      if (mask != 0) open = Open{lowest_speaker(mask), f, f};
    } else if (mask & (1u << open->speaker)) {
      open->last = f;
    } else if (mask != 0) {
      close();
      open = Open{lowest_speaker(mask), f, f};
    }
  }
  if (open) close();
  std::erase_if(turns, [](const SpeakerTurn& t) { return t.end <= t.start; });
  return turns;
}

// Turns under 0.8 s extend the turn before them; those before the first long turn make it start
// earlier; with no long turn at all, one turn spans them all.
std::vector<SpeakerTurn> absorb_short_turns(const std::vector<SpeakerTurn>& turns) {
  std::vector<SpeakerTurn> out;
  std::optional<SpeakerTurn> pending;  // the short turns before the first long one
  for (const SpeakerTurn& t : turns) {
    if (t.end - t.start >= min_turn_samples) {
      SpeakerTurn kept = t;
      if (pending && out.empty()) kept.start = pending->start;
      pending.reset();
      out.push_back(kept);
    } else if (!out.empty()) {
      out.back().end = t.end;
    } else if (!pending) {
      pending = t;
    } else {
      pending->end = t.end;
    }
  }
  if (out.empty() && pending) out.push_back(*pending);
  return out;
}

std::vector<SpeakerTurn> merge_neighbours(const std::vector<SpeakerTurn>& turns) {
  std::vector<SpeakerTurn> out;
  for (const SpeakerTurn& t : turns) {
    if (!out.empty() && out.back().speaker == t.speaker) {
      out.back().end = std::max(out.back().end, t.end);
    } else {
      out.push_back(t);
    }
  }
  return out;
}

// Batch 0 of a (batch, frames, width) output as rows of seven scores (missing ones 0).
Result<std::vector<FrameScores>> frame_scores(const onnx_runtime::Tensor& logits) {
  const auto& shape = logits.shape();
  auto values = logits.floats();
  if (shape.size() != 3 || values.size() != logits.element_count()) {
    return fail("segmentation model returned `logits` of shape " + onnx_runtime::format_shape(shape));
  }
  const auto frames = static_cast<std::size_t>(shape[0] == 0 ? 0 : shape[1]);
  const auto width = static_cast<std::size_t>(shape[2]);
  std::vector<FrameScores> rows(frames, FrameScores{});
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t k = 0; k < std::min<std::size_t>(width, 7); ++k) rows[f][k] = values[f * width + k];
  }
  return rows;
}

}  // namespace

std::vector<SpeakerTurn> decode_turns(std::span<const FrameScores> frames, std::uint64_t samples) {
  if (frames.empty()) return {};
  auto turns = build_turns(smoothed_masks(activity(frames)), samples);
  return merge_neighbours(absorb_short_turns(turns));
}

onnx_runtime::SessionOptions Diarizer::options() {
  return {.optimization_level = 3, .intra_op_threads = 2, .inter_op_threads = 0};
}

Result<std::unique_ptr<Diarizer>> Diarizer::create() {
  auto model = segmentation_model();
  if (!model) return fail("this build has no speaker-segmentation model");
  auto session = NIMBREL_TRY(onnx_runtime::Session::from_bytes(*model, options()));
  return std::unique_ptr<Diarizer>(new Diarizer(std::move(session)));
}

Result<std::unique_ptr<Diarizer>> Diarizer::from_file(const std::filesystem::path& model) {
  auto session = NIMBREL_TRY(onnx_runtime::Session::from_file(model, options()));
  return std::unique_ptr<Diarizer>(new Diarizer(std::move(session)));
}

Result<std::vector<SpeakerTurn>> Diarizer::split(std::span<const float> samples) {
  if (samples.empty()) return std::vector<SpeakerTurn>{};
  if (!session_.has_output("logits")) return fail("segmentation model returned no `logits` output");
  auto input = NIMBREL_TRY(onnx_runtime::Tensor::of_floats(
      {1, 1, static_cast<std::int64_t>(samples.size())}, std::vector<float>(samples.begin(), samples.end())));
  auto outputs = NIMBREL_TRY(session_.run(onnx_runtime::Inputs().add(0, input), {"logits"}));
  auto rows = NIMBREL_TRY(frame_scores(outputs.front()));
  return decode_turns(rows, samples.size());
}

}  // namespace nimbrel::transcriber
