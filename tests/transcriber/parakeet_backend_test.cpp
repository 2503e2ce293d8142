// The Parakeet back end on the generated model folder (see tests/parakeet/make_tdt_models.py):
// the language it reports, its error texts, and load_backend's choice of engine.
#include <gtest/gtest.h>

#include <filesystem>

#include "transcriber/backend.hpp"
#include "transcriber/parakeet_backend.hpp"

using namespace nimbrel;
using namespace nimbrel::transcriber;
namespace fs = std::filesystem;

namespace {

// Covers both ways into the recogniser: most tests go through load_backend, whose flag picks the
// engine, while the broken state model is loaded by ParakeetBackend directly. Failures come back
// as error values whose messages are compared, either whole or by their opening words.
const fs::path kModels = NIMBREL_TEST_MODELS;

TEST(ParakeetBackend, TranscribesAndReportsTheAskedLanguage) {
  auto backend = load_backend(true, kModels / "tdt");
  ASSERT_TRUE(backend) << backend.error().describe();
  // At 16 kHz, 3040 samples are 0.19 s; one buffer serves all three calls, so only the language
  // argument differs between them.
  std::vector<float> pcm(3040, 0.1f);
  auto de = (*backend)->transcribe(pcm, "de");
  ASSERT_TRUE(de) << de.error().describe();
  EXPECT_EQ(*de, (BackendOutput{"the page 12 a 4ssssssssss", "de"}));
  auto automatic = (*backend)->transcribe(pcm, "auto");
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->language, std::nullopt) << "Parakeet detects no language";
  auto empty = (*backend)->transcribe(pcm, "");
  ASSERT_TRUE(empty);
  // An empty language is handed back as it came; only "auto" gives no language here.
  EXPECT_EQ(empty->language, "");
}

TEST(ParakeetBackend, ErrorTexts) {
  auto missing = load_backend(true, kModels / "nothing-here");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "parakeet load failed: Config error: TDT model path must be a directory: " + (kModels / "nothing-here").string());

  // Loading succeeds even with the bad state model; the fault shows only once transcribe runs, so
  // the two results are checked separately.
  auto bad = ParakeetBackend::load(kModels / "tdt_bad_state");
  ASSERT_TRUE(bad) << bad.error().describe();
  auto failed = bad->transcribe(std::vector<float>(3040, 0.1f), "en");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("parakeet transcribe failed: Model error: Failed to update state_h: "))
      << failed.error().message();
}

TEST(LoadBackend, TheEngineFlagChoosesTheLoader) {
  // A Parakeet folder is no Whisper model, and a Whisper file is no Parakeet folder.
  auto whisper_on_folder = load_backend(false, kModels / "tdt");
  ASSERT_FALSE(whisper_on_folder);
  // Only the opening words are compared, so the rest of the message may vary.
  EXPECT_TRUE(whisper_on_folder.error().message().starts_with("failed to load whisper model "));
  auto parakeet_on_file = load_backend(true, NIMBREL_WHISPER_TEST_MODEL);
  ASSERT_FALSE(parakeet_on_file);
  EXPECT_TRUE(parakeet_on_file.error().message().starts_with("parakeet load failed: Config error: TDT model path must be a directory"));
}

}  // namespace
