#pragma once
// The program as a person starts it on a machine without a display: the launcher installed in a
// scratch home for the build's program (scripts/install-launcher), settings that record with
// the generated Parakeet model already in place (nothing is downloaded), and the environment of
// such a start: no display, logged at info, and no session bus of the person's unless the test
// adds one (each start then has a bus of its own, and the folders' locks decide).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/config.hpp"
#include "recording/model_catalog.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::test {

// The installed launcher in `home`.
inline std::filesystem::path launcher_in(const std::filesystem::path& home) { return home / ".local/bin/nimbrel"; }

// Installs the launcher in `home` for the build's program.
inline void install_launcher(const std::filesystem::path& home) {
  using namespace std::chrono_literals;
  const Env installing = {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}};
  auto installed = spawn({NIMBREL_SOURCE_DIR "/scripts/install-launcher", "--exe", NIMBREL_BUILD_DIR "/nimbrel"},
                         installing, home / "install.txt");
  ASSERT_EQ(wait_exit(installed, 60s), 0) << nimbrel::testing::read_file(home / "install.txt");
}

// Saves `config` in `app_dir` naming the Parakeet model, laid in place from the generated one,
// with system audio off (the MCP port is the caller's).
inline void save_recording_settings(const std::filesystem::path& app_dir, nimbrel::Config config) {
  namespace fs = std::filesystem;
  config.whisper_model = "parakeet-v3";
  config.system_audio_enabled = false;
  ASSERT_TRUE(config.save(app_dir));
  const auto& model = *nimbrel::recording::model_catalog::find("parakeet-v3");
  const auto model_dir = nimbrel::recording::model_catalog::install_dir(app_dir, model);
  fs::create_directories(model_dir);
  for (auto file : model.files)
    fs::copy_file(fs::path(NIMBREL_TEST_MODELS) / "tdt_words" / file, model_dir / file,
                  fs::copy_options::overwrite_existing);
}

// A start's environment at HOME `home`: the person's data folder (XDG_DATA_HOME unset), no
// display, no session bus, no launcher around it; logged at info.
inline Env headless_env(const std::filesystem::path& home) {
  return {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}, {"XDG_CONFIG_HOME", ""},
          {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}, {"NIMBREL_LOG", "info"},
          {"NIMBREL_LAUNCHER_PID", ""}, {"NIMBREL_HEADLESS", ""},
          {"DBUS_SESSION_BUS_ADDRESS", ""}, {"XDG_RUNTIME_DIR", ""}};
}

// Whether the log holds `text`.
inline bool log_has(const std::filesystem::path& log, const std::string& text) {
  return nimbrel::testing::read_file(log).find(text) != std::string::npos;
}

}  // namespace nimbrel::test
