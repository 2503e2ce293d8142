// The Whisper back end: the parameters whisper.cpp is given, the language hand-over, how segment
// texts become one text, loading errors, and runs of a small generated model (random weights:
// its words are noise, so the tests check calls, languages and errors, not words).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "core/utf8.hpp"
#include "tests/support/temp_env.hpp"
#include "transcriber/whisper_backend.hpp"

using namespace nimbrel;
using namespace nimbrel::transcriber;
namespace fs = std::filesystem;
using nimbrel::testing::CapturedLog;
using nimbrel::testing::TempDir;

namespace {

// The build passes this path in as a macro. Only the test that runs the model uses it; the
// loading-error test makes its own paths.
const fs::path kModel = NIMBREL_WHISPER_TEST_MODEL;

// Short runs for the tests: no temperature retries, a few tokens per segment.
WhisperSettings quick() {
  WhisperSettings s;
  // Text from random weights can fail the entropy or log-probability checks, and each failure
  // would decode the same audio again at a higher temperature.
  s.temperature_fallback = false;
  s.max_tokens = 4;
  return s;
}

// A sine of amplitude 0.3 that advances 0.05 radians per sample, so one period takes about 126
// samples. The same length gives the same samples, which lets runs be compared.
std::vector<float> tone(std::size_t samples) {
  std::vector<float> pcm(samples);
  for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
  return pcm;
}

TEST(WhisperParams, WhatTheLibraryIsGiven) {
  // Empty settings, so the values below pin the defaults; changing a default means changing them
  // here too.
  const auto p = whisper_run_params({}, "de");
  EXPECT_TRUE(p.beam_search);
  EXPECT_EQ(p.beam_size, 5);
  EXPECT_FLOAT_EQ(p.patience, 1.0f);
  EXPECT_EQ(p.language, "de");
  EXPECT_FALSE(p.detect_language_only) << "it would stop after detecting the language";
  EXPECT_FLOAT_EQ(p.no_speech_threshold, 0.55f);
  EXPECT_FLOAT_EQ(p.entropy_threshold, 2.4f);
  EXPECT_FLOAT_EQ(p.logprob_threshold, -1.0f);
  EXPECT_FLOAT_EQ(p.max_initial_timestamp, 1.0f);
  EXPECT_TRUE(p.no_context);
  EXPECT_TRUE(p.suppress_blank);
  EXPECT_TRUE(p.suppress_non_speech);
  EXPECT_FALSE(p.print_special || p.print_progress || p.print_realtime || p.print_timestamps);
  // At most four threads: 16 hardware threads give 4, two give 2.
  EXPECT_EQ(p.threads, std::min(4, static_cast<int>(std::thread::hardware_concurrency())));
  EXPECT_GT(p.temperature_increment, 0.0f) << "the library's temperature fallback stays on";
  EXPECT_EQ(p.max_tokens, 0);

  // Settings named by the caller replace the defaults, and "auto" goes through as the language.
  const auto bench = whisper_run_params({.temperature_fallback = false, .max_tokens = 30, .threads = 2}, "auto");
  EXPECT_EQ(bench.language, "auto");
  EXPECT_EQ(bench.temperature_increment, 0.0f);
  EXPECT_EQ(bench.max_tokens, 30);
  EXPECT_EQ(bench.threads, 2);
}

TEST(WhisperLanguage, UnknownCodesFallBackToDetectionWithOneWarning) {
  CapturedLog log("nimbrel::transcriber");
  // Shared by all the calls below, so a repeated code can be told from a new one. An empty
  // optional also differs from one holding "", which still gets its own warning.
  std::optional<std::string> unknown;
  struct Case {
    const char* requested;
    const char* given;
  };
  // The order matters: the second "xx" directly follows the first and must add no warning. A full
  // name such as "german" is passed on unchanged.
  const Case cases[] = {{"auto", "auto"}, {"de", "de"}, {"cs", "cs"}, {"german", "german"},
                        {"xx", "auto"},   {"xx", "auto"}, {"", "auto"},  {"de", "de"}};
  for (const auto& c : cases) EXPECT_EQ(whisper_language(c.requested, unknown).value(), c.given) << c.requested;
  const auto text = log.text();
  // The needles include the closing quotes, so the search for "" does not match the warning about
  // "xx".
  auto count = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("whisper does not know the language \"xx\""), 1u);
  EXPECT_EQ(count("whisper does not know the language \"\""), 1u);

  // The explicit length keeps all four bytes. Built from the bare literal, the view would end at
  // the NUL and hold the known code "de".
  auto nul = whisper_language(std::string_view("de\0x", 4), unknown);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "the language code contains a NUL character");
}

TEST(WhisperOutput, SegmentsJoinedThenMadeValid) {
  struct Case {
    std::vector<std::string> segments;
    const char* used;
    std::optional<std::string> detected;
    BackendOutput out;
  };
  // The detected language counts only when "auto" was used: "de" stays "de" although "en" was
  // detected. Segments are joined before invalid bytes are replaced, and only the outer white
  // space goes, including U+3000 and U+00A0.
  const Case cases[] = {
      {{" Hello", " world. "}, "de", "en", {"Hello world.", "de"}},
      {{" Bonjour"}, "auto", "fr", {"Bonjour", "fr"}},
      {{" Hm"}, "auto", std::nullopt, {"Hm", std::nullopt}},
      {{}, "en", std::nullopt, {"", "en"}},
      // A character split between two segments survives.
      {{" caf\xC3", "\xA9 ok"}, "fr", std::nullopt, {"caf\xC3\xA9 ok", "fr"}},
      {{" \xE2\x82", "\xAC", "5 "}, "de", std::nullopt, {"\xE2\x82\xAC" "5", "de"}},
      // A byte that never completes becomes U+FFFD.
      {{" a\xC3", " b"}, "en", std::nullopt, {"a\xEF\xBF\xBD b", "en"}},
      {{"\xE3\x80\x80text\xC2\xA0"}, "ja", std::nullopt, {"text", "ja"}},
  };
  for (const auto& c : cases) EXPECT_EQ(whisper_output(c.segments, c.used, c.detected), c.out) << c.out.text;
}

TEST(WhisperBackend, LoadingErrors) {
  TempDir dir;
  nimbrel::testing::write_file(dir.path() / "garbage.bin", std::string(4096, 'x'));
  fs::create_directories(dir.path() / "folder.bin");
  // A missing file, a file of the wrong content, a folder and a model of another format must all
  // fail with the path in the message.
  const fs::path cases[] = {dir.path() / "absent.bin", dir.path() / "garbage.bin", dir.path() / "folder.bin",
                            fs::path(NIMBREL_TEST_MODELS) / "tdt" / "encoder-model.int8.onnx"};
  for (const auto& path : cases) {
    auto backend = WhisperBackend::load(path);
    ASSERT_FALSE(backend) << path;
    EXPECT_TRUE(backend.error().message().starts_with("failed to load whisper model " + path.string() + ": "))
        << backend.error().message();
  }
  // Ten characters with the NUL in sixth place; the length keeps ".bin" in the path.
  auto nul = WhisperBackend::load(fs::path(std::string("model\0.bin", 10)));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "the model path contains a NUL character");
}

TEST(WhisperBackend, RunsTheGeneratedModel) {
  // Capturing starts before the load, because the line checked below is logged during it.
  CapturedLog log("nimbrel::transcriber", spdlog::level::debug);
  auto backend = WhisperBackend::load(kModel, quick());
  ASSERT_TRUE(backend) << backend.error().describe();
  EXPECT_NE(log.text().find("whisper.cpp: whisper_model_load: n_vocab       = 51865"), std::string::npos)
      << "the library's log goes to the program's";

  // At Whisper's 16 kHz this is 1.04 seconds of sound.
  const auto pcm = tone(16640);
  auto fixed = backend->transcribe(pcm, "de");
  ASSERT_TRUE(fixed) << fixed.error().describe();
  EXPECT_EQ(fixed->language, "de");
  EXPECT_TRUE(utf8::valid(fixed->text));
  // Trimming again changes nothing, so the text arrived already trimmed.
  EXPECT_EQ(utf8::trim_white_space(fixed->text), fixed->text);

  auto detected = backend->transcribe(pcm, "auto");
  ASSERT_TRUE(detected) << detected.error().describe();
  ASSERT_TRUE(detected->language);
  EXPECT_TRUE(whisper_knows_language(*detected->language)) << *detected->language;

  auto unknown = backend->transcribe(pcm, "klingon");
  ASSERT_TRUE(unknown) << unknown.error().describe();
  // Both runs get the same samples, so detection must settle on the same language.
  EXPECT_EQ(unknown->language, detected->language) << "an unknown code is detected instead";
  EXPECT_NE(log.text().find("whisper does not know the language \"klingon\""), std::string::npos);

  auto nul = backend->transcribe(pcm, std::string_view("en\0", 3));
  ASSERT_FALSE(nul);
}

}  // namespace
