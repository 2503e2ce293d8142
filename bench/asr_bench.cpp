// Speech recognition figures over 60 s of espeak-ng speech:
// - Whisper's real-time factor with a model of the base model's dimensions (random weights) and
//   4 threads, the speech given as twelve 5 s utterances as the segment processor hands them
//   over. Random weights fail every window's thresholds, which would retry each window at every
//   temperature; so the temperature fallback is off and each window decodes at most 30 tokens,
//   about what a trained model writes for 5 s of speech.
// - The cost of Parakeet's features (pre-emphasis, power spectrum, mel bands, normalisation) per
//   second of audio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include "parakeet/features.hpp"
#include "transcriber/whisper_backend.hpp"

using namespace nimbrel;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

const fs::path kInputs = ASR_BENCH_INPUTS;
constexpr std::size_t kRate = 16000;

std::vector<float> read_speech() {
  std::ifstream in(kInputs / "speech-60s.f32", std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void bench_whisper(const std::vector<float>& speech) {
  transcriber::WhisperSettings settings;
  settings.temperature_fallback = false;
  settings.max_tokens = 30;
  settings.threads = 4;
  auto backend = transcriber::WhisperBackend::load(kInputs / "ggml-base-random.bin", settings);
  if (!backend) {
    std::printf("whisper: %s\n", backend.error().describe().c_str());
    return;
  }
  constexpr std::size_t utterance = 5 * kRate;
  // One warm-up run, then every utterance.
  (void)backend->transcribe(std::span(speech).first(utterance), "en");
  std::vector<double> per_utterance;
  const auto start = Clock::now();
  for (std::size_t at = 0; at + utterance <= speech.size(); at += utterance) {
    const auto t = Clock::now();
    auto out = backend->transcribe(std::span(speech).subspan(at, utterance), "en");
    per_utterance.push_back(seconds_since(t));
    if (!out) std::printf("whisper: %s\n", out.error().describe().c_str());
  }
  const double total = seconds_since(start);
  const double audio = static_cast<double>(per_utterance.size() * utterance) / kRate;
  std::ranges::sort(per_utterance);
  std::printf("whisper base-size, 4 threads: %.0f s of speech in %.2f s, real-time factor %.3f "
              "(5 s utterance: median %.2f s, slowest %.2f s)\n",
              audio, total, total / audio, per_utterance[per_utterance.size() / 2], per_utterance.back());
}

void bench_features(const std::vector<float>& speech) {
  const parakeet::PreprocessorConfig config;
  auto cache = parakeet::FeatureCache::from_config(config);
  if (!cache) {
    std::printf("parakeet features: %s\n", cache.error().describe().c_str());
    return;
  }
  constexpr int rounds = 20;
  const auto start = Clock::now();
  std::size_t frames = 0;
  for (int i = 0; i < rounds; ++i) {
    auto f = parakeet::extract_features_with_cache(speech, kRate, 1, config, *cache);
    if (f) frames = f->rows;
  }
  const double per_round = seconds_since(start) / rounds;
  const double audio = static_cast<double>(speech.size()) / kRate;
  std::printf("parakeet features: %.0f s of audio (%zu frames) in %.1f ms, %.3f ms per second of audio\n", audio,
              frames, per_round * 1000, per_round * 1000 / audio);
}

}  // namespace

int main() {
  const auto speech = read_speech();
  if (speech.size() < 60 * kRate) {
    std::printf("missing input: %s\n", (kInputs / "speech-60s.f32").c_str());
    return 1;
  }
  bench_features(speech);
  bench_whisper(speech);
  return 0;
}
