// nimbrel-invoke [--data DIR] [--transcripts DIR] COMMAND 'JSON-ARGS'
//
// Runs one page command through the real dispatcher on the given folders and prints its JSON
// answer, or its failure text on standard error with exit status 1. Without --data the user's
// application data folder is used; without --transcripts the folder its settings name.
// It links none of the machine's heavy libraries (PulseAudio, libcurl), so that it starts
// quickly: the microphone list and model downloads are refused.
//
// `nimbrel-invoke [--data DIR] [--transcripts DIR] COMMAND 'JSON'` (built with the tests) runs one
// command through the real dispatcher and prints the answer, or the failure text with status 1. It
// links no GTK, WebKit, PulseAudio, libcurl, libical or ICU (it loads libstdc++, libfmt and spdlog
// besides the C library, and starts in a few milliseconds): it refuses the shell's services and the
// machine's ("no sound server in nimbrel-invoke", "no downloads in nimbrel-invoke").
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app_handle.hpp"
#include "agents/agents_state.hpp"
#include "app/app_state.hpp"
#include "commands/dispatcher.hpp"
#include "commands/machine.hpp"
#include "core/log.hpp"
#include "core/task_pool.hpp"

namespace {

// No window: events are printed to standard error, and the shell's services are refused.
class HeadlessHandle : public nimbrel::AppHandle {
 public:
  void emit(const std::string& event, const nlohmann::json& payload) override {
    std::cerr << "event " << event << " " << payload.dump() << "\n";
  }
  nimbrel::Result<std::optional<std::filesystem::path>> pick_directory() override {
    return nimbrel::fail("no folder picker in nimbrel-invoke");
  }
  nimbrel::Result<void> open_url(const std::string&) override { return refused(); }
  nimbrel::Result<void> open_path(const std::filesystem::path&) override { return refused(); }
  nimbrel::Result<void> reveal_path(const std::filesystem::path&) override { return refused(); }
  void show_main_window() override {}

 private:
  static nimbrel::Result<void> refused() { return nimbrel::fail("no opener in nimbrel-invoke"); }
};

// The machine's services that need PulseAudio or libcurl are refused.
nimbrel::commands::MachineServices refused_machine() {
  return {
      .list_mic_devices = [] { return nimbrel::Result<std::vector<std::string>>(nimbrel::fail("no sound server in nimbrel-invoke")); },
      .download_model = [](const auto&, const auto&, const auto&) {
        return nimbrel::Result<std::filesystem::path>(nimbrel::fail("no downloads in nimbrel-invoke"));
      },
  };
}

int usage() {
  std::cerr << "usage: nimbrel-invoke [--data DIR] [--transcripts DIR] COMMAND 'JSON-ARGS'\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  nimbrel::log::init_from_env();
  std::optional<std::filesystem::path> data, transcripts;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if ((a == "--data" || a == "--transcripts") && i + 1 < argc) {
      (a == "--data" ? data : transcripts) = argv[++i];
    } else {
      rest.emplace_back(a);
    }
  }
  if (rest.empty() || rest.size() > 2) return usage();
  nlohmann::json args = nlohmann::json::object();
  if (rest.size() == 2) {
    try {
      args = nlohmann::json::parse(rest[1]);
    } catch (const std::exception& e) {
      std::cerr << "bad JSON arguments: " << e.what() << "\n";
      return 2;
    }
  }

  auto state = nimbrel::build_state({.app_dir = data, .transcripts_dir = transcripts});
  if (!state) {
    std::cerr << state.error().describe() << "\n";
    return 2;
  }
  nimbrel::agents::attach(**state);
  auto pool = std::make_shared<nimbrel::TaskPool>();
  nimbrel::commands::Dispatcher dispatcher(*state, std::make_shared<HeadlessHandle>(), pool, refused_machine());

  auto answer = dispatcher.call(rest[0], args);
  if (!answer) {
    std::cerr << "Command " << rest[0] << " not found\n";
    return 1;
  }
  if (!*answer) {
    std::cerr << answer->error() << "\n";
    return 1;
  }
  std::cout << (*answer)->dump() << "\n";
  return 0;
}
