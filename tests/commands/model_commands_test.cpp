// The model commands through the dispatcher, downloading from a loopback stand-in for the hub.
#include <filesystem>

#include <gtest/gtest.h>

#include "recording/model_catalog.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/fake_hub.hpp"
#include "tests/support/temp_env.hpp"
#include "transcriber/control.hpp"

using nlohmann::json;
using nimbrel::testing::read_file;
using nimbrel::testing::write_file;

namespace {

namespace fs = std::filesystem;
namespace catalog = nimbrel::recording::model_catalog;

class ModelCommands : public nimbrel::testing::CommandFixture {
 protected:
  // The hub is a member, so it is already constructed when this body runs and its address can be
  // used. The settings are passed again for every test, since each one has its own hub.
  ModelCommands() { catalog::set_hub_settings_for_tests({hub.base_url(), std::chrono::seconds(60)}); }
  fs::path models() const { return state->app_dir / "models"; }
  nimbrel::testing::FakeHub hub;
};

TEST_F(ModelCommands, ListModelsAnswersTheCatalogInOrder) {
  auto list = nlohmann::ordered_json::parse(ok_text("list_models"));
  // Must stop the test on a mismatch, because list[6] below relies on there being seven entries.
  ASSERT_EQ(list.size(), 7u);
  EXPECT_EQ(list[0].dump(),
            R"({"name":"tiny","engine":"whisper","repo":"tovimark/whisper.cpp","files":["ggml-tiny.bin"],"size_mb":75,"multilingual":true})");
  EXPECT_EQ(list[6]["name"], "parakeet-v3");
  EXPECT_EQ(list[6]["engine"], "parakeet");
}

// Names are matched exactly, with no folding of case or trimming, and the refusal repeats the name
// as given. "../tiny" is turned down as a name like the others, and no models folder appears as a
// result.
TEST_F(ModelCommands, UnknownNames) {
  for (auto command : {"model_downloaded", "download_model", "delete_model"})
    for (auto name : {"Tiny", "tiny ", "", "../tiny"})
      EXPECT_EQ(failure(command, {{"name", name}}), std::string("unknown model: ") + name) << command;
  EXPECT_FALSE(fs::exists(models()));
}

TEST_F(ModelCommands, DownloadBroadcastsProgressAndAnswersThePath) {
  const std::string body(100000, 'm');
  hub.serve("tovimark/whisper.cpp/resolve/main/ggml-tiny.bin", {body});
  // Stands for a running recogniser whose model file does not exist yet, so that the test can see
  // the download being announced to it.
  auto control = std::make_shared<nimbrel::transcriber::TranscriberControl>(
      "auto", nimbrel::transcriber::ModelLocation{false, models() / "ggml-tiny.bin"});
  state->transcriber.set(control);
  EXPECT_EQ(*invoke("model_downloaded", {{"name", "tiny"}}), false);
  auto r = invoke("download_model", {{"name", "tiny"}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(control->model_news(), 1u);  // a pipeline waiting for the model looks again
  EXPECT_EQ(*r, (models() / "ggml-tiny.bin").string());
  EXPECT_EQ(read_file(models() / "ggml-tiny.bin"), body);
  EXPECT_EQ(*invoke("model_downloaded", {{"name", "tiny"}}), true);

  // Each progress event has to carry the model's name and the full size of 100000 bytes. How many
  // events arrive is left open, but the last one must report downloaded equal to total.
  auto events = app->events();
  ASSERT_FALSE(events.empty());
  for (const auto& [name, payload] : events) {
    EXPECT_EQ(name, "model:progress");
    EXPECT_EQ(payload["name"], "tiny");
    EXPECT_EQ(payload["total"], body.size());
  }
  EXPECT_EQ(events.back().second, json::parse(R"({"name":"tiny","downloaded":100000,"total":100000})"));
}

// "small" is a known name, so the request gets as far as the hub, which was given no such file and
// answers 404. No partial ".download" file may remain.
TEST_F(ModelCommands, AFailedDownloadAnswersItsText) {
  EXPECT_EQ(failure("download_model", {{"name", "small"}}),
            "download failed for ggml-small.bin: HTTP 404 Not Found");
  EXPECT_FALSE(fs::exists(models() / "ggml-small.bin.download"));
}

TEST_F(ModelCommands, DeleteRefusesTheConfiguredModelOnly) {
  // Besides the models under test there is a partial download of tiny, which must go together with
  // the finished file, and a base file, which must survive the deletion of tiny.
  fs::create_directories(models());
  for (auto f : {"ggml-large-v3-turbo.bin", "ggml-tiny.bin", "ggml-tiny.bin.download", "ggml-base.bin"})
    write_file(models() / f, "x");
  // The setting decides, not the model a running recogniser has loaded.
  state->transcriber.set(std::make_shared<nimbrel::transcriber::TranscriberControl>(
      "auto", nimbrel::transcriber::ModelLocation{false, models() / "ggml-tiny.bin"}));
  EXPECT_EQ(failure("delete_model", {{"name", "large-v3-turbo"}}),
            "can't delete the model in use; switch to another model first");
  EXPECT_TRUE(fs::exists(models() / "ggml-large-v3-turbo.bin"));

  EXPECT_EQ(*invoke("delete_model", {{"name", "tiny"}}), nullptr);
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin"));
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.bin.download"));
  EXPECT_TRUE(fs::exists(models() / "ggml-base.bin"));
  EXPECT_EQ(*invoke("delete_model", {{"name", "medium"}}), nullptr) << "never downloaded";

  // The guard returned by lock() is a temporary that ends with this statement, so the setting is
  // unlocked again before the next command runs. The refusal then moves with the setting: base is
  // now protected and large-v3-turbo can be deleted.
  state->config.lock()->whisper_model = "base";
  EXPECT_EQ(failure("delete_model", {{"name", "base"}}), "can't delete the model in use; switch to another model first");
  EXPECT_EQ(*invoke("delete_model", {{"name", "large-v3-turbo"}}), nullptr);
}

// The same patch is sent twice. The first time the model's files are missing, so the command
// succeeds but the recogniser gets no reload. The second time they exist, and the recogniser is
// handed the new location even though the patch names the same model.
TEST_F(ModelCommands, SetConfigHandsADownloadedModelToTheRunningRecogniser) {
  using nimbrel::transcriber::ModelLocation;
  auto control = std::make_shared<nimbrel::transcriber::TranscriberControl>(
      "auto", ModelLocation{false, models() / "ggml-large-v3-turbo.bin"});
  state->transcriber.set(control);
  ASSERT_TRUE(invoke("set_config", {{"patch", {{"whisper_model", "parakeet-v3"}}}}));
  EXPECT_FALSE(control->take_reload()) << "not downloaded";

  // This model is a folder of several files, unlike the single-file whisper ones, so the path
  // handed over at the end is the folder itself.
  fs::create_directories(models() / "parakeet-v3");
  for (auto f : {"encoder-model.int8.onnx", "decoder_joint-model.int8.onnx", "vocab.txt"})
    write_file(models() / "parakeet-v3" / f, "x");
  ASSERT_TRUE(invoke("set_config", {{"patch", {{"whisper_model", "parakeet-v3"}}}}));
  EXPECT_TRUE(control->take_reload());
  EXPECT_TRUE(control->parakeet());
  EXPECT_EQ(control->current_model_path(), models() / "parakeet-v3");
}

}  // namespace
