/*
 * Turns blocks of samples into text with whisper.cpp. Loading installs the log hook and the
 * compute plug-ins before it creates the model context; a transcription then settles the language,
 * builds the parameters, runs on a state of its own and joins the segment texts into one output.
 * Copies of a back end share the context, but each remembers its own last unknown language. The
 * reason for a failed library call comes from a thread-local slot filled by the log hook, so that
 * slot is emptied before the library is called and read on the same thread afterwards.
 */
#include "transcriber/whisper_backend.hpp"

#include <format>
#include <mutex>

#include <ggml-backend.h>
#include <whisper.h>

#include "core/file_open.hpp"
#include "core/utf8.hpp"
#include "transcriber/logger.hpp"

namespace nimbrel::transcriber {

namespace {

// ---- The library's log ----

// whisper.cpp and ggml write a line in pieces (continuations carry GGML_LOG_LEVEL_CONT); each
// thread gathers its own line and hands it over at the newline.
struct PendingLine {
  // Bytes received since the last newline; `level` belongs to them.
  std::string text;
  spdlog::level::level_enum level = spdlog::level::debug;
  // The last error line of this thread, for the error of a failed call.
  std::string last_error;
};
// One per thread, so an error logged by a run on another thread cannot become the reason given for
// a failure on this one.
thread_local PendingLine pending;

spdlog::level::level_enum level_of(ggml_log_level level) {
  switch (level) {
    case GGML_LOG_LEVEL_ERROR: return spdlog::level::err;
    case GGML_LOG_LEVEL_WARN: return spdlog::level::warn;
    case GGML_LOG_LEVEL_INFO: return spdlog::level::debug;
    // The library's debug lines and any level not named above end here.
    default: return spdlog::level::trace;
  }
}

// One call may complete several lines or none: "load" followed by the continuation "ing\ndone"
// logs "loading" and leaves "done" pending.
void forward_log(ggml_log_level level, const char* text, void*) {
  if (!text) return;
  // A piece with its own level starts a new line, so an unfinished one is logged under its old
  // level before that level is replaced.
  if (level != GGML_LOG_LEVEL_CONT) {
    if (!pending.text.empty()) logger()->log(pending.level, "whisper.cpp: {}", pending.text);
    pending.text.clear();
    pending.level = level_of(level);
  }
  pending.text += text;
  while (true) {
    auto newline = pending.text.find('\n');
    if (newline == std::string::npos) break;
    std::string line = pending.text.substr(0, newline);
    pending.text.erase(0, newline + 1);
    // Skipped before `last_error` is set, so a blank line cannot replace a real reason.
    if (line.empty()) continue;
    if (pending.level == spdlog::level::err) pending.last_error = line;
    logger()->log(pending.level, "whisper.cpp: {}", line);
  }
}

// The library's last error line on this thread, consumed.
std::string take_last_error() {
  std::string e = std::move(pending.last_error);
  // A moved-from string has an unspecified value; clearing it keeps an old reason from being
  // reported twice.
  pending.last_error.clear();
  return e.empty() ? "no reason given" : e;
}

// ---- Parameters ----

// The library's parameters for a run; `language` must outlive their use.
whisper_full_params full_params(const WhisperSettings& s, const std::string& language) {
  // Starts from the library's defaults, so a field not set below keeps the library's value.
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_BEAM_SEARCH);
  p.beam_search.beam_size = s.beam_size;
  p.beam_search.patience = s.patience;
  p.language = language.c_str();
  p.detect_language = false;  // true would stop after detecting the language
  p.no_speech_thold = s.no_speech_threshold;
  p.entropy_thold = s.entropy_threshold;
  p.logprob_thold = s.logprob_threshold;
  p.max_initial_ts = s.max_initial_timestamp;
  p.no_context = true;
  p.suppress_blank = true;
  p.suppress_nst = true;
  p.print_special = false;
  p.print_progress = false;
  p.print_realtime = false;
  p.print_timestamps = false;
  // With no step to raise the temperature, a window is decoded once and kept even when it fails
  // the thresholds.
  if (!s.temperature_fallback) p.temperature_inc = 0.0f;
  if (s.max_tokens > 0) p.max_tokens = s.max_tokens;
  if (s.threads > 0) p.n_threads = s.threads;
  return p;
}

// ggml's compute back ends (CPU variants, BLAS) are plug-ins that must be loaded before the
// first model; without them whisper.cpp finds no device.
void load_compute_backends() {
  static std::once_flag once;
  // A second thread loading a model waits here until the plug-ins are registered, so it cannot
  // create its context too early.
  std::call_once(once, [] { ggml_backend_load_all(); });
}

struct StateFree {
  void operator()(whisper_state* s) const { whisper_free_state(s); }
};

}  // namespace

// Goes through `full_params` instead of copying the settings, so the result shows the library's
// defaults too: `threads` 0 in the settings comes back as the count the library chose.
WhisperRunParams whisper_run_params(const WhisperSettings& settings, std::string_view language) {
  const std::string lang(language);
  const whisper_full_params p = full_params(settings, lang);
  WhisperRunParams r;
  r.beam_search = p.strategy == WHISPER_SAMPLING_BEAM_SEARCH;
  r.beam_size = p.beam_search.beam_size;
  r.patience = p.beam_search.patience;
  // Copied, because the pointer leads into `lang`, which ends with this function.
  r.language = p.language ? p.language : "";
  r.detect_language_only = p.detect_language;
  r.no_speech_threshold = p.no_speech_thold;
  r.entropy_threshold = p.entropy_thold;
  r.logprob_threshold = p.logprob_thold;
  r.max_initial_timestamp = p.max_initial_ts;
  r.no_context = p.no_context;
  r.suppress_blank = p.suppress_blank;
  r.suppress_non_speech = p.suppress_nst;
  r.print_special = p.print_special;
  r.print_progress = p.print_progress;
  r.print_realtime = p.print_realtime;
  r.print_timestamps = p.print_timestamps;
  r.threads = p.n_threads;
  r.temperature_increment = p.temperature_inc;
  r.max_tokens = p.max_tokens;
  return r;
}

bool whisper_knows_language(std::string_view code) {
  // The library takes a C string and would stop at the NUL, so "en\0x" would pass as "en".
  if (code.find('\0') != std::string_view::npos) return false;
  return whisper_lang_id(std::string(code).c_str()) >= 0;
}

Result<std::string> whisper_language(std::string_view requested, std::optional<std::string>& unknown) {
  if (requested.find('\0') != std::string_view::npos) return fail("the language code contains a NUL character");
  // Answered before the lookup because "auto" is a request to detect, not a code in the library's
  // table.
  if (requested == "auto") return std::string(requested);
  // The library logs an error for each unknown code it is asked about: ask once per code.
  if (unknown == requested) return std::string("auto");
  if (whisper_knows_language(requested)) return std::string(requested);
  logger()->warn("whisper does not know the language {:?}; detecting the language instead", requested);
  // Only the latest code is kept: the requests "xx", "xx", "yy" cause two lookups and two
  // warnings.
  unknown = std::string(requested);
  return std::string("auto");
}

// For example, a segment ending in byte C3 and the next one starting with A9 join to "é"; repaired
// one by one, each half would be invalid. With "auto" and nothing detected, the output has no
// language.
BackendOutput whisper_output(std::span<const std::string> segments, std::string_view language_used,
                             std::optional<std::string> detected) {
  std::string joined;
  for (const auto& s : segments) joined += s;
  BackendOutput out;
  out.text = std::string(utf8::trim_white_space(utf8::sanitize(joined)));
  if (language_used == "auto")
    out.language = std::move(detected);
  else
    out.language = std::string(language_used);
  return out;
}

void route_whisper_log() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(forward_log, nullptr); });
}

// ---- The back end ----

struct WhisperBackend::Context {
  // Stays null when the model cannot be loaded, which is why the destructor checks it. The last
  // back end sharing the context frees it.
  whisper_context* ctx = nullptr;
  ~Context() {
    if (ctx) whisper_free(ctx);
  }
};

Result<WhisperBackend> WhisperBackend::load(const std::filesystem::path& model, WhisperSettings settings) {
  // The log hook comes first, so that what the plug-ins and the model loader report is already
  // captured.
  route_whisper_log();
  load_compute_backends();
  const std::string& native = model.native();
  // `c_str()` would end at the NUL, and the library would open a shorter path than the one asked
  // for.
  if (native.find('\0') != std::string::npos) return fail("the model path contains a NUL character");
  // The library opens the file itself and would wait on a FIFO for good: only a regular file is
  // handed to it.
  if (auto regular = require_regular_file(model); !regular)
    return fail(std::format("failed to load whisper model {}: {}", utf8::sanitize(native), regular.error().message()));

  whisper_context_params cp = whisper_context_default_params();
  cp.use_gpu = false;
  cp.flash_attn = false;
  cp.gpu_device = 0;
  cp.dtw_token_timestamps = false;
  cp.dtw_mem_size = 128 * 1024 * 1024;
  // Drops a reason left by earlier work on this thread, so the message below can only quote this
  // load.
  take_last_error();
  auto context = std::make_shared<Context>();
  context->ctx = whisper_init_from_file_with_params_no_state(native.c_str(), cp);
  if (!context->ctx)
    return fail(std::format("failed to load whisper model {}: {}", utf8::sanitize(native), take_last_error()));
  return WhisperBackend(std::move(context), settings);
}

Result<BackendOutput> WhisperBackend::transcribe(std::span<const float> samples, std::string_view language) {
  // `params` keeps a pointer into this string, so it must live until the run has finished.
  const std::string used = NIMBREL_TRY(whisper_language(language, unknown_language_));
  const whisper_full_params params = full_params(settings_, used);

  take_last_error();
  // A state of its own keeps one call's results and decoding history out of the next. The segment
  // texts and the detected language are read from it, so it must outlast those reads.
  std::unique_ptr<whisper_state, StateFree> state(whisper_init_state(context_->ctx));
  if (!state) return fail(std::format("whisper.cpp could not create a recognition state: {}", take_last_error()));
  // The library counts samples in an `int`, so a block may hold at most 2,147,483,647 of them,
  // about 37 hours at 16 kHz.
  int rc = whisper_full_with_state(context_->ctx, state.get(), params, samples.data(), static_cast<int>(samples.size()));
  if (rc != 0) return fail(std::format("whisper.cpp failed to transcribe (code {}): {}", rc, take_last_error()));

  std::vector<std::string> segments;
  const int n = whisper_full_n_segments_from_state(state.get());
  for (int i = 0; i < n; ++i) {
    const char* text = whisper_full_get_segment_text_from_state(state.get(), i);
    // Copied because the text belongs to the state. A missing text becomes an empty segment, which
    // adds nothing when joined.
    segments.emplace_back(text ? text : "");
  }
  std::optional<std::string> detected;
  if (used == "auto") {
    const char* code = whisper_lang_str(whisper_full_lang_id_from_state(state.get()));
    if (code) detected = code;
  }
  return whisper_output(segments, used, std::move(detected));
}

}  // namespace nimbrel::transcriber
