#pragma once
// The self-updater: checks the update feed, holds the releases it found under handles for the
// page, downloads a release's archive into the application data folder with progress, checks
// its minisign signature against the build's key and installs it (install.hpp). The program
// that runs goes on unchanged until it restarts.
//
// Threads and locks: every operation blocks on the caller's thread (the shell runs them off the
// main thread) and any number may run at once. One leaf lock guards the handle table and the
// install in progress; no network or disk work happens under it.
//
// Build settings (CMake cache): `NIMBREL_UPDATE_FEED` (an https address ending in "/latest.json")
// and `NIMBREL_UPDATE_PUBKEY` (the minisign public key file in base64). No key is in the source; a
// build without them answers every check "updates are not set up in this build". The updater
// fetches https addresses only; tests serve the feed from `tests/support/https_server.hpp` under
// the name "updates.example.test", which the HTTP client's test seam routes to the loopback server
// and trusts (set from code only).
//
// `Updater`: `check` (a newer release is held under a handle, "rid"), `download_and_install` (into
// "versions/.download-{version}.tar.gz", mode 0600, with started/progress/finished reports; one
// install at a time; a failure keeps the handle), `close`. The shell's `updater|check`,
// `updater|download_and_install` (events "updater:progress") and `resources|close` are its page
// contract; they run on the shell's own `TaskPool` and answer through the main loop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "updater/extract.hpp"
#include "updater/feed.hpp"
#include "updater/version.hpp"

namespace nimbrel::updater {

struct UpdaterSettings {
  // The feed, "…/latest.json" at an https address, and the minisign public key its archives
  // are signed with (a key file in base64, as the build settings give it). Empty: this build
  // has no updates.
  std::string feed_url;
  std::string public_key;
  std::string platform = std::string(kPlatform);
  std::filesystem::path app_dir;  // downloads and installed versions
  std::string running_version;
  // Ends a feed or archive transfer that moves no byte for this long.
  std::chrono::milliseconds stall_timeout{30'000};
  std::uint64_t max_feed_bytes = 1 << 20;
  std::uint64_t max_archive_bytes = std::uint64_t{1} << 30;
  ExtractLimits extract;
};

// What a check found: a release newer than the running program (with the handle to install it),
// or one installed already that starts at the next restart (no handle).
struct FoundUpdate {
  std::int64_t rid = 0;
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::string notes;
  bool installed = false;
};

// A download's reports: the start with the declared length (none when the server gives none),
// each received piece's length, and the end.
struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;
  std::uint64_t chunk_length = 0;
};
using DownloadReport = std::function<void(const DownloadEvent&)>;

class Updater {
 public:
  explicit Updater(UpdaterSettings settings);

  // Fetches the feed. None when it offers nothing newer than the running program (and nothing
  // is installed that waits for a restart). A newer release is kept under a new handle.
  Result<std::optional<FoundUpdate>> check();

  // Downloads, verifies and installs the release held under `rid`. The handle stays valid
  // after a failure, so the same release can be tried again.
  Result<void> download_and_install(std::int64_t rid, const DownloadReport& report);

  // Forgets a handle (an install already running with it goes on).
  void close(std::int64_t rid);

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Result<std::string> fetch_feed();
  Result<std::filesystem::path> download(const Release& release, const DownloadReport& report);

  UpdaterSettings settings_;
  std::optional<Version> running_;
  std::mutex mutex_;  // guards the two below
  std::map<std::int64_t, std::shared_ptr<const Release>> found_;
  std::int64_t next_rid_ = 1;
  bool installing_ = false;
};

// Whether `url` is an address the updater fetches from: https only.
bool fetchable(std::string_view url);

}  // namespace nimbrel::updater
