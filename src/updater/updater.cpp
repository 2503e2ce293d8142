/*
 * Finds newer releases in the update feed and installs one on request. A check fetches and parses
 * the feed, compares it with the running and the installed version, and stores a newer release
 * under a numeric handle. An install looks that handle up, downloads the archive to a temporary
 * file, verifies it and passes it on for unpacking. The mutex covers the handle table and the
 * install flag for brief moments, while network and disk work run without it.
 */
#include "updater/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <format>
#include <system_error>

#include "core/file_write.hpp"
#include "core/log.hpp"
#include "core/unique_fd.hpp"
#include "http/http_client.hpp"
#include "updater/install.hpp"
#include "updater/minisign.hpp"

namespace nimbrel::updater {

namespace fs = std::filesystem;

namespace {

auto updater_logger() { return log::get("nimbrel::updater"); }

// Clears the install-in-progress flag when the install ends, however it ends.
struct InstallSlot {
  std::mutex& mutex;
  bool& flag;
  ~InstallSlot() {
    // Takes the mutex itself, so the slot must not be destroyed while the same thread still holds
    // it.
    std::lock_guard lock(mutex);
    flag = false;
  }
};

}  // namespace

bool fetchable(std::string_view url) {
  auto scheme_is = [&](std::string_view scheme) {
    // Leaves room for "://" and keeps the loop inside the address: for "https" at least 8
    // characters are needed.
    if (url.size() < scheme.size() + 3) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i)
      if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
    return url.substr(scheme.size(), 3) == "://";
  };
  return scheme_is("https");
}

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {
  // A version that does not parse leaves running_ empty, which check() turns into an error.
  if (auto v = parse_version(settings_.running_version)) running_ = *v;
}

Result<std::string> Updater::fetch_feed() {
  if (!fetchable(settings_.feed_url)) return fail("the update feed is not an https address");
  std::string body;
  http::Request request{.url = settings_.feed_url,
                        .headers = {{"Accept", "application/json"}},
                        .stall_timeout = settings_.stall_timeout};
  auto on_head = [](const http::ResponseHead& head) -> Result<void> {
    if (!head.success()) return fail(std::format("the update feed answered {}", http::status_text(head.status)));
    return {};
  };
  auto on_body = [&](std::span<const char> piece) -> Result<void> {
    // Tested before the append, so the body never grows past the limit.
    if (body.size() + piece.size() > settings_.max_feed_bytes) return fail("the update feed is too large");
    body.append(piece.data(), piece.size());
    return {};
  };
  NIMBREL_TRY(with_context(http::stream(request, on_head, on_body), "fetching the update feed"));
  return body;
}

Result<std::optional<FoundUpdate>> Updater::check() {
  if (settings_.feed_url.empty()) return fail("updates are not set up in this build");
  if (!running_) return fail(std::format("invalid version: {}", settings_.running_version));
  std::string body = NIMBREL_TRY(fetch_feed());
  Release release = NIMBREL_TRY(read_feed(body, settings_.platform));

  // An update installed earlier waits for the restart: it is what a check reports, unless the
  // feed has moved past it.
  if (auto pending = installed_version(settings_.app_dir); pending && *pending > *running_ && !(release.version > *pending)) {
    // With 1.0.0 running and 1.1.0 installed, a feed at 1.1.0 or older ends here, while a feed at
    // 1.2.0 goes on and is offered as new. The rid stays 0, which no stored release has, since
    // handles start at 1.
    FoundUpdate found;
    found.version = pending->text();
    found.current_version = running_->text();
    found.installed = true;
    // The date and notes belong to the feed's release, so they are passed on only when that is the
    // installed one.
    if (same_release(release.version, *pending)) {
      found.date = release.date;
      found.notes = release.notes;
    }
    return found;
  }
  if (!(release.version > *running_)) return std::nullopt;

  FoundUpdate found{.version = release.version.text(),
                    .current_version = running_->text(),
                    .date = release.date,
                    .notes = release.notes};
  // Locked only now, after the fetch and the disk reads. Checking twice stores the same release
  // under two handles.
  std::lock_guard lock(mutex_);
  found.rid = next_rid_++;
  found_[found.rid] = std::make_shared<const Release>(std::move(release));
  return found;
}

void Updater::close(std::int64_t rid) {
  std::lock_guard lock(mutex_);
  // An unknown handle is ignored. A running install has its own shared pointer, so the release
  // outlives this erase.
  found_.erase(rid);
}

Result<fs::path> Updater::download(const Release& release, const DownloadReport& report) {
  if (!fetchable(release.url)) return fail("the update archive is not at an https address");
  const fs::path dir = settings_.app_dir / kVersionsDir;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(Error::io(ec).context(std::format("creating {}", dir.string())));
  const fs::path file = dir / (".download-" + release.version.text() + ".tar.gz");
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, and O_TRUNC drops the contents
  // of an earlier partial download.
  UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  // The user's alone, also when a leftover of another mode is reused.
  if (!fd.valid() || ::fchmod(fd.get(), 0600) != 0)
    return fail(Error::last_os_error().context(std::format("creating {}", file.string())));

  std::uint64_t received = 0;
  http::Request request{.url = release.url, .stall_timeout = settings_.stall_timeout};
  auto on_head = [&](const http::ResponseHead& head) -> Result<void> {
    if (!head.success()) return fail(std::format("the update download answered {}", http::status_text(head.status)));
    // Refuses an oversized archive before any of it is written. The count in on_body covers a
    // response that declares no length or too small a one.
    if (head.content_length && *head.content_length > settings_.max_archive_bytes)
      return fail("the update archive is too large");
    report({DownloadEvent::Kind::Started, head.content_length, 0});
    return {};
  };
  auto on_body = [&](std::span<const char> piece) -> Result<void> {
    received += piece.size();
    if (received > settings_.max_archive_bytes) return fail("the update archive is too large");
    NIMBREL_TRY(write_all(fd.get(), std::string_view(piece.data(), piece.size())));
    // Carries the length of this piece, not the total; the receiver adds them up.
    report({DownloadEvent::Kind::Progress, std::nullopt, piece.size()});
    return {};
  };
  auto done = with_context(http::stream(request, on_head, on_body), "downloading the update");
  // Write errors that show up only when data reaches the disk are caught here, before the file
  // counts as complete.
  if (done && ::fsync(fd.get()) != 0) done = fail(Error::last_os_error().context("writing the update"));
  if (!done) {
    fs::remove(file, ec);
    return fail(done.error());
  }
  return file;
}

Result<void> Updater::download_and_install(std::int64_t rid, const DownloadReport& report) {
  std::shared_ptr<const Release> release;
  {
    // The lookup and the setting of the flag share one lock, so two calls cannot both start an
    // install.
    std::lock_guard lock(mutex_);
    auto it = found_.find(rid);
    if (it == found_.end()) return fail(std::format("no update is held under the handle {}", rid));
    if (installing_) return fail("an update is being installed already");
    release = it->second;
    installing_ = true;
  }
  // Created only after this call has set the flag: a call refused above must not clear the flag of
  // the install that is running.
  InstallSlot slot{mutex_, installing_};
  if (settings_.public_key.empty()) return fail("this build has no key to check updates with");
  // The key and signature are parsed before the download, so malformed ones fail without a
  // transfer.
  PublicKey key = NIMBREL_TRY(read_public_key(settings_.public_key));
  Signature signature = NIMBREL_TRY(read_signature(release->signature));

  fs::path file = NIMBREL_TRY(download(*release, report));
  // Gathers both steps into one result, so the archive is deleted whether they succeed or fail.
  auto installed = [&]() -> Result<void> {
    NIMBREL_TRY(verify_file(key, signature, file));
    return install_archive(settings_.app_dir, release->version, file, settings_.extract);
  }();
  std::error_code ec;
  fs::remove(file, ec);
  if (!installed) {
    updater_logger()->warn("update {} not installed: {}", release->version.text(), installed.error().describe());
    return installed;
  }
  // Reported before the mutex is taken, so a callback may call close() without a deadlock.
  report({DownloadEvent::Kind::Finished, std::nullopt, 0});
  // Declared after `slot` and therefore released before it, which the slot's destructor needs to
  // lock the same mutex.
  std::lock_guard lock(mutex_);
  found_.erase(rid);
  return {};
}

}  // namespace nimbrel::updater
