#pragma once
// LoudnessNormalizer: brings a stream towards -23 LUFS integrated loudness, then limits peaks
// to -1 dBFS.
//
// Every 512 samples the block goes to an EBU R 128 meter (libebur128, histogram mode, so that
// reading the integrated loudness costs the same after hours as after seconds) and the gain
// towards -23 LUFS is derived from everything measured since the normaliser was made (at most
// +30 dB; loud material is attenuated). Blocks quieter than the gate RMS (pauses in speech)
// aim for unity gain instead. The applied gain glides towards the block's choice per sample:
// 2 % of the gap when rising, 0.2 % when falling. The limiter then delays the signal by one
// ring length less one sample (159 samples at 16 kHz) and replaces every sample beyond the
// ceiling by the ceiling. libebur128's headers stay inside loudness.cpp.
//
// Not shared: one owner, one thread at a time.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace nimbrel::recording {

class TruePeakLimiter {
 public:
  // The ring holds rate / 100 samples (at least 1).
  TruePeakLimiter(std::uint32_t sample_rate, float ceiling);
  // One gained sample in; the sample of len - 1 calls ago out, limited to the ceiling.
  float process(float y);
  std::size_t len() const { return delay_.size(); }

 private:
  std::vector<float> delay_;
  std::vector<float> gains_;
  std::size_t pos_ = 0;
  float ceiling_;
};

class LoudnessNormalizer {
 public:
  static constexpr double target_lufs = -23.0;
  static constexpr float ceiling = 0.8912509f;   // -1 dBFS
  static constexpr float max_gain = 31.622776f;  // +30 dB
  static constexpr std::size_t block_size = 512;
  // Gates of the two chains: the microphone's and the system audio's.
  static constexpr float mic_gate_rms = 0.006f;
  static constexpr float system_gate_rms = 0.002f;

  // Fails only when the meter cannot be set up (a channel count or rate it refuses).
  static Result<LoudnessNormalizer> with_gate_rms(std::uint32_t channels, std::uint32_t sample_rate, float gate_rms);

  // As many samples out as in; an empty input changes nothing.
  std::vector<float> normalize(std::span<const float> input);

  float target_gain() const { return target_gain_; }
  float block_gain() const { return block_gain_; }
  float gain() const { return gain_; }

 private:
  struct Meter;  // the libebur128 state
  struct MeterDeleter {
    void operator()(Meter* meter) const;
  };
  LoudnessNormalizer(std::unique_ptr<Meter, MeterDeleter> meter, std::uint32_t channels, std::uint32_t sample_rate,
                     float gate_rms);
  void finish_block();

  std::unique_ptr<Meter, MeterDeleter> meter_;
  std::uint32_t channels_;
  TruePeakLimiter limiter_;
  std::vector<float> block_;
  float target_gain_ = 1.0f;
  float block_gain_ = 1.0f;
  float gain_ = 1.0f;
  float gate_rms_;
};

}  // namespace nimbrel::recording
