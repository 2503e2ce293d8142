/*
 * Finds a model's two network files, opens a session on each, and turns a feature matrix into
 * token ids. The encoder runs once per utterance, and its output is checked for type and rank
 * before decode_greedy indexes it. Decoding then runs the decoder-joint network step by step:
 * choose splits each output into a token and a duration, the token updates the recurrent states,
 * and the duration moves the frame position. Decoding state is local to each call, so utterances
 * do not affect one another.
 */
#include "parakeet/model.hpp"

#include <array>
#include <format>
#include <string>
#include <system_error>

#include "parakeet/parakeet_error.hpp"

namespace nimbrel::parakeet {

namespace fs = std::filesystem;
using onnx_runtime::ElementType;
using onnx_runtime::Inputs;
using onnx_runtime::Tensor;

namespace {

// The order of the names is the order of preference, so a folder holding several variants gives
// the earliest one listed.
std::optional<fs::path> first_existing(const fs::path& dir, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (present(dir / name)) return dir / name;
  return std::nullopt;
}

// "[1, 1024, 50]"
std::string dims_text(std::span<const std::int64_t> shape) {
  std::string s = "[";
  for (std::size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

Error model_error(std::string_view what, std::string_view detail) {
  return error(ErrorKind::Model, std::format("{}: {}", what, detail));
}

// The new state from a decoder-joint state output: its values in the shape of its first three
// dimensions. An output that is not float leaves the state as it was.
Result<void> update_state(Tensor& state, Tensor output, std::string_view name) {
  if (output.type() != ElementType::Float) return {};
  const auto& shape = output.shape();
  if (shape.size() < 3)
    return fail(model_error(std::format("Failed to update {}", name), std::format("shape {} has fewer than 3 dimensions", dims_text(shape))));
  // Dimensions past the third are left out of the new shape, so [2, 1, 640, 1] becomes [2, 1,
  // 640]. The old state is replaced only once this has succeeded.
  if (auto ok = output.reshape({shape[0], shape[1], shape[2]}); !ok)
    return fail(model_error(std::format("Failed to update {}", name), ok.error().message()));
  state = std::move(output);
  return {};
}

}  // namespace

bool present(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as present. A path
  // whose status cannot be read counts as absent.
  auto status = fs::symlink_status(path, ec);
  return !ec && status.type() != fs::file_type::not_found;
}

JointChoice choose(std::span<const float> scores, std::size_t vocab_size) {
  JointChoice c;
  // Capped at the number of scores, so that the subspan below stays in range when the output is
  // shorter than the vocabulary.
  const std::size_t tokens = std::min(vocab_size, scores.size());
  c.token = static_cast<std::int32_t>(vocab_size) - 1;
  // Index 0 is taken unconditionally because c.token still holds the blank, whose score may lie
  // past the end. With a vocabulary of 3, scores {0.1, 0.7, 0.2, 0.3, 0.6} give token 1, and the
  // remaining {0.3, 0.6} give duration 1.
  for (std::size_t i = 0; i < tokens; ++i)
    if (i == 0 || scores[i] >= scores[static_cast<std::size_t>(c.token)]) c.token = static_cast<std::int32_t>(i);
  const auto durations = scores.subspan(tokens);
  if (durations.size() >= 2) {
    std::size_t best = 0;
    for (std::size_t i = 1; i < durations.size(); ++i)
      if (durations[i] >= durations[best]) best = i;
    c.duration = static_cast<std::int64_t>(best);
  }
  return c;
}

Result<fs::path> ParakeetTDTModel::find_encoder(const fs::path& dir) {
  if (auto p = first_existing(dir, {"encoder-model.onnx", "encoder.onnx", "encoder-model.int8.onnx"})) return *p;
  std::error_code ec;
  // A folder that cannot be read ends the loop through ec and leads to the same "not found" error.
  // Directory order is unspecified, so which of several matches is returned may vary.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name.starts_with("encoder") && name.ends_with(".onnx")) return it->path();
  }
  return fail(error(ErrorKind::Config, std::format("No encoder model found in {}", dir.string())));
}

Result<fs::path> ParakeetTDTModel::find_decoder_joint(const fs::path& dir) {
  if (auto p = first_existing(dir, {"decoder_joint-model.onnx", "decoder_joint-model.int8.onnx", "decoder_joint.onnx",
                                    "decoder-model.onnx"}))
    return *p;
  return fail(error(ErrorKind::Config, std::format("No decoder_joint model found in {}", dir.string())));
}

// The vocabulary size also marks where token scores end and duration scores begin in each
// decoder-joint output, so it must fit the network.
Result<ParakeetTDTModel> ParakeetTDTModel::load(const fs::path& encoder, const fs::path& decoder_joint,
                                                const ModelConfig& config, std::size_t vocab_size) {
  auto enc = onnx_runtime::Session::from_file(encoder, config.session_options());
  if (!enc) return fail(onnx_error(enc.error()));
  auto dec = onnx_runtime::Session::from_file(decoder_joint, config.session_options());
  if (!dec) return fail(onnx_error(dec.error()));
  return ParakeetTDTModel(std::move(*enc), std::move(*dec), vocab_size);
}

Result<Tensor> ParakeetTDTModel::encode(const Matrix& features) {
  // (T × bands) → (1, bands, T)
  const std::size_t frames = features.rows, bands = features.cols;
  std::vector<float> transposed(frames * bands);
  // With 3 frames and 2 bands, the value of frame 1, band 1 moves from index 3 to index 1 * 3 + 1
  // = 4.
  for (std::size_t t = 0; t < frames; ++t)
    for (std::size_t b = 0; b < bands; ++b) transposed[b * frames + t] = features.at(t, b);
  auto signal = Tensor::of_floats({1, std::int64_t(bands), std::int64_t(frames)}, std::move(transposed));
  if (!signal) return fail(model_error("Failed to reshape encoder input", signal.error().message()));
  auto length = *Tensor::of_int64s({1}, {std::int64_t(frames)});

  Inputs inputs;
  inputs.add("audio_signal", *signal).add("length", length);
  auto out = encoder_.run(inputs, {"outputs", "encoded_lengths"});
  if (!out) return fail(onnx_error(out.error()));
  Tensor& encoded = out->at(0);
  if (encoded.type() != ElementType::Float)
    return fail(model_error("Failed to extract encoder output", "the output is not a float tensor"));
  if (out->at(1).type() != ElementType::Int64)
    return fail(model_error("Failed to extract encoder lengths", "the output is not a 64-bit integer tensor"));
  if (encoded.shape().size() != 3)
    return fail(error(ErrorKind::Model, std::format("Expected 3D encoder output, got shape: {}", dims_text(encoded.shape()))));
  // The explicit move is needed: encoded is a reference into out, which a plain return would not
  // move from.
  return std::move(encoded);
}

// Expects the float (1, D, T') tensor that encode returns. Each pass of the loop either moves to a
// later frame or adds to symbols, whose limit guarantees that decoding ends.
Result<std::vector<std::int32_t>> ParakeetTDTModel::decode_greedy(const Tensor& encoded) {
  const auto& shape = encoded.shape();
  const std::int64_t width = shape.at(1), frames = shape.at(2);
  const auto values = encoded.floats();
  const auto blank = static_cast<std::int32_t>(vocab_size_) - 1;
  const std::vector<std::int64_t> state_shape(std::begin(kStateShape), std::end(kStateShape));
  Tensor state1 = *Tensor::zeros(state_shape);
  Tensor state2 = *Tensor::zeros(state_shape);
  const Tensor target_length = *Tensor::of_int32s({1}, {1});
  static const std::array<std::string, 3> outputs = {"outputs", "output_states_1", "output_states_2"};

  std::vector<std::int32_t> emitted;
  // Before the first token, the blank stands in as the previous one.
  std::int32_t last = blank;
  int symbols = 0;  // emitted on the current frame
  for (std::int64_t t = 0; t < frames;) {
    std::vector<float> column(static_cast<std::size_t>(width));
    // Values of one frame lie frames apart: with 50 frames, entry 2 of frame 7 is at 2 * 50 + 7 =
    // 107.
    for (std::int64_t d = 0; d < width; ++d) column[std::size_t(d)] = values[std::size_t(d * frames + t)];
    auto frame = Tensor::of_floats({1, width, 1}, std::move(column));
    if (!frame) return fail(model_error("Failed to reshape frame", frame.error().message()));
    auto targets = Tensor::of_int32s({1, 1}, {last});
    if (!targets) return fail(model_error("Failed to create targets", targets.error().message()));
    Inputs inputs;
    inputs.add("encoder_outputs", *frame)
        .add("targets", *targets)
        .add("target_length", target_length)
        .add("input_states_1", state1)
        .add("input_states_2", state2);
    auto out = decoder_joint_.run(inputs, outputs);
    if (!out) return fail(onnx_error(out.error()));
    if (out->at(0).type() != ElementType::Float)
      return fail(model_error("Failed to extract logits", "the output is not a float tensor"));

    const JointChoice choice = choose(out->at(0).floats(), vocab_size_);
    // A blank leaves both states and last untouched, so the next step continues from the history
    // of the last emitted token.
    if (choice.token != blank) {
      NIMBREL_TRY(update_state(state1, std::move(out->at(1)), "state_h"));
      NIMBREL_TRY(update_state(state2, std::move(out->at(2)), "state_c"));
      emitted.push_back(choice.token);
      last = choice.token;
      ++symbols;
    }
    // A token of duration 3 at frame 5 continues at frame 8. With duration 0 it stays on its
    // frame, where the next step may emit another.
    if (choice.duration > 0) {
      t += choice.duration;
      // A blank of duration 0 would repeat the same step with the same inputs forever, so it moves
      // on one frame. The tenth zero-duration token in a row does so too.
      symbols = 0;
    } else if (choice.token == blank || symbols >= kMaxSymbolsPerFrame) {
      t += 1;
      symbols = 0;
    }
  }
  return emitted;
}

}  // namespace nimbrel::parakeet
