/*
 * Serves what the agent asks of the program: it shows the agent's updates, answers permission
 * requests and reads and writes text files. register_handlers() binds these functions to their
 * methods on the peer. The file functions check the parameters first, then touch the disk, and
 * hand failures back as an RpcError that becomes the answer. Updates and successful writes are
 * also pushed as session events; the `loading` flag, set by the driver, silences updates while an
 * old session is replayed.
 */
#include "agents/session_handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <format>
#include <random>

#include "agents/publish.hpp"
#include "agents/session_text.hpp"
#include "core/file_open.hpp"
#include "core/file_read.hpp"
#include "core/file_write.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace nimbrel::agents {

namespace fs = std::filesystem;

namespace {

RpcError invalid_params(std::string text) { return RpcError{kInvalidParams, "Invalid params", Json(std::move(text))}; }

// The request's "path": present, a text, absolute; made normal ("a/./b/../c" is "a/c").
std::expected<fs::path, RpcError> request_path(const Json& params) {
  // On a value that is no object find() returns end(), so parameters of the wrong kind get the
  // same error as a missing path.
  auto p = params.find("path");
  if (p == params.end() || !p->is_string()) return std::unexpected(invalid_params("path must be a text"));
  fs::path path(p->get<std::string>());
  if (!path.is_absolute()) return std::unexpected(internal_error("path must be absolute: " + path.string()));
  // Works on the text alone, without looking at the disk: "/a/link/../b" becomes "/a/b" wherever
  // the link points.
  return path.lexically_normal();
}

// An optional unsigned 32-bit member ("line", "limit").
std::expected<std::optional<std::uint32_t>, RpcError> request_count(const Json& params, const char* key) {
  // A missing member and null both mean "not given", which is different from 0.
  auto v = params.find(key);
  if (v == params.end() || v->is_null()) return std::nullopt;
  // Refuses negative and fractional numbers. The value is compared at 64 bits, so 4294967296 is an
  // error and does not wrap to 0.
  if (!v->is_number_unsigned() || v->get<std::uint64_t>() > UINT32_MAX)
    return std::unexpected(invalid_params(std::format("{} must be an unsigned 32-bit number", key)));
  return v->get<std::uint32_t>();
}

RpcError os_error(const fs::path& path) {
  // Must run straight after the failed call, before anything else can change errno.
  return internal_error(Error::last_os_error().message() + ": " + path.string());
}

// 1572864 bytes show as "1.5 MiB".
std::string mib(std::uint64_t bytes) { return std::format("{:.1f} MiB", static_cast<double>(bytes) / (1024 * 1024)); }

// Reads the window of lines from the open file, chunk by chunk, stopping once it is full.
std::expected<std::string, RpcError> read_window(int fd, const fs::path& path, std::optional<std::uint32_t> line,
                                                 std::optional<std::uint32_t> limit) {
  LineWindow window(line, limit);
  std::string chunk(64 * 1024, '\0');
  while (!window.full()) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    // A signal interrupted the read before it gave any data; it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(os_error(path));
    // The end of the file may come before the window is full; the lines found so far are the
    // answer.
    if (n == 0) break;
    window.feed(std::string_view(chunk).substr(0, static_cast<std::size_t>(n)));
  }
  std::string text = window.finish();
  // Measured on the lines collected, not on the file, so a file over the limit can still be read
  // in smaller windows.
  if (text.size() > kWholeReadLimit)
    return std::unexpected(internal_error(std::format(
        "the lines asked for from {} come to {} ({} bytes), over the {} a read returns; ask for fewer lines",
        path.string(), mib(text.size()), text.size(), mib(kWholeReadLimit))));
  return text;
}

// The file a write of `path` changes: a symbolic link is followed to its target (through
// every link of a chain).
std::expected<fs::path, RpcError> write_target(fs::path path) {
  // The bound ends a circle of links, such as two that point at each other, with an error.
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    // A path that does not exist is no link and is returned as it is, so a write can create a new
    // file, also at the missing target of a link.
    if (!fs::is_symlink(path, ec)) return path;
    fs::path to = fs::read_symlink(path, ec);
    if (ec) return std::unexpected(internal_error(ec.message() + ": " + path.string()));
    // A relative target counts from the link's own folder: "../c" read from "/a/b/link" gives
    // "/a/c".
    path = (to.is_absolute() ? to : path.parent_path() / to).lexically_normal();
  }
  return std::unexpected(internal_error("too many levels of symbolic links: " + path.string()));
}

// A temporary name beside `target` that no other file has.
fs::path temp_beside(const fs::path& target) {
  // One generator for each thread, seeded at its first use. A target "notes.txt" gives
  // ".notes.txt.", sixteen hex digits and ".nimbrel-write".
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return target.parent_path() / std::format(".{}.{:016x}.nimbrel-write", target.filename().string(), random());
}

void handle_update(SessionContext& session, const Json& params) {
  // Replayed updates are dropped whole, titles included.
  if (session.loading) return;
  auto update = params.find("update");
  if (update == params.end()) return;
  auto event = map_update(*update, session.cwd);
  if (!event) return;
  // A title is applied to the session by apply_agent_title() and is not pushed as an event here.
  if (auto* info = std::get_if<SessionInfoEvent>(&*event)) {
    apply_agent_title(*session.app, *session.state->agents, session.log, session.span_id, session.session_id,
                      info->name);
    return;
  }
  // The state is the driver's alone: an update that comes after a turn has ended (behind a
  // cancel, after a load) is shown and logged and leaves the session as it is.
  push_event(*session.app, session.log, session.span_id, session.session_id, *event, true);
}

}  // namespace

// Picks the answer without asking the user. The outer loop runs over the kinds, so "allow_always"
// wins over "allow_once" wherever they stand in the list, and the first of several equal kinds is
// taken. With neither, the first option is used; without options, or when the chosen one has no
// "optionId", the outcome is "cancelled".
Json permission_outcome(const Json& params) {
  auto options = params.find("options");
  const Json* chosen = nullptr;
  if (options != params.end() && options->is_array()) {
    for (const char* kind : {"allow_always", "allow_once"}) {
      for (const auto& option : *options)
        if (!chosen && option.is_object() && option.value("kind", "") == kind) chosen = &option;
    }
    if (!chosen && !options->empty()) chosen = &options->front();
  }
  if (chosen && chosen->is_object() && chosen->contains("optionId"))
    return Json{{"outcome", {{"outcome", "selected"}, {"optionId", (*chosen)["optionId"]}}}};
  return Json{{"outcome", {{"outcome", "cancelled"}}}};
}

RpcResult read_text_file(const Json& params) {
  auto path = request_path(params);
  if (!path) return std::unexpected(path.error());
  auto line = request_count(params, "line");
  if (!line) return std::unexpected(line.error());
  auto limit = request_count(params, "limit");
  if (!limit) return std::unexpected(limit.error());

  // Not blocking on a named pipe's missing writer nor reading a device without end: the kind of
  // file is looked at first. A folder is no regular file to an agent either.
  auto opened = open_regular_file(*path, O_RDONLY);
  if (!opened) {
    const Error& e = opened.error();
    // A folder and other special files give the agent the same message; other failures keep the
    // system's text.
    if (e.os_code() == EISDIR || e.message() == kNotARegularFile)
      return std::unexpected(internal_error("not a regular file: " + path->string()));
    return std::unexpected(internal_error(e.message() + ": " + path->string()));
  }
  const UniqueFd& fd = opened->fd;
  const struct stat& st = opened->st;

  std::string text;
  // Either member alone is enough for a windowed read, which the size of the file does not limit.
  if (!*line && !*limit) {
    auto size = static_cast<std::uint64_t>(st.st_size);
    // Decided from the size found at opening, before any content is read. A file of exactly the
    // limit passes; one of 3145728 bytes is refused as "3.0 MiB".
    if (size > kWholeReadLimit)
      return std::unexpected(internal_error(std::format(
          "{} is {} ({} bytes), over the {} a whole read returns; read it in windows with line and limit",
          path->string(), mib(size), size, mib(kWholeReadLimit))));
    auto read = read_open_file(fd.get(), static_cast<std::size_t>(size));
    if (!read) return std::unexpected(internal_error(read.error().message() + ": " + path->string()));
    text = std::move(*read);
  } else {
    auto window = read_window(fd.get(), *path, *line, *limit);
    if (!window) return std::unexpected(window.error());
    text = std::move(*window);
  }
  // The text goes out inside a JSON message, which has to be UTF-8. It is checked as a whole
  // because a read may end in the middle of a character.
  if (!utf8::valid(text)) return std::unexpected(internal_error("not valid UTF-8 text: " + path->string()));
  return Json{{"content", std::move(text)}};
}

RpcResult write_text_file(const Json& params) {
  auto path = request_path(params);
  if (!path) return std::unexpected(path.error());
  auto content = params.find("content");
  // Both parameters are checked before any folder is made, so a malformed request leaves the disk
  // unchanged.
  if (content == params.end() || !content->is_string()) return std::unexpected(invalid_params("content must be a text"));
  auto target = write_target(*path);
  if (!target) return std::unexpected(target.error());
  std::error_code ec;
  if (target->has_parent_path()) fs::create_directories(target->parent_path(), ec);
  if (ec) return std::unexpected(internal_error(ec.message() + ": " + target->parent_path().string()));
  // A missing target passes and is created; an existing folder, pipe or device is refused.
  if (fs::exists(*target, ec) && !fs::is_regular_file(*target, ec))
    return std::unexpected(internal_error("not a regular file: " + target->string()));
  ReplaceOptions options;
  // Placed beside the resolved target, not beside the link, which may lie on another file system
  // where a rename could not replace the target.
  options.temp = temp_beside(*target);
  if (auto written = replace_file(*target, content->get_ref<const std::string&>(), options); !written)
    return std::unexpected(internal_error(written.error().message() + ": " + target->string()));
  return Json::object();
}

void register_handlers(RpcPeer& peer, const std::shared_ptr<SessionContext>& session) {
  // The handlers hold the session weakly, so the peer does not keep it alive; once it is gone,
  // updates are ignored and a write is still answered but no longer announced.
  std::weak_ptr<SessionContext> weak = session;
  peer.on_notification("session/update", [weak](const Json& params) {
    if (auto s = weak.lock()) handle_update(*s, params);
  });
  peer.on_request("session/request_permission", [](const Json& params) -> RpcResult { return permission_outcome(params); });
  peer.on_request("fs/read_text_file", [](const Json& params) { return read_text_file(params); });
  peer.on_request("fs/write_text_file", [weak](const Json& params) -> RpcResult {
    auto written = write_text_file(params);
    // Announced only after a successful write, which also proves that "path" is present and a
    // string, so at() and get_ref() cannot throw. The event carries the path as the agent gave it,
    // not the normalised one.
    if (written)
      if (auto s = weak.lock())
        push_event(*s->app, s->log, s->span_id, s->session_id,
                   WriteFileEvent{utf8::sanitize(params.at("path").get_ref<const std::string&>())}, true);
    return written;
  });
}

}  // namespace nimbrel::agents
