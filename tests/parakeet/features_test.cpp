// The Parakeet front end against features computed independently with numpy (double precision,
// from the same definition) for a tone, espeak-ng speech and a clip shorter than one hop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "parakeet/features.hpp"

using namespace nimbrel;
using namespace nimbrel::parakeet;
namespace fs = std::filesystem;

namespace {

const fs::path kFixtures = fs::path(NIMBREL_TEST_MODELS) / "features";

// Reads raw floats in the machine's own byte order, with no header. Bytes beyond the last whole
// float are dropped, so 10 bytes give 2 values, and a file that can't be opened gives an empty
// vector, which the caller has to check.
std::vector<float> read_floats(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
  std::vector<float> out(bytes.size() / sizeof(float));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

Matrix features_of(std::vector<float> samples, unsigned rate = 16000) {
  // Built on the first call and shared by later ones. The cache is derived from this config, so
  // the two must stay a pair.
  static const PreprocessorConfig config;
  static const FeatureCache cache = FeatureCache::from_config(config).value();
  auto f = extract_features_with_cache(std::move(samples), rate, 1, config, cache);
  EXPECT_TRUE(f) << f.error().describe();
  // A failure yields a matrix with no rows, so the callers' checks on the row count fail too.
  return f ? *f : Matrix{};
}

TEST(ParakeetFeatures, MatchTheReference) {
  struct Case {
    const char* name;
    double tolerance;  // normalised log-mel units
  };
  for (const Case c : {Case{"tone", 2e-3}, Case{"speech", 2e-3}, Case{"short", 1e-4}}) {
    auto samples = read_floats(kFixtures / (std::string(c.name) + ".f32"));
    auto expected = read_floats(kFixtures / (std::string(c.name) + ".features.f32"));
    ASSERT_FALSE(samples.empty()) << c.name;
    // One frame for each full hop of 160 samples, plus one: 159 samples give 1 frame, 160 give 2
    // and 16000 give 101.
    const std::size_t frames = samples.size() / 160 + 1;
    auto got = features_of(samples);
    ASSERT_EQ(got.rows, frames) << c.name;
    ASSERT_EQ(got.cols, 128u);
    // The sizes are asserted before the loop because it indexes both arrays by the same i.
    ASSERT_EQ(expected.size(), frames * 128) << c.name;
    double worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      double d = std::fabs(double(got.data[i]) - expected[i]);
      if (d > worst) worst = d, at = i;
    }
    // The values lie frame after frame with 128 bands each, so index 300 is frame 2, band 44.
    EXPECT_LT(worst, c.tolerance) << c.name << ": frame " << at / 128 << " band " << at % 128 << " got "
                                  << got.data[at] << " expected " << expected[at];
  }
}

TEST(ParakeetFeatures, FrameCountsAndEdges) {
  EXPECT_EQ(features_of(std::vector<float>(16000, 0.1f)).rows, 101u);
  EXPECT_EQ(features_of(std::vector<float>(159, 0.1f)).rows, 1u);
  // No samples at all still give one frame, not an error or an empty matrix.
  EXPECT_EQ(features_of({}).rows, 1u);

  // Every band constant over time (silence): all zeros after normalisation, never NaN.
  auto silent = features_of(std::vector<float>(3200, 0.0f));
  // NaN compares unequal to everything, so this one test rules it out as well.
  EXPECT_TRUE(std::ranges::all_of(silent.data, [](float v) { return v == 0.0f; }));

  // One frame is returned unnormalised: log(energy + 2^-24) of silence is log(2^-24).
  auto one = features_of(std::vector<float>(100, 0.0f));
  ASSERT_EQ(one.rows, 1u);
  // 5.9604645e-8 is 2^-24, so each band should be about -16.6355; normalising would have made it
  // 0.
  EXPECT_NEAR(one.at(0, 5), std::log(5.9604645e-8), 1e-4);
}

TEST(ParakeetFeatures, OtherRatesFailBeforeAnyWork) {
  const PreprocessorConfig config;
  auto cache = FeatureCache::from_config(config).value();
  auto f = extract_features_with_cache(std::vector<float>(48000), 48000, 1, config, cache);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(),
            "Audio processing error: Audio sample rate 48000 doesn't match expected 16000. Please resample your audio first.");

  // Interleaved stereo is averaged into mono first.
  std::vector<float> mono = read_floats(kFixtures / "tone.f32"), stereo;
  // Both channels carry the same sample, and (x + x) / 2 gives x back exactly, so the features can
  // be compared for equality with the mono ones.
  for (float x : mono) stereo.insert(stereo.end(), {x, x});
  auto both = extract_features_with_cache(stereo, 16000, 2, config, cache);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->data, features_of(mono).data);
}

TEST(ParakeetFeatures, Preemphasis) {
  // The first sample is kept, and each later one loses 0.5 times the input sample before it: 1 -
  // 0.5 = 0.5, then 0 - 0.5 = -0.5. These values are exact in binary, so no tolerance is needed.
  EXPECT_EQ(apply_preemphasis(std::vector<float>{1.0f, 1.0f, 0.0f}, 0.5f), (std::vector<float>{1.0f, 0.5f, -0.5f}));
  EXPECT_TRUE(apply_preemphasis({}, 0.97f).empty());
}

}  // namespace
