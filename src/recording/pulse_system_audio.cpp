#include "recording/pulse_system_audio.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

#include "core/log.hpp"
#include "recording/pulse_internal.hpp"
#include "recording/system_audio_chain.hpp"

namespace nimbrel::recording {

namespace {

auto pulse_system_audio_logger() { return log::get("nimbrel::recording"); }

// What a stream tells its start's supervisor: it stopped, or the default output is now another
// sink than the one it records. Each names the stream by its number, so news of a stream that
// has since been replaced is passed over.
struct Notice {
  enum class Kind { stopped, moved } kind;
  std::uint64_t stream;
};

// Enough for a stream's few notices and its successor's; more are dropped, and one of each kind
// is all the supervisor needs.
constexpr std::size_t notice_capacity = 8;

// One stream with its connection and chain, destroyed stream first.
class LiveStream {
 public:
  std::uint64_t number = 0;
  std::string source;  // the source recorded
  std::unique_ptr<pulse::Connection> connection;
  std::unique_ptr<SystemAudioChain> chain;
  std::unique_ptr<pulse::RecordStream> stream;
  ~LiveStream() { stream.reset(); }
};

// A paused stream on the configured source; its failure logs and leaves a notice. On the
// default sink's monitor it also watches the server, and leaves a notice when the default sink
// changes.
Result<std::unique_ptr<LiveStream>> build_stream(const SystemAudioSettings& settings, Sender<AudioFrame> tx,
                                                 Sender<Notice> notices, std::uint64_t number) {
  auto live = std::make_unique<LiveStream>();
  live->number = number;
  live->connection = NIMBREL_TRY(pulse::Connection::open("Nimbrel system audio"));
  live->chain = NIMBREL_TRY(SystemAudioChain::create(std::move(tx)));
  SystemAudioChain* chain = live->chain.get();
  pulse::RecordSettings record{.source = settings.source,
                               .rate = SystemAudioChain::rate,
                               .channels = SystemAudioChain::channels,
                               // Never rescued onto another source (the server's choice would be
                               // the default source: the microphone); the supervisor rebuilds
                               // on the default sink's monitor instead.
                               .dont_move = true,
                               .corked = true};
  live->stream = NIMBREL_TRY(pulse::RecordStream::open(
      *live->connection, record, [chain](std::span<const float> samples, ReadPiece) { chain->on_f32(samples); },
      [notices, number](const std::string& text) mutable {
        pulse_system_audio_logger()->warn("system-audio stream stopped: {}", text);
        (void)notices.try_send(Notice{Notice::Kind::stopped, number});
      }));
  live->source = live->stream->source_name();
  if (settings.source == default_monitor) {
    auto watched = live->connection->watch_default_monitor(
        [notices, number, source = live->source](const std::string& monitor) mutable {
          if (monitor != source) (void)notices.try_send(Notice{Notice::Kind::moved, number});
        });
    if (!watched) pulse_system_audio_logger()->warn("system audio will not follow the default output: {}", watched.error().describe());
  }
  return live;
}

// Sleeps, ending early on a stop; false when stopped.
bool pause_for(std::stop_token stop, std::chrono::milliseconds wait) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_for(lock, stop, wait, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// What one start shares with its supervisor.
struct PulseSystemCapture::Run {
  std::mutex mutex;  // the slot lock: `stopping`, `stream` and `current`
  bool stopping = false;
  std::unique_ptr<LiveStream> stream;
  std::uint64_t current = 0;  // the number of the stream installed last
  std::atomic<std::uint64_t> numbers{0};

  std::uint64_t next_number() { return ++numbers; }

  // Starts `live` and keeps it in place of the stream there (which is let go of after the
  // lock, having run until now), unless a stop came first (then `live` is dropped unstarted).
  bool install(std::unique_ptr<LiveStream> live) {
    std::unique_ptr<LiveStream> old;
    std::lock_guard lock(mutex);
    if (stopping) return false;
    live->stream->uncork();
    current = live->number;
    old = std::exchange(stream, std::move(live));
    return true;
  }
  std::unique_ptr<LiveStream> take() {
    std::lock_guard lock(mutex);
    return std::move(stream);
  }
  bool is_current(std::uint64_t number) {
    std::lock_guard lock(mutex);
    return number == current;
  }
};

namespace {

// The default output is another sink now: a stream on its monitor takes the running one's
// place once it runs, so nothing is missed meanwhile; when it cannot be built, the running one
// stays. Not a failure: the back-off is left as it is. False when a stop came first.
bool follow_default_output(const SystemAudioSettings& settings, const Sender<AudioFrame>& tx,
                           const Sender<Notice>& notice_tx, PulseSystemCapture::Run& run) {
  auto live = build_stream(settings, tx, notice_tx, run.next_number());
  if (!live) {
    pulse_system_audio_logger()->warn("system audio stays on the previous output: {}", live.error().describe());
    return true;
  }
  std::string source = (*live)->source;
  if (!run.install(std::move(*live))) return false;
  pulse_system_audio_logger()->info("system audio follows the default output: {}", source);
  return true;
}

void supervise(std::stop_token stop, Receiver<Notice> notices, Sender<Notice> notice_tx, Sender<AudioFrame> tx,
               std::shared_ptr<PulseSystemCapture::Run> run, SystemAudioSettings settings) {
  using std::chrono::steady_clock;
  long delay = 1;  // in back-off steps
  auto last_start = steady_clock::now();
  for (;;) {
    auto notice = notices.recv(stop);
    if (!notice || stop.stop_requested()) return;
    if (!run->is_current(notice->stream)) continue;  // news of a stream already replaced
    if (notice->kind == Notice::Kind::moved) {
      if (!follow_default_output(settings, tx, notice_tx, *run)) return;
      continue;
    }
    run->take().reset();  // the stopped stream
    long wait = steady_clock::now() - last_start >= settings.steady_run ? 1 : delay;
    if (!pause_for(stop, wait * settings.backoff_unit)) return;
    delay = 2 * std::min(wait, 15L);
    for (;;) {
      auto live = build_stream(settings, tx, notice_tx, run->next_number());
      if (live) {
        if (!run->install(std::move(*live))) return;
        last_start = steady_clock::now();
        pulse_system_audio_logger()->info("system-audio capture restarted");
        break;
      }
      pulse_system_audio_logger()->warn("system-audio restart failed, retrying: {}", live.error().describe());
      if (!pause_for(stop, delay * settings.backoff_unit)) return;
      delay = 2 * std::min(delay, 15L);
    }
  }
}

}  // namespace

PulseSystemCapture::PulseSystemCapture(SystemAudioSettings settings) : settings_(std::move(settings)) {}

PulseSystemCapture::~PulseSystemCapture() { stop(); }

Result<void> PulseSystemCapture::start(Sender<AudioFrame> tx) {
  stop();
  auto [notice_tx, notices] = make_channel<Notice>(notice_capacity);
  auto run = std::make_shared<Run>();
  auto live = NIMBREL_TRY(build_stream(settings_, tx, notice_tx, run->next_number()));
  run_ = std::move(run);
  run_->install(std::move(live));
  pulse_system_audio_logger()->info("system-audio capture started");
  supervisor_ = std::jthread(supervise, std::move(notices), std::move(notice_tx), std::move(tx), run_, settings_);
  return {};
}

void PulseSystemCapture::stop() {
  std::unique_ptr<LiveStream> stream;
  if (run_) {
    std::lock_guard lock(run_->mutex);
    run_->stopping = true;
    stream = std::move(run_->stream);
  }
  stream.reset();
  if (supervisor_.joinable()) {
    supervisor_.request_stop();
    supervisor_.join();
  }
  run_.reset();
}

}  // namespace nimbrel::recording
