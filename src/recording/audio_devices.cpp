/*
 * Opens and closes the microphone stream and system audio as one unit and turns microphone errors
 * into events. An error of a running stream sets a flag in the shared `Health`, which `failed`
 * reads; a failed start is returned to the caller and handed to a hook instead. Both go through
 * the same `report`, which decides whether the page hears of them.
 */
#include "recording/audio_devices.hpp"

#include "core/events.hpp"
#include "core/log.hpp"

namespace nimbrel::recording {

namespace {
auto audio_devices_logger() { return log::get("nimbrel::recording"); }
}  // namespace

nlohmann::json status_payload(const std::string* error) {
  nlohmann::json payload;
  payload["recording"] = error == nullptr;
  if (error) payload["error"] = *error;
  return payload;
}

// A host with no devices still gives one entry, "default".
Result<std::vector<std::string>> list_mic_devices(MicHost& host) {
  auto devices = NIMBREL_TRY(host.input_devices());
  devices.insert(devices.begin(), "default");
  return devices;
}

void AudioDevices::Health::report(const std::string& error) {
  // `exchange` tests and sets the flag in one step, so two threads reporting together send one
  // event. `stop` leaves the flag set: a broken stream, a stop and a failed restart send one
  // error, and the next successful open clears it.
  if (error_reported.exchange(true)) return;
  if (emit) emit(events::status_changed, status_payload(&error));
}

AudioDevices::AudioDevices(std::shared_ptr<MicHost> host, std::unique_ptr<SystemAudioCapture> system,
                           Sender<AudioFrame> mic_tx, Sender<AudioFrame> system_tx, DeviceSettings settings,
                           DeviceHooks hooks)
    : host_(std::move(host)),
      system_(std::move(system)),
      mic_tx_(std::move(mic_tx)),
      system_tx_(std::move(system_tx)),
      settings_(std::move(settings)),
      hooks_(std::move(hooks)),
      health_(std::make_shared<Health>()) {
  health_->emit = hooks_.emit;
}

AudioDevices::~AudioDevices() {
  // The stream first: its callbacks send on our sender copies.
  mic_stream_.reset();
  if (system_) system_->stop();
}

Result<void> AudioDevices::start() {
  // Weak, so a handler called after the devices are gone logs its text and returns.
  std::weak_ptr<Health> health = health_;
  auto on_error = [health](const std::string& text) {
    audio_devices_logger()->warn("mic stream error: {}", text);
    auto h = health.lock();
    if (!h) return;
    h->failed = true;
    h->report("mic stream error: " + text);
  };
  // Cleared before the open: cleared after it, this could erase an error the new stream had
  // already raised.
  health_->failed = false;
  if (hooks_.before_start) hooks_.before_start();
  auto stream = host_->open(settings_.mic_device, mic_tx_, on_error);
  if (!stream) {
    if (hooks_.on_start_failed) hooks_.on_start_failed(stream.error().message());
    health_->report(stream.error().message());
    return fail(std::move(stream).error());
  }
  mic_stream_ = std::move(*stream);
  health_->error_reported = false;

  if (settings_.system_audio_enabled) {
    if (auto started = system_->start(system_tx_); !started) {
      audio_devices_logger()->warn("system audio start failed: {}", started.error().describe());
    }
  }
  if (hooks_.on_start) hooks_.on_start();
  if (hooks_.emit) hooks_.emit(events::status_changed, status_payload(nullptr));
  return {};
}

void AudioDevices::stop() {
  mic_stream_.reset();
  system_->stop();
  health_->failed = false;
  if (hooks_.on_stop) hooks_.on_stop();
  if (hooks_.emit) hooks_.emit(events::audio_level, level_payload(0.0f));
}

bool AudioDevices::failed() const { return health_->failed; }

}  // namespace nimbrel::recording
