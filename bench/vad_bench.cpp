// Time per 30 ms frame of the voice-activity detector over 10 minutes of audio: the network
// alone with 1 and with 4 intra-op threads, and the whole session as the program builds it
// (4 threads). Prints median, 90th percentile and mean per frame, and the real-time factor.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <numeric>
#include <random>
#include <vector>

#include "onnx/onnx_runtime.hpp"
#include "silero/embedded_model.hpp"
#include "silero/vad_session.hpp"

using namespace nimbrel;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t rate = 16000;
constexpr std::size_t frame = 480;
constexpr std::size_t minutes = 10;

// Ten minutes of stand-in audio: bursts of voiced-like tones in low noise, so that the
// network sees both speech-like and quiet stretches.
std::vector<float> make_audio() {
  std::vector<float> audio(minutes * 60 * rate);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 0.002f);
  for (std::size_t i = 0; i < audio.size(); ++i) {
    double t = static_cast<double>(i) / rate;
    bool burst = std::fmod(t, 5.0) < 2.5;
    double f0 = 140.0 + 30.0 * std::sin(2 * M_PI * 0.7 * t);
    double voiced = 0.0;
    for (int h = 1; h <= 8; ++h) voiced += std::sin(2 * M_PI * f0 * h * t) / h;
    audio[i] = noise(rng) + (burst ? static_cast<float>(0.15 * voiced) : 0.0f);
  }
  return audio;
}

void report(const char* name, std::vector<double> us) {
  std::ranges::sort(us);
  double mean = std::accumulate(us.begin(), us.end(), 0.0) / static_cast<double>(us.size());
  double total_s = mean * static_cast<double>(us.size()) / 1e6;
  double audio_s = static_cast<double>(us.size()) * 0.03;
  std::printf("%-38s frames %zu  median %.3f ms  p90 %.3f ms  mean %.3f ms  real-time factor %.5f\n", name, us.size(),
              us[us.size() / 2] / 1000.0, us[us.size() * 9 / 10] / 1000.0, mean / 1000.0, total_s / audio_s);
}

// The network alone, run frame by frame with its state carried, as the session does.
void bench_network(const std::vector<float>& audio, int threads) {
  auto session = onnx_runtime::Session::from_bytes(silero::embedded_model(),
                                                   {.optimization_level = 3, .intra_op_threads = threads});
  if (!session) {
    std::printf("network with %d threads: %s\n", threads, session.error().describe().c_str());
    return;
  }
  auto input = *onnx_runtime::Tensor::zeros({1, static_cast<std::int64_t>(frame)});
  auto sr = onnx_runtime::Tensor::scalar_int64(rate);
  auto h = *onnx_runtime::Tensor::zeros({2, 1, 64});
  auto c = *onnx_runtime::Tensor::zeros({2, 1, 64});
  std::vector<double> us;
  us.reserve(audio.size() / frame);
  for (std::size_t at = 0; at + frame <= audio.size(); at += frame) {
    auto start = Clock::now();
    std::copy_n(audio.begin() + static_cast<std::ptrdiff_t>(at), frame, input.floats().begin());
    onnx_runtime::Inputs inputs;
    inputs.add(0, input).add(1, sr).add(2, h).add(3, c);
    auto out = session->run(inputs, {"output", "hn", "cn"});
    if (!out) {
      std::printf("run failed: %s\n", out.error().describe().c_str());
      return;
    }
    h = std::move(out->at(1));
    c = std::move(out->at(2));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  char name[64];
  std::snprintf(name, sizeof name, "network, %d intra-op thread%s", threads, threads == 1 ? "" : "s");
  report(name, std::move(us));
}

// The whole session as the program builds it, fed one frame per call.
void bench_session(const std::vector<float>& audio) {
  auto session = silero::VadSession::create(silero::VadSettings{});
  if (!session) {
    std::printf("session: %s\n", session.error().describe().c_str());
    return;
  }
  std::vector<double> us;
  std::size_t runs = 0;
  for (std::size_t at = 0; at + frame <= audio.size(); at += frame) {
    auto start = Clock::now();
    auto got = session->process(std::span<const float>(audio).subspan(at, frame));
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (got.error) {
      std::printf("process failed: %s\n", got.error->describe().c_str());
      return;
    }
    for (const auto& t : got.transitions) runs += std::holds_alternative<silero::SpeechEnd>(t);
  }
  report("session (program settings, 4 threads)", std::move(us));
  std::printf("%-38s speech runs %zu, retained samples at the end %zu\n", "", runs, session->retained_samples());
}

}  // namespace

int main() {
  std::printf("ONNX Runtime %s; %zu minutes of 16 kHz audio in 30 ms frames\n",
              onnx_runtime::runtime_version().c_str(), minutes);
  auto audio = make_audio();
  bench_network(audio, 1);
  bench_network(audio, 4);
  bench_session(audio);
  return 0;
}
