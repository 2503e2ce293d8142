#include "recording/loudness.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include <ebur128.h>

#include "core/log.hpp"

namespace nimbrel::recording {

namespace {

std::string meter_error_text(int code) {
  switch (code) {
    case EBUR128_ERROR_NOMEM: return "out of memory";
    case EBUR128_ERROR_INVALID_MODE: return "invalid mode";
    case EBUR128_ERROR_INVALID_CHANNEL_INDEX: return "invalid channel index";
    case EBUR128_ERROR_NO_CHANGE: return "no change";
    default: return "error " + std::to_string(code);
  }
}

}  // namespace

TruePeakLimiter::TruePeakLimiter(std::uint32_t sample_rate, float ceiling)
    : delay_(std::max<std::size_t>(sample_rate / 100, 1), 0.0f),
      gains_(delay_.size(), 1.0f),
      ceiling_(ceiling) {}

float TruePeakLimiter::process(float y) {
  float magnitude = std::abs(y);
  delay_[pos_] = y;
  gains_[pos_] = magnitude > ceiling_ ? ceiling_ / magnitude : 1.0f;
  if (++pos_ == delay_.size()) pos_ = 0;
  return delay_[pos_] * gains_[pos_];
}

struct LoudnessNormalizer::Meter {
  ebur128_state* state;
};

void LoudnessNormalizer::MeterDeleter::operator()(Meter* meter) const {
  ebur128_destroy(&meter->state);
  delete meter;
}

Result<LoudnessNormalizer> LoudnessNormalizer::with_gate_rms(std::uint32_t channels, std::uint32_t sample_rate,
                                                             float gate_rms) {
  ebur128_state* meter = ebur128_init(channels, sample_rate, EBUR128_MODE_I | EBUR128_MODE_HISTOGRAM);
  if (meter == nullptr) {
    return fail("loudness meter refused " + std::to_string(channels) + " channels at " +
                std::to_string(sample_rate) + " Hz");
  }
  return LoudnessNormalizer(std::unique_ptr<Meter, MeterDeleter>(new Meter{meter}), channels, sample_rate, gate_rms);
}

LoudnessNormalizer::LoudnessNormalizer(std::unique_ptr<Meter, MeterDeleter> meter, std::uint32_t channels,
                                       std::uint32_t sample_rate, float gate_rms)
    : meter_(std::move(meter)), channels_(channels), limiter_(sample_rate, ceiling), gate_rms_(gate_rms) {
  block_.reserve(block_size);
}

void LoudnessNormalizer::finish_block() {
  float sum = 0.0f;
  for (float s : block_) sum += s * s;

  int fed = ebur128_add_frames_float(meter_->state, block_.data(), block_.size() / channels_);
  if (fed != EBUR128_SUCCESS) {
    log::get("nimbrel::recording")->warn("loudness meter refused a block: {}", meter_error_text(fed));
  } else {
    double loudness = 0.0;
    if (ebur128_loudness_global(meter_->state, &loudness) == EBUR128_SUCCESS && std::isfinite(loudness) &&
        loudness < 0.0) {
      double gain_db = std::min(target_lufs - loudness, 30.0);
      target_gain_ = std::min(std::pow(10.0f, static_cast<float>(gain_db) / 20.0f), max_gain);
    }
  }

  block_gain_ = std::sqrt(sum / static_cast<float>(block_size)) < gate_rms_ ? 1.0f : target_gain_;
  block_.clear();
}

std::vector<float> LoudnessNormalizer::normalize(std::span<const float> input) {
  std::vector<float> out;
  out.reserve(input.size());
  for (float x : input) {
    block_.push_back(x);
    if (block_.size() == block_size) finish_block();
    float k = block_gain_ > gain_ ? 0.02f : 0.002f;
    gain_ = gain_ + (block_gain_ - gain_) * k;
    out.push_back(limiter_.process(x * gain_));
  }
  return out;
}

}  // namespace nimbrel::recording
