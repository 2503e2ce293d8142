#pragma once
// The state shared by every page command, built once at start-up and handed to the dispatcher.
#include <atomic>
#include <filesystem>
#include <memory>

#include "config.hpp"
#include "locked.hpp"
#include "store.hpp"

namespace nimbrel {

class CaptureControl;
class TranscriberControl;
namespace calendar::engine {
class Engine;
}
namespace agents {
class AgentsState;
}

struct AppState {
  // The application data folder (settings file, models, calendar cache, agent logs).
  std::filesystem::path app_dir;
  // The one transcript store.
  std::shared_ptr<Store> store;
  // The live settings: the configuration lock. Readers copy and release; writers change and
  // save under it. It comes before the `transcriber` lock and the store's locks.
  Locked<Config> config;
  // The capture switchboard (pause, resume, skipped events); empty until recording is built.
  std::shared_ptr<CaptureControl> capture;
  // The running recogniser's control, once the recorder has started one.
  Locked<std::shared_ptr<TranscriberControl>> transcriber;
  // The calendar engine; empty until calendar integration is built.
  std::shared_ptr<calendar::engine::Engine> calendar;
  // The cancel flag of the calendar connect in progress, if any.
  Locked<std::shared_ptr<std::atomic<bool>>> connect_cancel;
  // Live agent sessions and the agent catalog; empty until agent sessions are built.
  std::shared_ptr<agents::AgentsState> agents;
  // True once the audio devices have started in this run.
  Locked<bool> recording{false};
};

}  // namespace nimbrel
