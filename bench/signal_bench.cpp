// The microphone chain on 10 minutes of 48 kHz stereo input in 20 ms buffers: the real-time
// factor (processor time per second of audio) of the whole chain as a device callback runs it
// (MicChain), each stage's share, RNNoise alone, and the resampler's precomputed weights
// against the weights computed per tap. Also a 44.1 kHz device, whose chain resamples up to
// 48 kHz before RNNoise.
//
// `bench/signal_bench` (10 minutes of 48 kHz stereo in 20 ms buffers, processor time per second of
// audio, on the shared 8-core machine under a load of about 25, so ±10 % between runs): the whole
// chain 0.017–0.0185, RNNoise alone 0.015–0.016 in the same runs. RNNoise takes ~91 % of the chain,
// the loudness normaliser ~3 %, the high-pass ~2 %, conversion and downmix ~3 %. The 48 → 16 kHz
// resampler costs 0.0014 from the table against 0.033 computed per tap; a 44.1 kHz device adds the
// 44.1 → 48 kHz resampler (0.0043, per tap 0.045).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <numbers>
#include <random>
#include <vector>

#include "core/channel.hpp"
#include "recording/high_pass.hpp"
#include "recording/loudness.hpp"
#include "recording/mic_chain.hpp"
#include "recording/noise_suppressor.hpp"
#include "recording/samples.hpp"
#include "recording/sinc_resampler.hpp"

using namespace nimbrel;
using namespace nimbrel::recording;


namespace {

constexpr double seconds = 600;

// Interleaved stereo stand-in for a microphone: voiced bursts over room noise and hum.
std::vector<float> make_input(std::uint32_t rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate) * 2);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.004f);
  double phase = 0;
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    double t = double(i) / rate;
    bool burst = std::fmod(t, 5.0) < 3.0;
    phase += 2 * std::numbers::pi * (140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t)) / rate;
    double voiced = 0;
    for (int h = 1; h <= 8; ++h) voiced += std::sin(h * phase) / h;
    double hum = 0.01 * std::sin(2 * std::numbers::pi * 50 * t);
    float s = static_cast<float>((burst ? 0.05 * voiced : 0.0) + hum);
    out[2 * i] = s + noise(rng);
    out[2 * i + 1] = s + noise(rng);
  }
  return out;
}

// The calling thread's processor time in seconds: the figure stays honest on a busy machine,
// where wall-clock time would also count the time the thread waited for a core.
double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The whole chain, as the stream's callback calls it; the mixer's side drains the channel.
double whole_chain(const std::vector<float>& input, std::uint32_t rate, std::size_t buffer) {
  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  auto chain = MicChain::create(rate, 2, tx).value();
  std::size_t out = 0;
  double start = cpu_now();
  for (std::size_t at = 0; at + buffer <= input.size(); at += buffer) {
    chain->on_f32(std::span<const float>(input).subspan(at, buffer));
    while (auto f = rx.try_recv()) out += f->samples.size();
  }
  double busy = cpu_now() - start;
  std::printf("  whole chain: %.3f s for %.0f s of audio, real-time factor %.5f (%zu samples out at 16 kHz)\n", busy,
              seconds, busy / seconds, out);
  return busy;
}

// The same steps one by one, each timed.
void stages(const std::vector<float>& input, std::uint32_t rate, std::size_t buffer) {
  enum { convert, downmix, high_pass, suppress, normalize, send, count };
  const char* names[count] = {"convert (f32, non-finite to 0)", "downmix to mono", "high-pass 80 Hz",
                              "noise suppressor (up, RNNoise, down)", "loudness normaliser", "stamp and send"};
  double t[count] = {};
  auto [tx, rx] = make_channel<AudioFrame>(block_queue_capacity);
  auto filter = HighPassFilter::at_80_hz(rate);
  auto suppressor = NoiseSuppressor::create(rate, block_rate).value();
  auto normalizer = LoudnessNormalizer::with_gate_rms(1, block_rate, LoudnessNormalizer::mic_gate_rms).value();
  for (std::size_t at = 0; at + buffer <= input.size(); at += buffer) {
    double s0 = cpu_now();
    auto floats = convert_f32(std::span<const float>(input).subspan(at, buffer));
    double s1 = cpu_now();
    auto mono = downmix_to_mono(floats, 2);
    double s2 = cpu_now();
    filter.process(mono);
    double s3 = cpu_now();
    auto denoised = suppressor.push(mono);
    double s4 = cpu_now();
    auto block = normalizer.normalize(denoised);
    double s5 = cpu_now();
    if (!block.empty()) (void)tx.try_send(AudioFrame{std::move(block), stamp_now()});
    double s6 = cpu_now();
    double marks[] = {s0, s1, s2, s3, s4, s5, s6};
    for (int i = 0; i < count; ++i) t[i] += marks[i + 1] - marks[i];
    while (rx.try_recv()) {
    }
  }
  double total = 0;
  for (double v : t) total += v;
  for (int i = 0; i < count; ++i) {
    std::printf("    %-38s %7.3f s  RTF %.5f  %5.1f %%\n", names[i], t[i], t[i] / seconds, 100 * t[i] / total);
  }
  std::printf("    %-38s %7.3f s  RTF %.5f\n", "sum of the stages", total, total / seconds);
}

// One resampler over the whole mono signal in the chain's buffer sizes, with the given weights.
std::vector<float> resample(const std::vector<float>& mono, std::uint32_t in, std::uint32_t out, std::size_t buffer,
                            SincResampler::Weights weights, double& busy) {
  SincResampler r(in, out, weights);
  std::vector<float> all;
  all.reserve(static_cast<std::size_t>(double(mono.size()) * out / in) + 16);
  double start = cpu_now();
  for (std::size_t at = 0; at < mono.size(); at += buffer) {
    r.push_into(std::span<const float>(mono).subspan(at, std::min(buffer, mono.size() - at)), all);
  }
  busy = cpu_now() - start;
  return all;
}

// `stereo` is at `source` Hz; a lower `in` takes every (source / in)-th sample.
void resampler_weights(const std::vector<float>& stereo, std::uint32_t source, std::uint32_t in, std::uint32_t out) {
  auto mono = downmix_to_mono(stereo, 2);
  if (in < source) {
    std::size_t every = source / in;
    for (std::size_t i = 0; i * every < mono.size(); ++i) mono[i] = mono[i * every];
    mono.resize(mono.size() / every);
  }
  std::size_t buffer = in / 50;
  double table_s = 0, per_tap_s = 0;
  auto a = resample(mono, in, out, buffer, SincResampler::Weights::table, table_s);
  auto b = resample(mono, in, out, buffer, SincResampler::Weights::per_tap, per_tap_s);
  double worst = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) worst = std::max(worst, double(std::abs(a[i] - b[i])));
  std::printf("  resampler %u -> %u Hz: table RTF %.5f, per tap RTF %.5f, %zu vs %zu samples, max difference %.2e\n", in,
              out, table_s / seconds, per_tap_s / seconds, a.size(), b.size(), worst);
}

// RNNoise by itself: a suppressor whose two resamplers pass 48 kHz through.
void rnnoise_alone(const std::vector<float>& stereo) {
  auto mono = downmix_to_mono(stereo, 2);
  auto ns = NoiseSuppressor::create(48000, 48000).value();
  double start = cpu_now();
  for (std::size_t at = 0; at + 960 <= mono.size(); at += 960) ns.push(std::span<const float>(mono).subspan(at, 960));
  double busy = cpu_now() - start;
  std::printf("  RNNoise alone (48 kHz in and out): RTF %.5f\n", busy / seconds);
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  for (std::uint32_t rate : {48000u, 44100u}) {
    std::printf("%u Hz stereo device, 20 ms buffers, %.0f minutes:\n", rate, seconds / 60);
    auto input = make_input(rate);
    std::size_t buffer = rate / 50 * 2;
    whole_chain(input, rate, buffer);
    std::printf("  stages:\n");
    stages(input, rate, buffer);
    if (rate != 48000) resampler_weights(input, rate, rate, 48000);
    if (rate == 48000) {
      rnnoise_alone(input);
      resampler_weights(input, rate, 48000, 16000);
      resampler_weights(input, rate, 16000, 48000);
    }
  }
}
