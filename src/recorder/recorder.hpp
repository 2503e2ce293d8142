#pragma once
// The recorder: the recording machinery of one run, built once by the setup hook. It connects
// the audio devices (microphone and system audio, started and stopped by the capture
// supervisor), the mixer and the transcription pipeline over three audio channels of 256
// blocks, creates the shared `TranscriberControl` and leaves it in `AppState`.
//
// `AppState::recording` becomes true at every successful start of the devices and is never set
// back: the page keeps showing the paused state and its Resume button from it. What keeps the
// program from recording is kept in `AppState::recording_failures` for `get_status`: a failed
// start of the devices (until one succeeds), a model that would not load (until a load
// succeeds; the page reads "The “NAME” model could not be loaded." with the catalog's name, the
// log has the recogniser's whole error) or download (until the model is on disk); each change
// of the model's failures is announced with "status:changed", the devices announce theirs.
// Every start and every stop of the devices raises the recogniser's reset flag, so no segment
// spans a pause and no line is joined across one; a start raises it before the microphone
// opens, so the worker takes it before the first block of the run.
//
// Threads and locks: `Recorder` owns the mixer thread, the pipeline bootstrap (and through it
// the worker and recognition threads) and the capture supervisor thread, which builds the
// devices and alone uses them. The devices' hooks take the `recording` lock and the failures'
// lock each for one assignment; nothing here nests locks. Destroying the recorder stops the supervisor (and the devices),
// then the mixer, then the pipeline.
//
// `spawn_recorder(app, state, config)` (the setup hook, before the MCP server and the calendar
// thread) makes the microphone, system and mixed channels (256 blocks), the `MixerThread`, the
// `TranscriberControl` (language; the catalog entry of `whisper_model`, else "large-v3-turbo") put
// into `AppState::transcriber`, the `PipelineBootstrap` (chunks → "transcript:line" /
// "transcript:line_updated" with `chunk_payload`, downloads → "model:progress") and the
// `CaptureSupervisorThread`, whose factory builds `AudioDevices` on PulseAudio with the recorder's
// hooks: every start sets `AppState::recording` (never cleared) and, like every stop, raises the
// reset flag, so no segment spans a pause; a start raises it before the microphone opens, so the
// worker takes it before the run's first block rather than among them. The skip lookup reads the
// calendar engine through a small `CachedEvents` adapter. "capture:changed" goes out through the
// shell.
#include <functional>
#include <memory>

#include "app/app_handle.hpp"
#include "app/app_state.hpp"
#include "app/config.hpp"
#include "core/channel.hpp"
#include "recording/audio_devices.hpp"
#include "recording/audio_frame.hpp"
#include "recording/capture_supervisor.hpp"
#include "recording/devices.hpp"
#include "recording/mixer.hpp"
#include "recording/model_catalog.hpp"
#include "transcriber/pipeline.hpp"

namespace nimbrel::recorder {

// Builds the devices on the supervisor thread from the two senders, the device settings and
// the recorder's hooks.
using DevicesFactory = std::function<std::unique_ptr<recording::Devices>(
    Sender<recording::AudioFrame> mic, Sender<recording::AudioFrame> system, recording::DeviceSettings settings,
    recording::DeviceHooks hooks)>;

// What the recorder is built from; tests put fakes in.
struct RecorderParts {
  DevicesFactory make_devices;  // `AudioDevices` on PulseAudio
  transcriber::PipelineParts pipeline = transcriber::default_pipeline_parts();
  transcriber::BootstrapSettings bootstrap;
  recording::SupervisorSettings supervisor;
};

// The program's parts.
RecorderParts default_recorder_parts();

// The catalog entry of `whisper_model`, or "large-v3-turbo" when the name is not in the catalog.
const recording::model_catalog::Model& chosen_model(const std::string& whisper_model);

class Recorder;

// Starts the recording machinery from the settings loaded at start-up (`mic_device`,
// `system_audio_enabled`, `whisper_model`, `whisper_language`, read this once) and returns at
// once. `app` must outlive the recorder.
std::unique_ptr<Recorder> spawn_recorder(AppHandle& app, std::shared_ptr<AppState> state, const Config& config,
                                         RecorderParts parts = default_recorder_parts());

class Recorder {
 public:
  Recorder() = default;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

 private:
  friend std::unique_ptr<Recorder> spawn_recorder(AppHandle&, std::shared_ptr<AppState>, const Config&,
                                                  RecorderParts);
  // Destroyed in reverse: the supervisor first, the mixer last.
  std::unique_ptr<recording::MixerThread> mixer_;
  std::unique_ptr<transcriber::PipelineBootstrap> pipeline_;
  std::unique_ptr<recording::CaptureSupervisorThread> supervisor_;
};

}  // namespace nimbrel::recorder
