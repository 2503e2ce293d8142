// The Parakeet transducer on generated networks with the real input and output names: the
// decoder-joint network scores a planned sequence of tokens and durations (see
// make_tdt_models.py), so the decoding, the state hand-over and the text rules are checked end
// to end through the real loading code.
#include <gtest/gtest.h>

#include <filesystem>

#include "parakeet/parakeet_tdt.hpp"
#include "tests/support/temp_env.hpp"

using namespace nimbrel;
using namespace nimbrel::parakeet;
namespace fs = std::filesystem;
using nimbrel::testing::TempDir;
using nimbrel::testing::write_file;

namespace {

const fs::path kModels = NIMBREL_TEST_MODELS;

std::vector<float> speech(std::size_t samples) {
  std::vector<float> pcm(samples);
  for (std::size_t i = 0; i < samples; ++i) pcm[i] = 0.2f * std::sin(0.03f * static_cast<float>(i));
  return pcm;
}

TEST(ParakeetTDT, DecodesThePlannedSequence) {
  auto model = ParakeetTDT::from_pretrained(kModels / "tdt");
  ASSERT_TRUE(model) << model.error().describe();
  // 3040 samples: 20 feature frames, which the generated encoder passes on one to one.
  auto result = model->transcribe_samples(speech(3040), 16000, 1);
  ASSERT_TRUE(result) << result.error().describe();
  // "the" "page" "1" (next frame) "2", a blank of duration 3, "<pad>" "a" "4", a blank, ten "s"
  // on one frame (the cap moves on), a blank of duration 13 past the end.
  EXPECT_EQ(result->text, "the page 12 a 4ssssssssss");
  std::vector<std::string> pieces;
  for (const auto& t : result->tokens) pieces.push_back(t.text);
  std::vector<std::string> expected = {" the", " page", "1", "2", " a", "4"};
  expected.insert(expected.end(), 10, "s");
  EXPECT_EQ(pieces, expected);
}

TEST(ParakeetTDT, StateOutputThatDoesNotFitFails) {
  auto model = ParakeetTDT::from_pretrained(kModels / "tdt_bad_state");
  ASSERT_TRUE(model) << model.error().describe();
  auto result = model->transcribe_samples(speech(3040), 16000, 1);
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("Model error: Failed to update state_h: ")) << result.error().message();
}

TEST(ParakeetTDT, FolderChecksAndFileSearch) {
  TempDir dir;
  const fs::path tdt = kModels / "tdt";
  auto copy = [&](const fs::path& to, const char* from) { fs::copy_file(tdt / from, to); };
  auto error_of = [](const fs::path& p) {
    auto m = ParakeetTDT::from_pretrained(p);
    return m ? std::string("loaded") : m.error().message();
  };

  EXPECT_EQ(error_of(tdt / "vocab.txt"), "Config error: TDT model path must be a directory: " + (tdt / "vocab.txt").string());
  EXPECT_EQ(error_of(dir.path() / "none"), "Config error: TDT model path must be a directory: " + (dir.path() / "none").string());

  // No vocab.txt: reported before any model file is looked for.
  fs::create_directories(dir.path() / "empty");
  EXPECT_EQ(error_of(dir.path() / "empty"), "Config error: vocab.txt not found in " + (dir.path() / "empty").string());

  // Other names of the same files are found.
  const fs::path plain = dir.path() / "plain";
  fs::create_directories(plain);
  copy(plain / "vocab.txt", "vocab.txt");
  copy(plain / "encoder.onnx", "encoder-model.int8.onnx");
  EXPECT_EQ(error_of(plain), "Config error: No decoder_joint model found in " + plain.string());
  copy(plain / "decoder-model.onnx", "decoder_joint-model.int8.onnx");
  EXPECT_EQ(error_of(plain), "loaded");
  EXPECT_EQ(ParakeetTDTModel::find_encoder(plain).value(), plain / "encoder.onnx");
  EXPECT_EQ(ParakeetTDTModel::find_decoder_joint(plain).value(), plain / "decoder-model.onnx");

  // An encoder found only by the folder search.
  const fs::path odd = dir.path() / "odd";
  fs::create_directories(odd);
  copy(odd / "vocab.txt", "vocab.txt");
  EXPECT_EQ(error_of(odd), "Config error: No encoder model found in " + odd.string());
  copy(odd / "encoder-fp16.onnx", "encoder-model.int8.onnx");
  copy(odd / "decoder_joint.onnx", "decoder_joint-model.int8.onnx");
  EXPECT_EQ(ParakeetTDTModel::find_encoder(odd).value(), odd / "encoder-fp16.onnx");
  EXPECT_EQ(error_of(odd), "loaded");

  // A model file that is no network.
  write_file(odd / "encoder-model.onnx", "not a network");
  EXPECT_TRUE(error_of(odd).starts_with("ONNX Runtime error: ")) << error_of(odd);
}

TEST(Vocabulary, Lines) {
  auto v = Vocabulary::parse("<unk> 0\n\xE2\x96\x81the 1\nnospace\nlater +4\n\xE2\x96\x81the 2\nfirst 1\r\n");
  ASSERT_TRUE(v) << v.error().describe();
  EXPECT_EQ(v->tokens(), (std::vector<std::string>{"<unk>", "first", "\xE2\x96\x81the", "", "later"}));

  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"three words here\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"a \n", "Config error: Invalid token ID in vocab: cannot parse integer from empty string"},
      {"a -1\n", "Config error: Invalid token ID in vocab: invalid digit found in string"},
      {"a 99999999999999999999\n", "Config error: Invalid token ID in vocab: number too large (the most is 999999)"},
      {"a \xFF 1\n", "Config error: Failed to read vocab file: stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    auto bad = Vocabulary::parse(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().message(), c.error);
  }
  auto missing = Vocabulary::from_file("/nonexistent/vocab.txt");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Config error: Failed to open vocab file: ")) << missing.error().message();
}

TEST(Decoder, TokenText) {
  const Vocabulary vocab({"<unk>", "\xE2\x96\x81page", "12", "\xE2\x96\x81" "a", "4", "\xE2\x96\x81" "A", "3", "<pad>",
                          "\xE2\x96\x81Stra\xC3\x9F" "e", "\xE2\x96\x81" "b", "<blk>"});
  const ParakeetTDTDecoder decoder{vocab};
  struct Case {
    std::vector<std::int32_t> ids;
    const char* text;
  };
  const Case cases[] = {
      {{1, 2}, "page 12"},   {{3, 4}, "a 4"},       {{5, 4}, "A4"},
      {{6, 4}, "34"},        {{9, 4}, "b4"},        {{8, 2}, "Stra\xC3\x9F" "e 12"},
      {{2}, "12"},           {{0, 1}, "<unk> page"}, {{7, 1, 7, 10}, "page"},
      {{1, 7, 2}, "page 12"}, {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(decoder.decode_with_timestamps(c.ids).text, c.text) << c.text;
}

TEST(Decoder, Choice) {
  struct Case {
    std::vector<float> scores;
    std::size_t vocab;
    JointChoice choice;
  };
  const Case cases[] = {
      {{0, 3, 1, /*durations*/ 0, 5, 5}, 3, {1, 2}},  // equal scores: the later index wins
      {{2, 2, 0, 9}, 3, {1, 0}},                      // one duration value: duration 0
      {{}, 3, {2, 0}},                                 // no token values: the blank
      {{1, 1, 1, 4, 1, 7, 7}, 3, {2, 3}},
  };
  for (const auto& c : cases) {
    auto got = choose(c.scores, c.vocab);
    EXPECT_EQ(got.token, c.choice.token);
    EXPECT_EQ(got.duration, c.choice.duration);
  }
}

}  // namespace
