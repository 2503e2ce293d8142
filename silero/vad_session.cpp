/*
 * Cuts a mono sample stream into 30 ms frames, gets a speech probability for each and turns them
 * into start and end transitions. process appends the samples, calls forward on each whole frame,
 * then updates the silence count and the candidate, and end_speech closes a run once its silence
 * has lasted. Positions are absolute sample counts: audio_offset_ is that of audio_[0], processed_
 * that of the next frame. Code that erases the front of audio_ must add the same count to
 * audio_offset_, or later reads and reported times shift.
 */
#include "silero/vad_session.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/log.hpp"
#include "onnx/onnx_runtime.hpp"
#include "silero/embedded_model.hpp"

namespace nimbrel::silero {

namespace ort = nimbrel::onnx_runtime;
using std::chrono::nanoseconds;

namespace {

constexpr std::uint64_t ns_per_second = 1'000'000'000;
constexpr std::uint64_t ns_per_ms = 1'000'000;

const std::shared_ptr<spdlog::logger>& trace_logger() {
  static const auto l = log::get("silero");
  return l;
}

// The recurrent state's shape: (layers, batch, units).
const std::vector<std::int64_t> state_shape{2, 1, 64};

}  // namespace

// The ONNX Runtime session and the tensors carried from frame to frame.
struct VadSession::Network {
  ort::Session session;
  ort::Tensor frame;
  ort::Tensor sr;
  ort::Tensor h;
  ort::Tensor c;
};

VadSession::VadSession(const VadSettings& settings, std::unique_ptr<Network> network, ProbabilitySource source)
    : settings_(settings), network_(std::move(network)), source_(std::move(source)) {}
// Defined here because unique_ptr can destroy a Network only where the type is complete.
VadSession::VadSession(VadSession&&) noexcept = default;
VadSession& VadSession::operator=(VadSession&&) noexcept = default;
VadSession::~VadSession() = default;

namespace {
// The divisions elsewhere are exact for both rates: 16000 gives 16 samples per ms and 62,500 ns
// per sample, 8000 gives 8 and 125,000. A rate such as 44100 would leave remainders, and times
// would drift.
Result<void> check_rate(unsigned rate) {
  if (rate != 8000 && rate != 16000) return fail("Unsupported sample rate, use 8000 or 16000!");
  return {};
}
}  // namespace

Result<VadSession> VadSession::create(const VadSettings& settings) {
  return create_from_bytes(embedded_model(), settings);
}

Result<VadSession> VadSession::create_from_bytes(std::span<const unsigned char> model, const VadSettings& settings) {
  if (auto ok = check_rate(settings.sample_rate); !ok) return fail(ok.error());
  auto session = ort::Session::from_bytes(
      model, {.optimization_level = 3, .intra_op_threads = 4, .spin_between_runs = false});
  if (!session) return fail(session.error());
  // 480 samples at 16000, 240 at 8000. process uses the same formula, and the two must agree
  // because forward copies a whole frame into this tensor.
  const auto n = static_cast<std::int64_t>(settings.sample_rate * 30 / 1000);
  auto frame = ort::Tensor::zeros({1, n});
  auto h = ort::Tensor::zeros(state_shape);
  auto c = ort::Tensor::zeros(state_shape);
  auto network = std::make_unique<Network>(Network{std::move(*session), std::move(*frame),
                                                   ort::Tensor::scalar_int64(settings.sample_rate),
                                                   std::move(*h), std::move(*c)});
  return VadSession(settings, std::move(network), nullptr);
}

Result<VadSession> VadSession::with_probability_source(const VadSettings& settings, ProbabilitySource source) {
  if (auto ok = check_rate(settings.sample_rate); !ok) return fail(ok.error());
  return VadSession(settings, nullptr, std::move(source));
}

Result<float> VadSession::forward(std::span<const float> frame) {
  // A session with a source has no network, so this test must come before network_ is
  // dereferenced.
  if (source_) return source_(frame);

  auto& net = *network_;
  std::ranges::copy(frame, net.frame.floats().begin());
  static const std::array<std::string, 3> outputs{"output", "hn", "cn"};
  // The model's inputs, by position: input, sr, h, c.
  ort::Inputs inputs;
  inputs.add(0, net.frame).add(1, net.sr).add(2, net.h).add(3, net.c);
  auto result = net.session.run(inputs, outputs);
  if (!result) return fail(result.error());
  auto& output = (*result)[0];
  auto& hn = (*result)[1];
  auto& cn = (*result)[2];
  // The returned states are inputs of the next run, so they get the initial tensors' shape back
  // first.
  if (auto ok = hn.reshape(state_shape); !ok) return fail(ok.error().context("Shape mismatch for h_tensor"));
  net.h = std::move(hn);
  if (auto ok = cn.reshape(state_shape); !ok) return fail(ok.error().context("Shape mismatch for c_tensor"));
  net.c = std::move(cn);
  if (output.floats().empty()) return fail("the network returned an empty output");
  return output.floats().front();
}

std::uint64_t VadSession::candidate_start_at(std::uint64_t index) const {
  // At 16 kHz, index 9600 is 600 ms, which the default lead pad turns into 300; index 1440 (90 ms)
  // would fall before the stream and gives 0.
  const auto at = nanoseconds(static_cast<std::int64_t>(index * (ns_per_second / settings_.sample_rate)));
  const auto start = at - settings_.lead_pad;
  if (start.count() < 0) return 0;
  return static_cast<std::uint64_t>(start.count()) / ns_per_ms;
}

VadOutput VadSession::process(std::span<const float> samples) {
  audio_.insert(audio_.end(), samples.begin(), samples.end());

  const std::uint64_t n = settings_.sample_rate * 30 / 1000;
  const nanoseconds frame_time(static_cast<std::int64_t>(n * (ns_per_second / settings_.sample_rate)));
  const std::uint64_t ns_per_sample = ns_per_second / settings_.sample_rate;
  // A partial frame waits in audio_ for the next call: 1000 samples at 16 kHz with none left over
  // run two frames and leave 40.
  const std::uint64_t frames = (audio_offset_ + audio_.size() - processed_) / n;

  VadOutput out;
  auto& transitions = out.transitions;
  for (std::uint64_t i = 0; i < frames; ++i) {
    // Worked out afresh for each frame, since end_speech may erase the front of audio_.
    const auto* first = audio_.data() + (processed_ - audio_offset_);
    auto p = forward(std::span<const float>(first, n));
    if (!p) {
      out.error = std::move(p.error());
      break;
    }
    const float prob = *p;

    // With the default thresholds, 0.4 restarts the silence count yet is too low to open a
    // candidate.
    silent_samples_ = prob < settings_.silence_threshold ? silent_samples_ + n : 0;
    auto& trace = trace_logger();
    if (trace->should_log(spdlog::level::trace))
      trace->trace("performed silero inference vad_likelihood={} samples={} silent_samples={}", prob, n,
                   silent_samples_);

    if (!speech_time_) {
      if (prob > settings_.speech_threshold) {
        // The opening frame counts as zero time, so the default 250 ms takes nine more frames (270
        // ms; eight give 240). A silent frame before that discards the candidate.
        speech_time_ = nanoseconds(0);
        speech_confirmed_ = false;
        candidate_start_ms_ = candidate_start_at(processed_);
      }
    } else {
      *speech_time_ += frame_time;
      if (!speech_confirmed_ && *speech_time_ > settings_.min_speech) {
        speech_confirmed_ = true;
        transitions.emplace_back(SpeechStart{candidate_start_ms_});
      }
      if (prob < settings_.silence_threshold) {
        if (speech_confirmed_) {
          // With the default limit, 50 silent frames make exactly 1500 ms and do not end the run;
          // the 51st does.
          if (nanoseconds(static_cast<std::int64_t>(silent_samples_ * ns_per_sample)) > settings_.silence_to_end) {
            if (auto ended = end_speech(n)) transitions.emplace_back(std::move(*ended));
          }
        } else {
          speech_time_.reset();
        }
      }
    }
    // Advanced last, because end_speech needs processed_ to be the current frame's start.
    processed_ += n;
  }
  drop_unreachable_audio();
  return out;
}

std::optional<SpeechEnd> VadSession::end_speech(std::uint64_t n) {
  const std::uint64_t per_ms = settings_.sample_rate / 1000;
  // The silence count already includes the current frame, hence the added n. Silence beginning at
  // sample 48000 at 16 kHz gives 3000 ms here and 3400 with the default tail pad.
  const std::uint64_t end = (processed_ + n - silent_samples_) / per_ms;
  const std::uint64_t end_ms = end + static_cast<std::uint64_t>(settings_.tail_pad.count()) / ns_per_ms;

  std::optional<SpeechEnd> ended;
  if (end_ms > candidate_start_ms_) {
    ended = SpeechEnd{get_speech(candidate_start_ms_, end_ms), candidate_start_ms_, end_ms};
    last_speech_ = ended->samples;
  }

  // Forget the audio up to and including the start of the silence; the tail pad stays.
  const std::uint64_t last = end * per_ms;
  // After a cut the retained audio may begin past this point, and the unsigned subtraction would
  // wrap.
  if (last >= audio_offset_) {
    const auto count = std::min<std::uint64_t>(last - audio_offset_ + 1, audio_.size());
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(count));
    audio_offset_ += count;
  }
  speech_time_.reset();
  return ended;
}

SpeechEnd VadSession::cut_speech() {
  if (!is_speaking()) return {};
  const std::uint64_t per_ms = settings_.sample_rate / 1000;
  // Rounds down to a whole millisecond: 48010 samples at 16 kHz cut at 3000 ms, and the last 10 go
  // to the next piece.
  const std::uint64_t cut_ms = (audio_offset_ + audio_.size()) / per_ms;
  SpeechEnd piece{get_speech(candidate_start_ms_, cut_ms), candidate_start_ms_, cut_ms};
  last_speech_ = piece.samples;
  candidate_start_ms_ = cut_ms;
  // Forget the audio before the new start, but never a sample the network has yet to run.
  const std::uint64_t keep_from = std::min(cut_ms * per_ms, processed_);
  if (keep_from > audio_offset_) {
    const auto count = std::min<std::uint64_t>(keep_from - audio_offset_, audio_.size());
    audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(count));
    audio_offset_ += count;
  }
  return piece;
}

void VadSession::drop_unreachable_audio() {
  // An open candidate, even unconfirmed, may still need all audio from its start.
  if (speech_time_) return;
  // A candidate opened later starts no earlier than one opened at the next frame would.
  const std::uint64_t keep_from = candidate_start_at(processed_) * (settings_.sample_rate / 1000);
  if (keep_from <= audio_offset_) return;
  const auto count = std::min<std::uint64_t>(keep_from - audio_offset_, audio_.size());
  audio_.erase(audio_.begin(), audio_.begin() + static_cast<std::ptrdiff_t>(count));
  audio_offset_ += count;
}

std::vector<float> VadSession::get_speech(std::uint64_t start_ms, std::optional<std::uint64_t> end_ms) const {
  const std::uint64_t per_ms = settings_.sample_rate / 1000;
  const std::uint64_t retained_end = audio_offset_ + audio_.size();
  const std::uint64_t from = std::clamp(start_ms * per_ms, audio_offset_, retained_end);
  // Using from as the lower bound makes an end before the start give an empty result.
  const std::uint64_t to = end_ms ? std::clamp(*end_ms * per_ms, from, retained_end) : retained_end;
  return {audio_.begin() + static_cast<std::ptrdiff_t>(from - audio_offset_),
          audio_.begin() + static_cast<std::ptrdiff_t>(to - audio_offset_)};
}

std::vector<float> VadSession::get_current_speech() const {
  if (is_speaking()) return get_speech(candidate_start_ms_, std::nullopt);
  return last_speech_;
}

std::size_t VadSession::current_speech_samples() const {
  if (is_speaking()) {
    const std::uint64_t from = std::max(candidate_start_ms_ * (settings_.sample_rate / 1000), audio_offset_);
    return static_cast<std::size_t>(audio_offset_ + audio_.size() - std::min(from, audio_offset_ + audio_.size()));
  }
  return last_speech_.size();
}

nanoseconds VadSession::session_time() const {
  // Erased samples move from the size into the offset, so the sum still counts everything given.
  return nanoseconds(static_cast<std::int64_t>((audio_offset_ + audio_.size()) * (ns_per_second / settings_.sample_rate)));
}

// Both tests are needed: end_speech clears speech_time_ but leaves speech_confirmed_ set until the
// next candidate opens.
bool VadSession::is_speaking() const { return speech_time_.has_value() && speech_confirmed_; }

}  // namespace nimbrel::silero
