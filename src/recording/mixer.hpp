#pragma once
// The mixer: adds system audio to the microphone, clocked by the microphone. Every microphone
// block gives exactly one mixed block of the same length; system audio is fitted to it, with
// silence where it is missing and any surplus carried to the next block (the carry is never
// capped and never reset). Each mixed sample is the plain sum, limited to [-1, 1]. Each pass
// emits "audio:level" with the mixed block's RMS and offers the block to the mixed channel
// without waiting (a full or closed channel drops it).
//
// Threads and locks: `MixerThread` owns the one mixer thread. It blocks only on the microphone
// channel and polls the system channel, so a silent or absent system stream never delays the
// microphone; while the microphone delivers nothing it emits nothing. It ends when every
// microphone sender is gone or when the owner stops it. No locks.
//
// The mixer (`MixerThread` owns a `std::jthread`; `run_mixer` is its body): blocks on the
// microphone channel (stop token), polls the system channel, fits system audio to each microphone
// block (silence where missing, surplus carried), clamps the sum to [-1, 1], emits "audio:level"
// through an `EventSink` (the shell's emit, so the module needs no `AppHandle`), and offers the
// `MixedFrame` without waiting. It ends when every microphone sender is gone.
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/channel.hpp"
#include "recording/audio_frame.hpp"

namespace nimbrel::recording {

// The payload of the page's level meter, "audio:level": {"level": RMS}.
nlohmann::json level_payload(float level);

// Broadcasts an event to the page (the application handle's emit); failures are ignored.
using EventSink = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// The square root of the mean of the squares, in single precision; 0 for an empty block.
float rms_level(std::span<const float> samples);

// The mixing step and its carry buffer.
class Mixer {
 public:
  // Fits system audio to one microphone frame (taking system frames without waiting until
  // enough samples are at hand or none is left) and returns the clamped sum, stamped with the
  // microphone frame's time.
  MixedFrame mix(AudioFrame mic, Receiver<AudioFrame>& system);
  const std::vector<float>& carry() const { return carry_; }

 private:
  std::vector<float> carry_;
};

// The body of the mixer thread: mixes every microphone frame until the microphone channel
// closes or `stop` is triggered.
void run_mixer(Receiver<AudioFrame> mic, Receiver<AudioFrame> system, Sender<MixedFrame> mixed, const EventSink& emit,
               std::stop_token stop);

// Owns the mixer thread; destroying it stops the thread and waits for it.
class MixerThread {
 public:
  MixerThread(Receiver<AudioFrame> mic, Receiver<AudioFrame> system, Sender<MixedFrame> mixed, EventSink emit);

 private:
  std::jthread thread_;
};

}  // namespace nimbrel::recording
