/*
 * Wires the audio devices, the mixer and the transcription pipeline into one recorder and turns
 * their callbacks into shared state and page events. Blocks go from the devices over the
 * microphone and system channels to the mixer, whose output goes over a third channel to the
 * pipeline; text and download progress leave through the app handle. One `TranscriberControl` is
 * shared by the app state, the pipeline and the device hooks, which is how a start or stop of the
 * devices reaches the recogniser.
 */
#include "recorder/recorder.hpp"

#include <filesystem>
#include <format>
#include <string>
#include <utility>

#include "calendar/skip_events.hpp"
#include "core/events.hpp"
#include "recording/capture_control.hpp"
#include "recording/event_skip.hpp"
#include "recording/pulse_mic.hpp"
#include "recording/pulse_system_audio.hpp"
#include "transcriber/chunk.hpp"
#include "transcriber/control.hpp"

namespace nimbrel::recorder {

namespace catalog = recording::model_catalog;

namespace {

recording::FindSkip skip_lookup(const std::shared_ptr<AppState>& state) {
  // Without a calendar `events` stays empty and `active_skip` gets a null pointer. The shared
  // pointer keeps the closure copyable and the adapter alive as long as a copy of it exists.
  std::shared_ptr<calendar::EngineSkipEvents> events;
  if (state->calendar) events = std::make_shared<calendar::EngineSkipEvents>(state->calendar);
  recording::EnabledKinds enabled = calendar::enabled_kind_names(state);
  return [events, enabled](const LocalTime& now, const std::vector<std::string>& skipped) {
    return recording::active_skip(events.get(), enabled, now, skipped);
  };
}

// The page's text for a model that would not load, named as the catalog names it.
std::string load_failure_text(const std::filesystem::path& app_dir, const transcriber::ModelLocation& model) {
  const auto* entry = transcriber::catalog_entry(app_dir, model);
  // A model outside the catalog is named by its file: a path ending in `abc.bin` gives “abc.bin”.
  const std::string name = entry ? std::string(entry->name) : model.path.filename().string();
  return std::format("The “{}” model could not be loaded.", name);
}

}  // namespace

// Sets the device factory alone; the pipeline, bootstrap and supervisor parts keep their defaults.
// The PulseAudio objects are made when the factory is called, not here.
RecorderParts default_recorder_parts() {
  RecorderParts parts;
  parts.make_devices = [](Sender<recording::AudioFrame> mic, Sender<recording::AudioFrame> system,
                          recording::DeviceSettings settings, recording::DeviceHooks hooks) {
    return std::unique_ptr<recording::Devices>(std::make_unique<recording::AudioDevices>(
        std::make_shared<recording::PulseMicHost>(), std::make_unique<recording::PulseSystemCapture>(),
        std::move(mic), std::move(system), std::move(settings), std::move(hooks)));
  };
  return parts;
}

const catalog::Model& chosen_model(const std::string& whisper_model) {
  if (const auto* model = catalog::find(whisper_model)) return *model;
  // The catalog must keep an entry of this name: the fallback has no other to turn to.
  return *catalog::find("large-v3-turbo");
}

std::unique_ptr<Recorder> spawn_recorder(AppHandle& app, std::shared_ptr<AppState> state, const Config& config,
                                         RecorderParts parts) {
  auto recorder = std::make_unique<Recorder>();
  auto [mic_tx, mic_rx] = make_channel<recording::AudioFrame>(recording::block_queue_capacity);
  auto [system_tx, system_rx] = make_channel<recording::AudioFrame>(recording::block_queue_capacity);
  auto [mixed_tx, mixed_rx] = make_channel<recording::MixedFrame>(recording::block_queue_capacity);

  recording::EventSink emit = [&app](const std::string& event, const nlohmann::json& payload) {
    app.emit(event, payload);
  };
  recorder->mixer_ =
      std::make_unique<recording::MixerThread>(std::move(mic_rx), std::move(system_rx), std::move(mixed_tx), emit);

  // A recording failure set or cleared is announced with "status:changed", which makes the page
  // read `get_status` again; the devices announce their own.
  auto report = [state, emit](RecordingFailure part, std::optional<std::string> error) {
    if (!state->recording_failures.set(part, std::move(error))) return;
    nlohmann::json payload{{"recording", state->recording.get()}};
    // The text is what `current` gives after the change, not the `error` passed in, so clearing
    // one part can still send the failure of another, and `recording` can be true beside an error.
    if (auto failure = state->recording_failures.current()) payload["error"] = *failure;
    emit(events::status_changed, payload);
  };
  // A model that would not load is named to the page; what the recogniser said is in the log.
  parts.pipeline.report_model = [report, app_dir = state->app_dir](transcriber::ModelFailure what,
                                                                   const transcriber::ModelLocation& model,
                                                                   std::optional<std::string> error) {
    if (what == transcriber::ModelFailure::download) return report(RecordingFailure::model_download, std::move(error));
    // An empty `error` clears the failure and must stay empty, so only a present one is replaced
    // by the page's text. Download errors, returned above, keep their own text.
    if (error) error = load_failure_text(app_dir, model);
    report(RecordingFailure::model_load, std::move(error));
  };

  const auto& model = chosen_model(config.whisper_model);
  auto control = std::make_shared<transcriber::TranscriberControl>(
      config.whisper_language,
      transcriber::ModelLocation{model.engine == catalog::Engine::Parakeet, catalog::model_path(state->app_dir, model)});
  state->transcriber.set(control);

  transcriber::ChunkSink on_chunk = [&app](transcriber::ChunkKind kind, const transcriber::Chunk& chunk) {
    app.emit(std::string(transcriber::event_name(kind)), transcriber::chunk_payload(chunk));
  };
  transcriber::DownloadProgress on_progress = [&app](const catalog::Model& m, std::uint64_t downloaded,
                                                     std::optional<std::uint64_t> total) {
    app.emit(events::model_progress, catalog::progress_payload(m, downloaded, total));
  };
  // `parts.pipeline` is moved away here, so `report_model` has to be set on it before this point.
  recorder->pipeline_ = std::make_unique<transcriber::PipelineBootstrap>(
      state->app_dir, model, std::move(mixed_rx), control, state->store, std::move(on_chunk), std::move(on_progress),
      std::move(parts.pipeline), parts.bootstrap);

  // The reset is raised before the microphone opens: raised after, it would be taken once the
  // worker had run the run's first blocks, and their speech would go with the old detector.
  recording::DeviceHooks hooks{
      .emit = emit,
      .before_start = [control] { control->request_reset(); },
      .on_start =
          [state] {
            // Set directly rather than through `report`: `AudioDevices::start` sends
            // "status:changed" right after this hook, so the page finds both values in place and
            // is not told twice.
            state->recording.set(true);
            state->recording_failures.set(RecordingFailure::devices, std::nullopt);
          },
      .on_stop = [control] { control->request_reset(); },
      .on_start_failed =
          [state](const std::string& error) { state->recording_failures.set(RecordingFailure::devices, error); },
  };
  recording::DeviceSettings settings{config.mic_device, config.system_audio_enabled};
  auto make_devices = [make = std::move(parts.make_devices), mic_tx, system_tx, settings, hooks]() mutable {
    // The senders, settings and hooks are moved out, so the factory is good for one call. The
    // closure holds its own copies because it outlives this function's locals.
    return make(std::move(mic_tx), std::move(system_tx), std::move(settings), std::move(hooks));
  };
  // Made last, so the mixer and the pipeline exist before the devices that the supervisor builds
  // can send a block.
  recorder->supervisor_ = std::make_unique<recording::CaptureSupervisorThread>(
      state->capture, std::move(make_devices), skip_lookup(state),
      [&app](const recording::CaptureState& s) { app.emit(events::capture_changed, recording::to_json(s)); },
      parts.supervisor);
  return recorder;
}

}  // namespace nimbrel::recorder
