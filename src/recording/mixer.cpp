/*
 * Pairs each microphone block with whatever system audio has arrived and passes on their sum.
 * `MixerThread` runs `run_mixer`, whose loop waits for a microphone frame, has `Mixer::mix` fit
 * the system audio to it, reports the level and then gives the block away. The carry inside
 * `Mixer` is the state that links one pass to the next, so one mixer serves the whole run.
 */
#include "core/events.hpp"
#include "recording/mixer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace nimbrel::recording {

nlohmann::json level_payload(float level) {
  // The shortest text of the 32-bit value ("0.1", not 0.10000000149011612) read back as the
  // JSON number.
  char text[32];
  // `to_chars` writes no terminating zero, so `written.ptr` marks the end for the parse back.
  auto written = std::to_chars(text, text + sizeof text, level);
  double value = level;
  std::from_chars(text, written.ptr, value);
  return {{"level", value}};
}

float rms_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  float sum = 0.0f;
  for (float s : samples) sum += s * s;
  return std::sqrt(sum / static_cast<float>(samples.size()));
}

MixedFrame Mixer::mix(AudioFrame mic, Receiver<AudioFrame>& system) {
  const std::size_t n = mic.samples.size();
  std::vector<float> work = std::move(carry_);
  carry_ = {};
  // System frames are taken whole, so `work` may overshoot. For n = 512, a carry of 100 and a
  // frame of 480 give 580 samples, of which 68 go back into the carry.
  while (work.size() < n) {
    auto frame = system.try_recv();
    if (!frame) break;
    work.insert(work.end(), frame->samples.begin(), frame->samples.end());
  }
  if (work.size() < n) {
    work.resize(n, 0.0f);
  } else if (work.size() > n) {
    // The tail must be copied before the resize cuts it off.
    carry_.assign(work.begin() + static_cast<std::ptrdiff_t>(n), work.end());
    work.resize(n);
  }

  MixedFrame out{std::move(mic.samples), mic.captured_at};
  for (std::size_t i = 0; i < n; ++i) out.samples[i] = std::clamp(out.samples[i] + work[i], -1.0f, 1.0f);
  return out;
}

void run_mixer(Receiver<AudioFrame> mic, Receiver<AudioFrame> system, Sender<MixedFrame> mixed, const EventSink& emit,
               std::stop_token stop) {
  Mixer mixer;
  for (;;) {
    auto frame = mic.recv(stop);
    if (!frame) return;  // closed or stopped
    MixedFrame block = mixer.mix(std::move(*frame), system);
    // The level is measured before the block is moved into the channel.
    emit(events::audio_level, level_payload(rms_level(block.samples)));
    (void)mixed.try_send(std::move(block));
  }
}

MixerThread::MixerThread(Receiver<AudioFrame> mic, Receiver<AudioFrame> system, Sender<MixedFrame> mixed,
                         EventSink emit)
    : thread_([mic = std::move(mic), system = std::move(system), mixed = std::move(mixed),
               emit = std::move(emit)](std::stop_token stop) mutable {
        // The lambda is `mutable` so that its captured channel ends can be moved on; `emit` stays
        // in the closure and is passed by reference, living as long as the loop.
        run_mixer(std::move(mic), std::move(system), std::move(mixed), emit, stop);
      }) {}

}  // namespace nimbrel::recording
