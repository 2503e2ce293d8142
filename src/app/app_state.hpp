#pragma once
// The state shared by every page command, built once at start-up and handed to the dispatcher.
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/config.hpp"
#include "core/error.hpp"
#include "core/locked.hpp"
#include "store/store.hpp"

namespace nimbrel {

namespace recording {
class CaptureControl;
}
namespace transcriber {
class TranscriberControl;
}
namespace calendar::engine {
class Engine;
}
namespace calendar::connect {
class Services;
}
namespace agents {
class AgentsState;
}

// What keeps the program from recording, by the part that failed.
enum class RecordingFailure {
  devices,         // the audio devices would not start; cleared by the next start that succeeds
  model_load,      // the speech model would not load; cleared by a later load that succeeds
  model_download,  // the speech model would not download; cleared when a later try completes
};

// The recording failures that hold now, at most one text per part. Any thread; one lock of its
// own, taken for a single read or write (a leaf: no other lock is taken under it).
class RecordingFailures {
 public:
  // Sets the failure of `part` to `text`, or clears it when none; true when that changed it.
  bool set(RecordingFailure part, std::optional<std::string> text);
  // The failure `get_status` reports: the devices', else the model load's, else the download's.
  std::optional<std::string> current() const;

 private:
  mutable Locked<std::array<std::optional<std::string>, 3>> texts_;
};

struct AppState {
  // The application data folder (settings file, models, calendar cache, agent logs).
  std::filesystem::path app_dir;
  // The one transcript store.
  std::shared_ptr<Store> store;
  // The live settings: the configuration lock. Readers copy and release; writers change and
  // save under it. It comes before the `transcriber` lock and the store's locks.
  Locked<Config> config;
  // The capture switchboard (pause, resume, skipped events), seeded from `skipped_events`.
  std::shared_ptr<recording::CaptureControl> capture;
  // The running recogniser's control, once the recorder has started one.
  Locked<std::shared_ptr<transcriber::TranscriberControl>> transcriber;
  // The calendar engine, built by start-up.
  std::shared_ptr<calendar::engine::Engine> calendar;
  // What calendar accounts reach outside the program (desktop calendar, browser sign-in,
  // sources, secret store), set by start-up; tests put fakes here.
  std::shared_ptr<calendar::connect::Services> calendar_services;
  // The cancel flag of the calendar connect in progress, if any.
  Locked<std::shared_ptr<std::atomic<bool>>> connect_cancel;
  // Live agent sessions and the agent catalog: set by `agents::attach` (start-up and every
  // program that dispatches page commands); empty otherwise.
  std::shared_ptr<agents::AgentsState> agents;
  // The port the MCP server listens on, as it published it: none before it has bound and after
  // it stopped or failed. Agents are handed this address, not the configured port.
  Locked<std::optional<std::uint16_t>> mcp_port;
  // True once the audio devices have started in this run.
  Locked<bool> recording{false};
  // What keeps the program from recording now; the recorder sets and clears it.
  RecordingFailures recording_failures;
};

// The folders the shared state is built on. One left empty is the user's own, created when
// missing: the application data folder, and the transcripts folder the settings name.
struct StateFolders {
  std::optional<std::filesystem::path> app_dir;
  std::optional<std::filesystem::path> transcripts_dir;
  // Start-up's claim on the transcripts folder (its lock), called once the folder is chosen and
  // made and before any file in it is touched: false (another program holds it) leaves the
  // state unbuilt (a null state); an error ends the building.
  std::function<Result<bool>(const std::filesystem::path&)> claim_transcripts = {};
};

// The application data folder, created when missing (`paths::ensure_app_dir`); a failure to
// make it is "create app data directory: FOLDER: the operating system's error".
Result<std::filesystem::path> ensure_app_dir_for_start();

// Builds the state every command shares: the application data folder, the settings loaded from
// it (after settling a move of the transcripts folder that was cut short, storage::settle_move),
// the store on the transcripts folder and the capture switchboard with the stored skipped
// events. A failure's chain starts with the step that failed: "create app data directory",
// "load config" or "create transcripts directory" (then the folder that could not be made, when
// one could not) or what `claim_transcripts` gave.
Result<std::shared_ptr<AppState>> build_state(StateFolders folders = {});

}  // namespace nimbrel
