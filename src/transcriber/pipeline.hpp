#pragma once
// The transcription pipeline: mixed audio in, stored lines out.
//
// `Pipeline` runs two threads. The worker receives every mixed block, honours the
// `TranscriberControl`'s reset and reload flags before the block, and cuts speech segments with
// the voice-activity detector (`VadSegmenter`). The recognition thread turns the segments into
// lines with the `SegmentProcessor` (recogniser, speaker-turn splitter, filters, store, sink).
// Between them lies a `SegmentQueue` bounded in seconds of speech, so a long recognition never
// holds up the worker (whose input channel holds only about 2.6 s of audio); resets and
// back-end swaps travel through the same queue, in order with the segments.
//
// `PipelineBootstrap` makes sure the configured model is on disk first: it downloads it when
// missing, retrying with a growing pause and logging each failure, always for the model the
// `TranscriberControl` names at that moment, and starts the pipeline as soon as the model is
// present. It sleeps through its pause, woken early by the control when the model changes or
// a download made elsewhere finished (`TranscriberControl::model_arrived`).
//
// Threads and locks: `Pipeline` owns the worker and the recognition thread (`std::jthread`s;
// destroying it stops both and waits, a recognition under way first finishing); the worker
// ends by itself when every sender of the mixed channel is gone, and the recognition thread
// once it has handled what was queued. `PipelineBootstrap` owns the bootstrap thread and the
// pipeline it starts; destroying it waits for a download in progress. Locks: the queue's mutex
// (a leaf), and the control's read locks, one at a time.
//
// `Pipeline` owns two `std::jthread`s. The worker receives each `MixedFrame`, takes the control's
// reset flag (new detector, anchor cleared, `ForgetLastLine` queued) and reload flag (the worker
// loads the back end; on success it queues `SwapBackend` and resets the detector; a failure logs
// "model reload failed ({}): {}" and keeps the old one), then feeds the block to `VadSegmenter`.
// The recognition thread loads the back end and the splitter at its start ("transcriber: backend
// unavailable …", "diarizer unavailable …" when they fail) and runs the `SegmentProcessor` on each
// queued item in order.
//
// `PipelineBootstrap` (one `std::jthread`) starts the `Pipeline` once the model the control names
// *now* is on disk (the catalog entry whose `model_path` matches, else the fallback entry);
// otherwise it downloads it ("model:progress" through its callback), and after a failure ("model
// download failed: {}") sleeps 5 s, doubling to 5 min; the control's model news (a changed model,
// or `model_arrived` from a finished `download_model`) wakes it to look again.
//
// Test seams: `PipelineParts` (back-end loader, splitter factory, detector factory, queue size) and
// `BootstrapSettings`; `tests/support/level_detector.hpp` drives the detector by level.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/channel.hpp"
#include "core/error.hpp"
#include "recording/audio_frame.hpp"
#include "recording/model_catalog.hpp"
#include "store/store.hpp"
#include "transcriber/backend.hpp"
#include "transcriber/control.hpp"
#include "transcriber/segment.hpp"
#include "transcriber/segment_queue.hpp"
#include "transcriber/turn_splitter.hpp"
#include "transcriber/vad.hpp"

namespace nimbrel::transcriber {

// The two ways the configured model can keep the pipeline from transcribing.
enum class ModelFailure { load, download };
// Told that the model at `model` could not be loaded or downloaded (with the failure's message;
// the whole error is logged here), or that a later load or download succeeded (none). Called on
// the pipeline's and the bootstrap's threads.
using ModelReport =
    std::function<void(ModelFailure what, const ModelLocation& model, std::optional<std::string> error)>;

// The catalog entry whose model lies at `model` under `app_dir`, or null.
const recording::model_catalog::Model* catalog_entry(const std::filesystem::path& app_dir, const ModelLocation& model);

// What the pipeline is built from; tests put fakes in.
struct PipelineParts {
  using BackendLoader =
      std::function<Result<std::unique_ptr<TranscriptionBackend>>(bool parakeet, const std::filesystem::path& path)>;
  using SplitterFactory = std::function<Result<std::unique_ptr<TurnSplitter>>()>;

  BackendLoader load_backend;                    // `load_backend`
  SplitterFactory make_splitter;                 // `Diarizer::create`
  VadSegmenter::DetectorFactory make_detector;   // the compiled-in detector, `pipeline_vad_settings`
  std::size_t queue_seconds = 300;               // speech the segment queue holds at most
  ModelReport report_model = {};                 // may be empty
};

// The program's parts.
PipelineParts default_pipeline_parts();

class Pipeline {
 public:
  Pipeline(Receiver<recording::MixedFrame> frames, std::shared_ptr<TranscriberControl> control,
           std::shared_ptr<Store> store, ChunkSink emit, PipelineParts parts = default_pipeline_parts());
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

 private:
  void work(std::stop_token stop, Receiver<recording::MixedFrame> frames);
  void recognise(std::stop_token stop);
  // Takes the reload flag; on a loaded back end, queues the swap and resets the detector.
  bool reload(VadSegmenter& segmenter);
  // Tells `parts_.report_model`, when there is one.
  void report(ModelFailure what, const ModelLocation& model, std::optional<std::string> error) const;

  std::shared_ptr<TranscriberControl> control_;
  std::shared_ptr<Store> store_;
  ChunkSink emit_;
  PipelineParts parts_;
  SegmentQueue queue_;
  // Declared last: stopped and joined first, the worker before the recognition thread.
  std::jthread recognition_;
  std::jthread worker_;
};

// Called after each piece of a model download: the model, the bytes so far and their total.
using DownloadProgress =
    std::function<void(const recording::model_catalog::Model& model, std::uint64_t downloaded,
                       std::optional<std::uint64_t> total)>;

struct BootstrapSettings {
  // Pause after the first failed download, doubled after each further one up to `longest_wait`.
  std::chrono::milliseconds first_wait = std::chrono::seconds(5);
  std::chrono::milliseconds longest_wait = std::chrono::minutes(5);
};

class PipelineBootstrap {
 public:
  // `fallback` is the model used when the control's model path names no catalog entry.
  PipelineBootstrap(std::filesystem::path app_dir, const recording::model_catalog::Model& fallback,
                    Receiver<recording::MixedFrame> frames, std::shared_ptr<TranscriberControl> control,
                    std::shared_ptr<Store> store, ChunkSink emit, DownloadProgress progress,
                    PipelineParts parts = default_pipeline_parts(), BootstrapSettings settings = {});
  ~PipelineBootstrap();
  PipelineBootstrap(const PipelineBootstrap&) = delete;
  PipelineBootstrap& operator=(const PipelineBootstrap&) = delete;

  // Whether the pipeline has been started. Any thread.
  bool started() const { return started_.load(); }

 private:
  void run(std::stop_token stop, Receiver<recording::MixedFrame> frames);
  // The catalog entry the control names now.
  const recording::model_catalog::Model& current_model() const;
  // Waits up to `wait`, ending early when the model arrived or a stop was requested. It looks
  // for the model only when the control has news of one (a change, or a finished download)
  // since its count was `seen`.
  void pause(std::stop_token stop, std::chrono::milliseconds wait, std::uint64_t seen);

  std::filesystem::path app_dir_;
  const recording::model_catalog::Model& fallback_;
  std::shared_ptr<TranscriberControl> control_;
  std::shared_ptr<Store> store_;
  ChunkSink emit_;
  DownloadProgress progress_;
  PipelineParts parts_;
  BootstrapSettings settings_;
  std::atomic<bool> started_{false};
  std::unique_ptr<Pipeline> pipeline_;  // written by the bootstrap thread only
  std::jthread thread_;
};

}  // namespace nimbrel::transcriber
