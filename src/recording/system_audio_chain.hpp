#pragma once
// SystemAudioChain: what happens to system audio before the mixer. Each buffer of interleaved
// floats has its NaN and infinities replaced by 0, is averaged to mono, resampled from the
// stream's rate to 16 kHz and loudness-normalised with the system-audio gate; a non-empty
// result is stamped with its first sample's time (now less its length) and offered to the
// system channel without waiting (a full or closed channel drops it). Unlike the microphone
// there is no high-pass and no noise suppression.
//
// A chain lives as long as its stream: every stream, a rebuilt one too, gets a fresh one.
//
// Threads and locks: one thread at a time (the stream's callback) runs a chain; no locks.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "recording/audio_frame.hpp"
#include "recording/loudness.hpp"
#include "recording/sinc_resampler.hpp"

namespace nimbrel::recording {

class SystemAudioChain {
 public:
  // The rate and channel count system audio is recorded in.
  static constexpr std::uint32_t rate = 48000;
  static constexpr std::uint32_t channels = 2;

  static Result<std::unique_ptr<SystemAudioChain>> create(Sender<AudioFrame> tx);

  // One buffer of interleaved samples at `rate` with `channels` channels.
  void on_f32(std::span<const float> interleaved);
  // The steps before sending: the conditioned block at 16 kHz (empty when nothing completed).
  std::vector<float> condition(std::span<const float> interleaved);

 private:
  SystemAudioChain(LoudnessNormalizer normalizer, Sender<AudioFrame> tx);

  SincResampler resampler_;
  LoudnessNormalizer normalizer_;
  Sender<AudioFrame> tx_;
};

}  // namespace nimbrel::recording
