#include "recording/pulse_system_audio.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/log.hpp"
#include "recording/pulse_internal.hpp"
#include "recording/system_audio_chain.hpp"

namespace nimbrel::recording {

namespace {

auto logger() { return log::get("nimbrel::recording"); }

struct Notice {};

// One stream with its connection and chain, destroyed stream first.
class LiveStream {
 public:
  std::unique_ptr<pulse::Connection> connection;
  std::unique_ptr<SystemAudioChain> chain;
  std::unique_ptr<pulse::RecordStream> stream;
  ~LiveStream() { stream.reset(); }
};

// A paused stream on the configured source; its failure logs and leaves a notice.
Result<std::unique_ptr<LiveStream>> build_stream(const SystemAudioSettings& settings, Sender<AudioFrame> tx,
                                                 Sender<Notice> notices) {
  auto live = std::make_unique<LiveStream>();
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
      *live->connection, record, [chain](std::span<const float> samples) { chain->on_f32(samples); },
      [notices](const std::string& text) mutable {
        logger()->warn("system-audio stream stopped: {}", text);
        (void)notices.try_send(Notice{});  // one notice waiting is enough
      }));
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
  std::mutex mutex;  // the slot lock: `stopping` and `stream`
  bool stopping = false;
  std::unique_ptr<LiveStream> stream;

  // Starts `live` and keeps it, unless a stop came first (then it is dropped unstarted).
  bool install(std::unique_ptr<LiveStream> live) {
    std::unique_ptr<LiveStream> old;
    std::lock_guard lock(mutex);
    if (stopping) return false;
    live->stream->uncork();
    old = std::exchange(stream, std::move(live));
    return true;
  }
  std::unique_ptr<LiveStream> take() {
    std::lock_guard lock(mutex);
    return std::move(stream);
  }
};

namespace {

void supervise(std::stop_token stop, Receiver<Notice> notices, Sender<Notice> notice_tx, Sender<AudioFrame> tx,
               std::shared_ptr<PulseSystemCapture::Run> run, SystemAudioSettings settings) {
  using std::chrono::steady_clock;
  long delay = 1;  // in back-off steps
  auto last_start = steady_clock::now();
  for (;;) {
    if (!notices.recv(stop)) return;
    if (stop.stop_requested()) return;
    run->take().reset();  // the stopped stream
    long wait = steady_clock::now() - last_start >= settings.steady_run ? 1 : delay;
    if (!pause_for(stop, wait * settings.backoff_unit)) return;
    delay = 2 * std::min(wait, 15L);
    for (;;) {
      auto live = build_stream(settings, tx, notice_tx);
      if (live) {
        if (!run->install(std::move(*live))) return;
        last_start = steady_clock::now();
        logger()->info("system-audio capture restarted");
        break;
      }
      logger()->warn("system-audio restart failed, retrying: {}", live.error().describe());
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
  auto [notice_tx, notices] = make_channel<Notice>(1);
  auto live = NIMBREL_TRY(build_stream(settings_, tx, notice_tx));
  run_ = std::make_shared<Run>();
  run_->install(std::move(live));
  logger()->info("system-audio capture started");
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
