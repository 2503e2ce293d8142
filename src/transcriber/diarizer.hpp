#pragma once
// Diarizer: the speaker-turn splitter. A speaker-segmentation network (input "input_values"
// [1, 1, n] of 16 kHz samples, output "logits" [1, F, 7]: log-probabilities of the seven sets of
// at most two of three local speakers, per frame) is run on the whole block, and its frames are
// decoded into turns: per-frame speaker activity (probability above one half), a majority over
// 7 frames, one open turn at a time (a pause does not end it; another speaker does), turns
// shorter than 0.8 s absorbed into their neighbours, then neighbours of one speaker merged.
//
// The network is compiled into the program when the build is given one
// (NIMBREL_SEGMENTATION_MODEL); without it `create` fails and the worker transcribes
// segments unsplit.
//
// Threads and locks: used by the transcription worker only; the session runs on 2 of ONNX
// Runtime's own threads during `split`. No locks.
//
// `Diarizer` (the `TurnSplitter`): one session (level 3, 2 intra-op threads) on a
// speaker-segmentation network, input by position ([1, 1, n]), output "logits" ([1, F, 7], the sets
// of at most two of three local speakers); `decode_turns` (pure) makes speaker activity
// (probability > 0.5), a strict majority over 7 frames, one open turn at a time (a pause keeps it,
// another speaker closes it at its last frame), absorbs turns under 12,800 samples and merges
// neighbours of one speaker. The real network is compiled in with `#embed` only when the build is
// given it (`-DNIMBREL_SEGMENTATION_MODEL=FILE`; any network with this interface serves, which
// tools/check_segmentation_model checks at build time); without it `Diarizer::create` fails and
// segments are transcribed unsplit.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "onnx/onnx_runtime.hpp"
#include "transcriber/turn_splitter.hpp"

namespace nimbrel::transcriber {

// A turn shorter than this many samples (0.8 s) is absorbed into its neighbours.
inline constexpr std::uint64_t min_turn_samples = 12'800;

// One frame's seven class scores: nobody, A, B, C, A+B, A+C, B+C.
using FrameScores = std::array<float, 7>;

// The turns of a block of `samples` samples from its frames' scores.
std::vector<SpeakerTurn> decode_turns(std::span<const FrameScores> frames, std::uint64_t samples);

class Diarizer final : public TurnSplitter {
 public:
  // On the network compiled into the program; fails when this build has none, or with ONNX
  // Runtime's text.
  static Result<std::unique_ptr<Diarizer>> create();
  // On a network file with the same interface.
  static Result<std::unique_ptr<Diarizer>> from_file(const std::filesystem::path& model);

  Result<std::vector<SpeakerTurn>> split(std::span<const float> samples) override;

 private:
  explicit Diarizer(onnx_runtime::Session session) : session_(std::move(session)) {}
  static onnx_runtime::SessionOptions options();
  onnx_runtime::Session session_;
};

}  // namespace nimbrel::transcriber
