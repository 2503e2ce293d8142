// Downloading a model's files from the hub (model_catalog::download).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <format>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "core/file_lock.hpp"
#include "core/file_write.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "http/http_client.hpp"
#include "recording/model_catalog.hpp"

#ifndef NIMBREL_MODEL_HUB
#define NIMBREL_MODEL_HUB "https://huggingface.co/"
#endif

namespace nimbrel::recording::model_catalog {

namespace fs = std::filesystem;

namespace {

const std::shared_ptr<spdlog::logger>& model_download_logger() {
  static const auto l = log::get("nimbrel::recording");
  return l;
}

std::mutex hub_mu;
std::optional<HubSettings> hub_override;

// The request for one file: BASE + "REPO/resolve/main/FILE", redirects followed.
http::Request file_request(const HubSettings& hub, const Model& model, std::string_view file) {
  http::Request request;
  request.url = std::format("{}{}/resolve/main/{}", hub.base_url, model.repo, file);
  request.stall_timeout = hub.stall_timeout;
  return request;
}

// Each file's declared size, none where it cannot be learned. Every file is asked, whatever
// the earlier answers were.
std::vector<std::optional<std::uint64_t>> file_sizes(const HubSettings& hub, const Model& model) {
  std::vector<std::optional<std::uint64_t>> sizes;
  for (auto file : model.files) {
    auto head = http::head(file_request(hub, model, file));
    if (!head) model_download_logger()->info("size of {} unknown: {}", file, head.error().message());
    sizes.push_back(head && head->success() ? head->content_length : std::nullopt);
  }
  return sizes;
}

// Their sum, or none as soon as one is unknown.
std::optional<std::uint64_t> total_of(const std::vector<std::optional<std::uint64_t>>& sizes) {
  std::optional<std::uint64_t> total = 0;
  for (const auto& size : sizes) {
    if (!size) return std::nullopt;
    *total += *size;
  }
  return total;
}

// The ".download" file being written; closed when it goes out of scope.
class PartFile {
 public:
  Result<void> open(const fs::path& path) {
    // Made afresh: a leftover file or a link there is removed (a link is never written
    // through), and a FIFO or a folder there fails at once, never written into.
    fd_ = NIMBREL_TRY(create_fresh_file(path, 0600));
    // The user's alone, whatever the umask.
    if (::fchmod(fd_.get(), 0600) != 0) return fail(Error::last_os_error());
    return {};
  }
  Result<void> write(std::span<const char> bytes) {
    return write_all(fd_.get(), std::string_view(bytes.data(), bytes.size()));
  }
  // Flushes the file to the device and closes it.
  Result<void> finish() {
    if (!fd_.valid()) return fail("no file to finish");
    if (auto synced = sync_fd(fd_.get()); !synced) {
      fd_.reset();
      return synced;
    }
    return fd_.close();
  }

 private:
  UniqueFd fd_;
};

struct Counter {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
};

// The failure of a body whose length differs from the one declared for it.
Error wrong_length(std::string_view file, std::uint64_t received, std::uint64_t declared) {
  return Error::msg(std::format("download of {} failed: the body ended before its declared length ({} bytes where {} "
                                "were declared)",
                                file, received, declared));
}

// GET one file into its ".download" file and give it its name when whole. A body that comes
// without its length (ended by the server closing the connection, which an early drop looks
// like too) is held to `head_size`, the size the HEAD request gave.
Result<void> fetch_file(const HubSettings& hub, const Model& model, std::string_view file, const fs::path& dir,
                        std::optional<std::uint64_t> head_size, Counter& counter, const Progress& progress) {
  const auto target = dir / file;
  const auto part_path = tmp_path(target);
  PartFile part;
  bool opened = false;
  bool own_failure = false;  // a failure of ours (status, length, file system) rather than the transport's
  std::optional<std::uint64_t> expected;  // the length to hold a body without its own to
  std::uint64_t received = 0;
  auto on_head = [&](const http::ResponseHead& head) -> Result<void> {
    own_failure = true;
    if (!head.success())
      return fail(std::format("download failed for {}: HTTP {}", file, http::status_text(head.status)));
    NIMBREL_TRY(part.open(part_path));
    opened = true;
    own_failure = false;
    if (!head.content_length) {
      expected = head_size;
      if (!expected) model_download_logger()->warn("the length of {} could not be checked: the hub gave no size for it", file);
    }
    return {};
  };
  auto on_body = [&](std::span<const char> bytes) -> Result<void> {
    own_failure = true;
    received += bytes.size();
    if (expected && received > *expected) return fail(wrong_length(file, received, *expected));
    NIMBREL_TRY(part.write(bytes));
    own_failure = false;
    counter.downloaded += bytes.size();
    if (progress) progress(counter.downloaded, counter.total);
    return {};
  };
  auto response = http::stream(file_request(hub, model, file), on_head, on_body);
  if (!response) {
    if (own_failure) return fail(std::move(response.error()));
    return fail(std::format("download of {} failed: {}", file, response.error().message()));
  }
  if (!opened) return fail(std::format("download of {} failed: no response", file));
  NIMBREL_TRY(part.finish());
  if (expected && received != *expected) return fail(wrong_length(file, received, *expected));
  std::error_code ec;
  fs::rename(part_path, target, ec);
  if (ec) return fail(Error::io(ec));
  return {};
}

// The lock that keeps two programs' downloads of one model apart, "NAME.lock" beside the
// model's file (or folder), held until the download ends: another program's download of it
// waits here, then runs in full.
Result<FileLock> lock_model(const fs::path& base, const Model& model) {
  auto path = model_path(base, model);
  path += ".lock";
  if (auto lock = NIMBREL_TRY(lock_file(path, LockWait::no))) return std::move(*lock);
  model_download_logger()->info("model {} is being downloaded by another program; waiting for it", model.name);
  auto lock = NIMBREL_TRY(lock_file(path, LockWait::until_free));
  if (!lock) return fail("the model's download lock was not taken");
  return std::move(*lock);
}

Result<fs::path> download_now(const fs::path& base, const Model& model, const Progress& progress) {
  const auto hub = hub_settings();
  const auto dir = install_dir(base, model);
  NIMBREL_TRY(paths::create_folders(dir));
  const auto lock = NIMBREL_TRY(lock_model(base, model));
  const auto sizes = file_sizes(hub, model);
  Counter counter;
  counter.total = total_of(sizes);
  for (std::size_t i = 0; i < model.files.size(); ++i)
    NIMBREL_TRY(fetch_file(hub, model, model.files[i], dir, sizes[i], counter, progress));
  model_download_logger()->info("downloaded model {} ({} bytes)", model.name, counter.downloaded);
  return model_path(base, model);
}

// Downloads in flight, by the model's path.
std::mutex flights_mu;
std::map<fs::path, std::shared_future<Result<fs::path>>> flights;

}  // namespace

HubSettings hub_settings() {
  std::lock_guard lock(hub_mu);
  if (hub_override) return *hub_override;
  return {NIMBREL_MODEL_HUB, std::chrono::seconds(60)};
}

void set_hub_settings_for_tests(HubSettings settings) {
  std::lock_guard lock(hub_mu);
  hub_override = std::move(settings);
}

Result<fs::path> download(const fs::path& base, const Model& model, const Progress& progress) {
  const auto key = fs::absolute(model_path(base, model)).lexically_normal();
  std::promise<Result<fs::path>> promise;
  std::shared_future<Result<fs::path>> running;
  {
    std::lock_guard lock(flights_mu);
    if (auto it = flights.find(key); it != flights.end())
      running = it->second;
    else
      flights.emplace(key, promise.get_future().share());
  }
  if (running.valid()) {
    model_download_logger()->info("model {} is already downloading; waiting for it", model.name);
    return running.get();
  }
  auto finish = [&](Result<fs::path> result) {
    {
      std::lock_guard lock(flights_mu);
      flights.erase(key);
    }
    promise.set_value(result);
    return result;
  };
  try {
    return finish(download_now(base, model, progress));
  } catch (const std::exception& e) {
    (void)finish(fail(std::format("download of {} failed: {}", model.name, e.what())));
    throw;
  }
}

}  // namespace nimbrel::recording::model_catalog
