/*
 * Turns mixed audio frames into recognised lines on two threads, once a model is on disk. The
 * worker thread feeds frames to the voice detector and pushes the segments it yields into queue_;
 * the recognition thread pops them and runs them through a SegmentProcessor that it alone owns.
 * Resets and model swaps reach the processor through the same queue, so it needs no lock here.
 * PipelineBootstrap has its own thread, which downloads the model the control names, pausing
 * longer after each failure, then moves the frame receiver into a new Pipeline and ends.
 */
#include "transcriber/pipeline.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/log.hpp"
#include "transcriber/diarizer.hpp"

namespace nimbrel::transcriber {

namespace catalog = recording::model_catalog;

namespace {
auto pipeline_logger() { return log::get("nimbrel::transcriber::pipeline"); }
}  // namespace

// Engine and path must both agree. A model outside the catalog gives nullptr, which current_model
// turns into the fallback.
const catalog::Model* catalog_entry(const std::filesystem::path& app_dir, const ModelLocation& model) {
  for (const auto& entry : catalog::catalog()) {
    if ((entry.engine == catalog::Engine::Parakeet) == model.parakeet &&
        same_components(catalog::model_path(app_dir, entry), model.path))
      return &entry;
  }
  return nullptr;
}

PipelineParts default_pipeline_parts() {
  return PipelineParts{
      .load_backend = [](bool parakeet, const std::filesystem::path& path) { return load_backend(parakeet, path); },
      .make_splitter = []() -> Result<std::unique_ptr<TurnSplitter>> {
        // When create fails, the error is passed on and recognise carries on without a splitter.
        auto diarizer = NIMBREL_TRY(Diarizer::create());
        return std::unique_ptr<TurnSplitter>(std::move(diarizer));
      },
      .make_detector = [] { return silero::VadSession::create(pipeline_vad_settings()); },
  };
}

// ---- Pipeline ----

Pipeline::Pipeline(Receiver<recording::MixedFrame> frames, std::shared_ptr<TranscriberControl> control,
                   std::shared_ptr<Store> store, ChunkSink emit, PipelineParts parts)
    : control_(std::move(control)),
      store_(std::move(store)),
      emit_(std::move(emit)),
      parts_(std::move(parts)),
      queue_(parts_.queue_seconds * kSampleRate) {
  // Both threads start in the body, not the initialiser list, because they use the members set up
  // there.
  recognition_ = std::jthread([this](std::stop_token stop) { recognise(stop); });
  worker_ = std::jthread([this, frames = std::move(frames)](std::stop_token stop) mutable {
    work(stop, std::move(frames));
  });
}

Pipeline::~Pipeline() {
  // Assigning an empty jthread requests a stop and joins, so the worker pushes nothing more by the
  // time the queue is closed.
  worker_ = {};
  queue_.close();
}

void Pipeline::work(std::stop_token stop, Receiver<recording::MixedFrame> frames) {
  auto segmenter = VadSegmenter::create(parts_.make_detector);
  if (!segmenter) {
    pipeline_logger()->error("silero vad init (embedded model): {}", segmenter.error().describe());
    // Closed on this exit too, since the recognition thread is popping from the queue and no
    // segment will come.
    queue_.close();
    return;
  }
  pipeline_logger()->info("listening for speech");
  for (;;) {
    auto frame = frames.recv(stop);
    if (!frame) break;  // every sender gone, or stopped
    // The flags are looked at only when a frame has arrived and before it is fed, so that frame
    // already goes to the fresh detector.
    if (control_->take_reset()) {
      if (auto reset = segmenter->reset(); !reset) {
        pipeline_logger()->error("silero vad init (embedded model): {}", reset.error().describe());
        break;
      }
      // Queued instead of called directly, because the processor lives on the recognition thread
      // and may still be busy with earlier segments.
      queue_.push(ForgetLastLine{});
    }
    if (!reload(*segmenter)) break;
    for (auto& segment : segmenter->feed(*frame)) queue_.push(std::move(segment));
  }
  queue_.close();
}

void Pipeline::report(ModelFailure what, const ModelLocation& model, std::optional<std::string> error) const {
  if (parts_.report_model) parts_.report_model(what, model, std::move(error));
}

// Returns false only when the detector cannot be reset, which ends the worker's loop. A model that
// fails to load gives true: the backend in use stays, and as the flag is already lowered, the next
// attempt comes with the next model change.
bool Pipeline::reload(VadSegmenter& segmenter) {
  if (!control_->take_reload()) return true;
  const ModelLocation model{control_->parakeet(), control_->current_model_path()};
  const auto& path = model.path;
  auto backend = parts_.load_backend(model.parakeet, path);
  if (!backend) {
    pipeline_logger()->warn("model reload failed ({}): {}", path.string(), backend.error().describe());
    report(ModelFailure::load, model, backend.error().message());
    return true;
  }
  report(ModelFailure::load, model, std::nullopt);
  // Loading was done on the worker thread; only the finished backend is handed over, so
  // recognition can go on with the old one meanwhile.
  queue_.push(SwapBackend{std::move(*backend)});
  if (auto reset = segmenter.reset(); !reset) {
    pipeline_logger()->error("silero vad init (embedded model): {}", reset.error().describe());
    return false;
  }
  pipeline_logger()->info("transcription model reloaded: {}", path.string());
  return true;
}

void Pipeline::recognise(std::stop_token stop) {
  // A model change after this read raises the reload flag, and the resulting swap waits in the
  // queue until the loop below runs.
  const ModelLocation model{control_->parakeet(), control_->current_model_path()};
  std::unique_ptr<TranscriptionBackend> backend;
  if (auto loaded = parts_.load_backend(model.parakeet, model.path)) {
    backend = std::move(*loaded);
    report(ModelFailure::load, model, std::nullopt);
  } else {
    pipeline_logger()->warn("transcriber: backend unavailable (model: {}); chunks will be empty: {}",
                            model.path.string(), loaded.error().describe());
    report(ModelFailure::load, model, loaded.error().message());
  }
  std::unique_ptr<TurnSplitter> splitter;
  if (auto made = parts_.make_splitter())
    splitter = std::move(*made);
  else
    pipeline_logger()->warn("diarizer unavailable ({}); transcribing segments unsplit", made.error().describe());

  // The backend may be null here after a failed load; a later SwapBackend can still supply one.
  SegmentProcessor processor(store_, std::move(backend), std::move(splitter));
  while (auto item = queue_.pop(stop)) {
    std::visit(
        [&](auto& it) {
          using T = std::decay_t<decltype(it)>;
          if constexpr (std::is_same_v<T, Segment>) {
            processor.process(it, *control_, emit_);
          } else if constexpr (std::is_same_v<T, ForgetLastLine>) {
            processor.forget_last_line();
          } else {
            processor.replace_backend(std::move(it.backend));
            // The last line came from the previous model, so it is dropped together with it.
            processor.forget_last_line();
          }
        },
        *item);
  }
}

// ---- PipelineBootstrap ----

PipelineBootstrap::PipelineBootstrap(std::filesystem::path app_dir, const catalog::Model& fallback,
                                     Receiver<recording::MixedFrame> frames,
                                     std::shared_ptr<TranscriberControl> control, std::shared_ptr<Store> store,
                                     ChunkSink emit, DownloadProgress progress, PipelineParts parts,
                                     BootstrapSettings settings)
    : app_dir_(std::move(app_dir)),
      fallback_(fallback),
      control_(std::move(control)),
      store_(std::move(store)),
      emit_(std::move(emit)),
      progress_(std::move(progress)),
      parts_(std::move(parts)),
      settings_(settings) {
  thread_ = std::jthread([this, frames = std::move(frames)](std::stop_token stop) mutable {
    run(stop, std::move(frames));
  });
}

PipelineBootstrap::~PipelineBootstrap() {
  // The thread is joined first, since run assigns pipeline_ on it; only then can the pipeline be
  // destroyed without a race.
  thread_ = {};
  pipeline_.reset();
}

const catalog::Model& PipelineBootstrap::current_model() const {
  const auto* model = catalog_entry(app_dir_, {control_->parakeet(), control_->current_model_path()});
  return model ? *model : fallback_;
}

void PipelineBootstrap::run(std::stop_token stop, Receiver<recording::MixedFrame> frames) {
  const auto location = [this](const catalog::Model& model) {
    return ModelLocation{model.engine == catalog::Engine::Parakeet, catalog::model_path(app_dir_, model)};
  };
  auto wait = settings_.first_wait;
  while (!stop.stop_requested()) {
    // Taken before the look at the disk, so news that comes during the download ends the pause.
    const auto seen = control_->model_news();
    const auto& model = current_model();
    if (catalog::is_downloaded(app_dir_, model)) {
      // The pipeline loads the model the control names now; a change made while waiting needs
      // no reload on top.
      control_->take_reload();
      if (parts_.report_model) parts_.report_model(ModelFailure::download, location(model), std::nullopt);
      // The receiver is moved out here, so the loop must not go round again; the return below sees
      // to that.
      pipeline_ = std::make_unique<Pipeline>(std::move(frames), control_, store_, emit_, parts_);
      started_ = true;
      return;
    }
    pipeline_logger()->info("model {} not present; downloading to {}", model.name,
                   catalog::model_path(app_dir_, model).string());
    auto progress = [this, &model](std::uint64_t downloaded, std::optional<std::uint64_t> total) {
      if (progress_) progress_(model, downloaded, total);
    };
    auto downloaded = catalog::download(app_dir_, model, progress);
    if (downloaded) {
      pipeline_logger()->info("model downloaded");
      // Goes back to the top instead of starting at once, because the control may have been given
      // another model during the download.
      continue;
    }
    pipeline_logger()->error("model download failed: {}", downloaded.error().describe());
    if (parts_.report_model)
      parts_.report_model(ModelFailure::download, location(model), downloaded.error().message());
    pipeline_logger()->warn("retrying the download in {:.1f} s", std::chrono::duration<double>(wait).count());
    pause(stop, wait, seen);
    // Doubles up to the limit: a first wait of 5 s with a longest of 30 s gives pauses of 5, 10,
    // 20, 30 and 30 s.
    wait = std::min(wait * 2, settings_.longest_wait);
  }
}

// Sleeps until the wait is over or a stop is requested, and ends early only when news comes and
// the model now named is on disk. Other news, such as a switch to a model not yet downloaded,
// leaves the deadline as it was.
void PipelineBootstrap::pause(std::stop_token stop, std::chrono::milliseconds wait, std::uint64_t seen) {
  using std::chrono::steady_clock;
  const auto until = steady_clock::now() + wait;
  for (auto now = steady_clock::now(); now < until && !stop.stop_requested(); now = steady_clock::now()) {
    // Rounded up, since a remainder of 0.4 ms cut to 0 would make the loop spin until the
    // deadline.
    control_->wait_for_model_news(seen, std::chrono::ceil<std::chrono::milliseconds>(until - now), stop);
    const auto news = control_->model_news();
    if (news == seen) continue;
    // Remembered so that the next wait sleeps until newer news instead of returning at once for
    // this one.
    seen = news;
    if (catalog::is_downloaded(app_dir_, current_model())) return;
  }
}

}  // namespace nimbrel::transcriber
