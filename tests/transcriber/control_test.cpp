// TranscriberControl: the flags are raised only by real changes and taken once per raise.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "transcriber/control.hpp"

using namespace nimbrel::transcriber;

namespace {

// Starting point of the tests below: language "auto", parakeet false and this model path, with
// neither flag raised yet.
TranscriberControl control() { return TranscriberControl("auto", {false, "/data/models/ggml-base.bin"}); }

TEST(TranscriberControl, LanguageChangesRaiseResetOnce) {
  auto c = control();
  EXPECT_FALSE(c.take_reset());
  c.set_language("auto");
  EXPECT_FALSE(c.take_reset()) << "the same language again";
  c.set_language("de");
  c.set_language("fr");
  c.set_language("de");
  EXPECT_EQ(c.language(), "de");
  EXPECT_TRUE(c.take_reset());
  EXPECT_FALSE(c.take_reset()) << "taken once, however many changes came before";
  c.set_language("DE");
  EXPECT_TRUE(c.take_reset()) << "compared byte for byte";
  // Reset and reload are separate flags: a language change must not cause a model reload.
  EXPECT_FALSE(c.take_reload());
}

TEST(TranscriberControl, ModelChangesRaiseReload) {
  struct Case {
    bool parakeet;
    const char* path;
    bool reload;
  };
  // Repeated slashes, inner "." components and a trailing slash don't count as a change. ".." is
  // not resolved, so "/data/models/../models/ggml-base.bin" reloads.
  const Case cases[] = {
      {false, "/data/models/ggml-base.bin", false},
      {false, "/data//models/ggml-base.bin", false},
      {false, "/data/./models/ggml-base.bin", false},
      {false, "/data/models/./ggml-base.bin/", false},
      {true, "/data/models/ggml-base.bin", true},
      {false, "/data/models/ggml-small.bin", true},
      {false, "/data/models/../models/ggml-base.bin", true},
      {false, "data/models/ggml-base.bin", true},
  };
  for (const auto& k : cases) {
    // A fresh control per row keeps one row's model from becoming the next row's baseline.
    auto c = control();
    c.set_model(k.parakeet, k.path);
    EXPECT_EQ(c.take_reload(), k.reload) << k.parakeet << " " << k.path;
    EXPECT_FALSE(c.take_reload());
    EXPECT_FALSE(c.take_reset());
    // For rows without a reload, the test leaves open which spelling of the path is kept.
    if (k.reload) {
      EXPECT_EQ(c.current_model_path(), k.path);
      EXPECT_EQ(c.parakeet(), k.parakeet);
    }
  }
}

TEST(TranscriberControl, ResetRequestAndConcurrentTakers) {
  auto c = control();
  c.request_reset();
  // Several takers race for one raise: exactly one gets it.
  std::atomic<int> taken{0};
  std::vector<std::jthread> threads;
  // The sum counts winners; a take that read and cleared the flag in two steps could let it exceed
  // 1.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { taken += c.take_reset() ? 1 : 0; });
  // Destroying a jthread joins it, so all eight additions are done before the load.
  threads.clear();
  EXPECT_EQ(taken.load(), 1);
}

TEST(SameComponents, Table) {
  EXPECT_TRUE(same_components("/a/b", "/a//b/"));
  // A trailing "." is dropped but a leading one counts, hence "./a" differs from "a" below.
  EXPECT_TRUE(same_components("./a", "./a/."));
  EXPECT_FALSE(same_components("./a", "a"));
  EXPECT_FALSE(same_components("/a/b", "/a/b/c"));
  EXPECT_FALSE(same_components("/a/b", "a/b"));
}

}  // namespace
