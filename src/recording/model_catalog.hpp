#pragma once
// The speech-recognition models the program knows, where they lie under the application data
// folder, and their download from the model hub.
//
// Layout under the application data folder: Whisper models are single files in "models"
// (models/ggml-tiny.bin); a Parakeet model is a folder of its own there (models/parakeet-v3/),
// folders made 0700 and files 0600.
// A file being downloaded is written as its final name plus ".download" and renamed when whole.
//
// Threads and locks: everything here may be called from any thread. `download` blocks its
// caller for the whole transfer; one mutex (held only briefly) keeps the downloads in flight,
// so that a second download of a model that is already coming waits for the first and shares
// its result instead of writing the same files. Between programs, a download holds the model's
// lock file ("ggml-tiny.bin.lock", "parakeet-v3.lock" beside the model; core/file_lock.hpp) from
// before its first request to its end: another program's download of the model waits for it
// (logged at info), then downloads in full, so no two write one ".download" file and no rename
// installs another's half-written one.
//
// The catalog is a fixed table of seven models ("tiny" … "large-v3" for Whisper, "parakeet-v3" with
// three files); `find` is exact. Whisper files lie in `APP_DIR/models/`, a Parakeet model in
// `APP_DIR/models/NAME/`; `is_downloaded` checks that every file exists, `remove` takes a Whisper
// model's file and its ".download" leftover, or a Parakeet model's folder.
//
// `download` (blocking, on the caller's thread): a HEAD per file for the total (any failure only
// makes it unknown), then per file a streamed GET into "NAME.download" (made afresh by
// `create_fresh_file`: a leftover or a link there is removed, never written through; a FIFO or a
// folder there fails at once), flushed to disk and renamed when whole. A status outside 200–299
// fails with "download failed for FILE: HTTP 404 Not Found" (phrases from `http::reason_phrase`'s
// table) before the ".download" file is touched; a body shorter than its Content-Length, a broken
// connection or 60 s without a byte fails with "download of FILE failed: …" and keeps the
// ".download" file. A GET without a Content-Length is held to that file's HEAD size (shorter or
// longer: "the body ended before its declared length", only the ".download" file left); with no
// size from either, a warning. Model folders are made 0700 and files 0600. A second download of a
// model already in flight waits for it and answers its result (one map of shared futures).
//
// The hub's address is the CMake setting `NIMBREL_MODEL_HUB`; tests replace it and the stall
// time-out with `set_hub_settings_for_tests` (no environment variable reaches it) and serve
// generated files from `tests/support/fake_hub.hpp` (cpp-httplib on loopback).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"

namespace nimbrel::recording::model_catalog {

// The speech engine of a model (not the calendar's engine).
enum class Engine { Whisper, Parakeet };
// "whisper" or "parakeet".
std::string_view engine_name(Engine engine);

struct Model {
  std::string_view name;  // what the setting `whisper_model`, commands and events use
  Engine engine;
  std::string_view repo;  // owner/name on the hub
  std::vector<std::string_view> files;  // in download order
  std::uint32_t size_mb;  // approximate, only reported
  bool multilingual;
};

// The seven models, in the order the page lists them.
const std::vector<Model>& catalog();
// The model of exactly this name (case-sensitive), or null.
const Model* find(std::string_view name);
// {"name", "engine", "repo", "files", "size_mb", "multilingual"}.
nlohmann::ordered_json to_json(const Model& model);

// "models" under `base` for Whisper, "models/NAME" for Parakeet.
std::filesystem::path install_dir(const std::filesystem::path& base, const Model& model);
// What the recogniser opens: the file for Whisper, the folder for Parakeet.
std::filesystem::path model_path(const std::filesystem::path& base, const Model& model);
// Whether every file of the model is in its install folder (".download" leftovers do not count).
bool is_downloaded(const std::filesystem::path& base, const Model& model);
// The path with ".download" appended to its last component.
std::filesystem::path tmp_path(const std::filesystem::path& path);

// Removes the model's files: a Parakeet model's whole folder; a Whisper model's file and its
// ".download" leftover (the folder "models" stays). Missing files are no error; the first
// removal that fails ends it with its error.
Result<void> remove(const std::filesystem::path& base, const Model& model);

// Called after each piece of a file is written: the bytes received so far over all files of
// the download, and their expected total when every file's size was learned.
using Progress = std::function<void(std::uint64_t downloaded, std::optional<std::uint64_t> total)>;

// The payload of the broadcast after each piece of a download, "model:progress":
// {"name", "downloaded", "total" (null when unknown)}.
nlohmann::ordered_json progress_payload(const Model& model, std::uint64_t downloaded,
                                        std::optional<std::uint64_t> total);

// Fetches every file of the model from the hub (each one again, even when present) into its
// install folder and returns `model_path`. The total is asked with a HEAD per file first
// (failures there only leave it unknown). A GET answered outside 200–299 fails with "download
// failed for FILE: HTTP 404 Not Found" before its ".download" file is touched; a transfer that
// breaks off, falls silent for the stall time-out or delivers less than its declared length
// fails with "download of FILE failed: …" and leaves what it wrote in the ".download" file.
// A GET without a length is held to the size its HEAD gave: shorter or longer fails like a
// short body ("the body ended before its declared length"); with no size from either, the
// file is taken as it comes and a warning says its length could not be checked. Folders are
// made 0700 and files 0600.
// A download of a model that is already downloading into the same folder waits for that one
// and answers its result (without progress calls of its own); one that another program is
// downloading waits for that program's download to end, then downloads in full.
Result<std::filesystem::path> download(const std::filesystem::path& base, const Model& model,
                                       const Progress& progress);

// Where models come from and how long a transfer may go without data.
struct HubSettings {
  std::string base_url;  // ends in a slash
  std::chrono::milliseconds stall_timeout;
};
// The build's hub address and a stall time-out of 60 s, unless a test replaced them.
HubSettings hub_settings();
// Test seam: replaces the hub settings for the rest of the process (a loopback server, a
// short time-out).
void set_hub_settings_for_tests(HubSettings settings);

}  // namespace nimbrel::recording::model_catalog
