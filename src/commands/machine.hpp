#pragma once
// The commands' reach into the machine through heavy libraries: the sound server's microphones
// (PulseAudio) and model downloads (the HTTP client on libcurl). The dispatcher is handed them
// and its handlers call them through `Context::machine`. `machine_services()` gives the real ones;
// it is a library of its own (nimbrel_commands_machine), so that a program that does without
// them (nimbrel-invoke) neither links nor loads those libraries.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "recording/model_catalog.hpp"

namespace nimbrel::commands {

struct MachineServices {
  // "default", then the name of every input device of the sound server; the server's error
  // when it cannot be reached.
  std::function<Result<std::vector<std::string>>()> list_mic_devices;
  // Fetches every file of the model into its install folder under `base`
  // (recording::model_catalog::download).
  std::function<Result<std::filesystem::path>(const std::filesystem::path& base,
                                              const recording::model_catalog::Model& model,
                                              const recording::model_catalog::Progress& progress)>
      download_model;
};

// PulseAudio's input devices and the model hub's downloads.
MachineServices machine_services();

}  // namespace nimbrel::commands
