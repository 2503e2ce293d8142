/*
 * Checks the commands for status, settings, permissions and the folder picker, both in the text
 * they answer and in what they leave behind. A settings change has to reach the live settings, the
 * file on disk and the answer alike, and a running recogniser is told just of what differs from
 * its present state. When the save fails, none of that may happen. The tests build on state left
 * by their earlier steps, so the order of the steps matters.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "commands/settings.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/temp_env.hpp"
#include "transcriber/control.hpp"

using nlohmann::json;
using nimbrel::testing::read_file;

namespace {

class AppCommands : public nimbrel::testing::CommandFixture {};

TEST_F(AppCommands, AnswerShapes) {
  EXPECT_EQ(ok_text("get_status"),
            R"({"recording":false,"mic_device":"default","system_audio":true,)"
            R"("model":"large-v3-turbo","mcp_url":"http://127.0.0.1:8730/mcp"})");
  EXPECT_EQ(ok_text("permissions_check"), R"({"mic":"ok","system_audio":"ok"})");
  state->recording.set(true);
  EXPECT_EQ(json::parse(ok_text("get_status"))["recording"], true);
  EXPECT_EQ(json::parse(ok_text("get_config")), json::parse(nimbrel::Config{}.to_reply_text()));
  // The line above compares content; this one compares the text, so key order counts as well.
  EXPECT_EQ(ok_text("get_config"), nimbrel::Config{}.to_reply_text());
}

TEST_F(AppCommands, TheStatusEndsWithTheFailureThatHoldsAndIsUnchangedWithoutOne) {
  using nimbrel::RecordingFailure;
  const std::string plain = ok_text("get_status");
  // Cuts the closing brace off the plain status and adds the error as the last key. The text is
  // pasted in without JSON escaping, so the steps must use messages free of quotes and
  // backslashes.
  const auto with_error = [&](const std::string& text) {
    return plain.substr(0, plain.size() - 1) + R"(,"error":")" + text + R"("})";
  };
  auto& failures = state->recording_failures;
  struct Step {
    RecordingFailure part;
    std::optional<std::string> text;
    bool changed;
    std::string status;
  };
  // The steps build on each other. By the fourth all three parts have failed and the devices error
  // is shown; clearing it brings back the model_load error, and clearing that the model_download
  // one, so a hidden failure is kept. Setting the same text again, or clearing what is already
  // clear, reports no change.
  const Step steps[] = {
      {RecordingFailure::model_download, "download failed for x: HTTP 404", true, with_error("download failed for x: HTTP 404")},
      {RecordingFailure::model_download, "download failed for x: HTTP 404", false, with_error("download failed for x: HTTP 404")},
      {RecordingFailure::model_load, "invalid model data", true, with_error("invalid model data")},
      {RecordingFailure::devices, "connect to the sound server: Connection refused", true,
       with_error("connect to the sound server: Connection refused")},
      {RecordingFailure::devices, std::nullopt, true, with_error("invalid model data")},
      {RecordingFailure::model_load, std::nullopt, true, with_error("download failed for x: HTTP 404")},
      {RecordingFailure::model_download, std::nullopt, true, plain},
      {RecordingFailure::model_download, std::nullopt, false, plain},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.status);
    EXPECT_EQ(failures.set(step.part, step.text), step.changed);
    EXPECT_EQ(ok_text("get_status"), step.status);
  }
}

TEST_F(AppCommands, ThePageReceivesTheKeysInTheAnswersOrder) {
  std::string text;
  // The answer arrives through a callback that writes to a local, so it must have run before the
  // comparison below. The assertion inside leaves just the lambda; a failed answer then shows up
  // as empty text as well.
  ASSERT_TRUE(dispatcher->handle("get_config", json::object(), [&](auto answer) {
    ASSERT_TRUE(answer);
    text = answer->dump();
  }));
  EXPECT_EQ(text, nimbrel::Config{}.to_reply_text());
}

TEST_F(AppCommands, SetConfigSavesAndAnswersTheNewSettings) {
  struct Case {
    json patch;
    std::function<void(const nimbrel::Config&)> check;
  };
  // The cases run in order on the same settings: the empty patch at the end still expects the port
  // 9000 set by the first. A model name outside the catalog is accepted and stored as it is.
  const std::vector<Case> cases = {
      {{{"mcp_port", 9000}}, [](const auto& c) { EXPECT_EQ(c.mcp_port, 9000); }},
      {{{"mic_device", "USB Mic"}, {"whisper_model", "not-in-catalog"}},
       [](const auto& c) {
         EXPECT_EQ(c.mic_device, "USB Mic");
         EXPECT_EQ(c.whisper_model, "not-in-catalog");
       }},
      // Null and absent keys change nothing; the keys the patch does not carry are ignored.
      {{{"last_cwd", nullptr}, {"transcripts_dir", "/elsewhere"}, {"skipped_events", {"x:1"}}},
       [](const auto& c) {
         EXPECT_FALSE(c.last_cwd);
         EXPECT_FALSE(c.transcripts_dir);
         EXPECT_TRUE(c.skipped_events.empty());
       }},
      {json::object(), [](const auto& c) { EXPECT_EQ(c.mcp_port, 9000); }},
  };
  for (const auto& c : cases) {
    auto r = invoke("set_config", {{"patch", c.patch}});
    ASSERT_TRUE(r) << r.error();
    auto live = state->config.get();
    // The answer and the saved file are both compared with the live settings, so the three cannot
    // drift apart.
    c.check(live);
    EXPECT_EQ(*r, json::parse(live.to_reply_text()));
    EXPECT_EQ(read_file(state->app_dir / "config.json"), live.to_file_text());
  }
  // The status bar shows the new values at once.
  auto status = invoke("get_status");
  EXPECT_EQ((*status)["mcp_url"], "http://127.0.0.1:9000/mcp");
  EXPECT_EQ((*status)["mic_device"], "USB Mic");
}

TEST_F(AppCommands, FailedSaveChangesNothing) {
  // A file where the data folder should be: the save cannot create config.json.
  std::ofstream(state->app_dir) << "not a folder";
  auto before = state->config.get();
  auto text = failure("set_config", {{"patch", {{"mcp_port", 9000}}}});
  EXPECT_NE(text.find("(os error"), std::string::npos) << text;
  // The live settings must not run ahead of the file: with the save refused, the port stays at
  // 8730.
  EXPECT_EQ(state->config.get(), before);
  EXPECT_EQ((*invoke("get_config"))["mcp_port"], 8730);
}

TEST_F(AppCommands, SetConfigHandsLanguageAndModelToTheRecogniser) {
  using nimbrel::transcriber::ModelLocation;
  using nimbrel::transcriber::TranscriberControl;
  const auto models = state->app_dir / "models";
  // The catalog's answer: only "parakeet-v3" and "base" are downloaded.
  auto installed = [&](const std::filesystem::path& app_dir, std::string_view name) -> std::optional<ModelLocation> {
    EXPECT_EQ(app_dir, state->app_dir);
    if (name == "parakeet-v3") return ModelLocation{true, models / "parakeet-v3"};
    if (name == "base") return ModelLocation{false, models / "ggml-base.bin"};
    return std::nullopt;
  };
  auto set = [&](json patch) {
    auto p = nimbrel::decode_patch(patch);
    EXPECT_TRUE(p);
    return nimbrel::commands::config::set_config(*state, std::move(*p), installed);
  };

  // No recogniser running yet: saved, nothing to hand over.
  ASSERT_TRUE(set({{"whisper_language", "de"}}));
  // Starts with the language just saved and with the "base" model, so the first changes below
  // match what is already running.
  auto control = std::make_shared<TranscriberControl>("de", ModelLocation{false, models / "ggml-base.bin"});
  state->transcriber.set(control);

  ASSERT_TRUE(invoke("set_config", {{"patch", {{"whisper_language", "de"}}}}));
  EXPECT_FALSE(control->take_reset()) << "the same language";
  ASSERT_TRUE(invoke("set_config", {{"patch", {{"whisper_language", "auto"}}}}));
  // Taking a request also clears it, which is why the same calls at the end can show that nothing
  // new was asked for.
  EXPECT_TRUE(control->take_reset());
  EXPECT_EQ(control->language(), "auto");

  // The stored model changes here, yet no reload follows: what counts is the model the recogniser
  // runs, not the previous setting.
  ASSERT_TRUE(set({{"whisper_model", "base"}}));
  EXPECT_FALSE(control->take_reload()) << "the model already running";
  ASSERT_TRUE(set({{"whisper_model", "small"}}));
  EXPECT_FALSE(control->take_reload()) << "not downloaded: stored for the next start only";
  EXPECT_EQ(state->config.get().whisper_model, "small");
  // One patch can ask for both, a reload for the model and a reset for the language.
  ASSERT_TRUE(set({{"whisper_model", "parakeet-v3"}, {"whisper_language", "cs"}}));
  EXPECT_TRUE(control->take_reload());
  EXPECT_TRUE(control->take_reset());
  EXPECT_TRUE(control->parakeet());
  EXPECT_EQ(control->current_model_path(), models / "parakeet-v3");

  // A failed save hands nothing over.
  std::filesystem::remove_all(state->app_dir);
  std::ofstream(state->app_dir) << "not a folder";
  EXPECT_FALSE(set({{"whisper_model", "base"}, {"whisper_language", "en"}}));
  EXPECT_FALSE(control->take_reload());
  EXPECT_FALSE(control->take_reset());
}

TEST_F(AppCommands, PickDirectory) {
  EXPECT_EQ(*invoke("pick_directory"), nullptr);  // cancelled
  app->set_picker([] { return nimbrel::Result<std::optional<std::filesystem::path>>(std::filesystem::path("/home/ann/notes")); });
  EXPECT_EQ(*invoke("pick_directory"), "/home/ann/notes");
  app->set_picker([] { return nimbrel::Result<std::optional<std::filesystem::path>>(nimbrel::fail("dialog closed")); });
  EXPECT_EQ(failure("pick_directory"), "dialog closed");
  // An exception from the picker ends up as an ordinary command failure carrying its message.
  app->set_picker([]() -> nimbrel::Result<std::optional<std::filesystem::path>> { throw std::runtime_error("picker thread died"); });
  EXPECT_EQ(failure("pick_directory"), "picker thread died");
  // The picker was opened once per call, whether it was cancelled, answered, failed or threw.
  // Picking a folder saves no settings.
  EXPECT_EQ(app->picks(), 4);
  EXPECT_FALSE(std::filesystem::exists(state->app_dir / "config.json"));
}

}  // namespace
