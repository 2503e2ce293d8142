#include "agents/session_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <format>
#include <functional>
#include <mutex>
#include <system_error>

#include "core/file_open.hpp"
#include "core/file_read.hpp"
#include "core/file_write.hpp"
#include "core/json_depth.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"
#include "core/utf8.hpp"

namespace nimbrel::agents {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr std::string_view kSuffix = ".agent.jsonl";
// Logs hold the meeting's transcript (in the first prompt): the user's alone, as is their folder.
constexpr mode_t kLogMode = 0600;

std::shared_ptr<spdlog::logger> session_log_logger() { return log::get("nimbrel::agents"); }

// One lock per log file, shared by every copy of its handle: a fixed table of mutexes chosen by
// the path's hash (two logs may share one; each operation holds only one).
std::mutex& lock_for(const fs::path& path) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string>{}(path.string()) % locks.size()];
}

// The lines of a log's text: split at line feeds, a carriage return before one dropped, the
// text after the last line feed a line only when it is not empty.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

// One line as a JSON value; none for a line that is not valid UTF-8 or not one JSON value.
std::optional<Json> decode_line(std::string_view line) {
  if (!utf8::valid(line)) return std::nullopt;
  auto value = json_depth::parse_ordered(line);
  if (!value) return std::nullopt;
  return std::move(*value);
}

bool is_meta_value(const Json& value) {
  if (!value.is_object()) return false;
  auto it = value.find("type");
  return it != value.end() && it->is_string() && it->get<std::string>() == "meta";
}

std::string meta_line(const Meta& meta) { return to_json(meta).dump() + "\n"; }

bool digits(std::string_view s, std::size_t pos, std::size_t n) {
  return std::all_of(s.begin() + pos, s.begin() + pos + n, [](char c) { return c >= '0' && c <= '9'; });
}
int number(std::string_view s, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v * 10 + (s[pos + i] - '0');
  return v;
}
bool valid_clock(int h, int m, int s) { return h < 24 && m < 60 && s < 60; }

// The session id of a legacy log: its modification time, else now.
std::string legacy_session_id(const fs::path& file) {
  std::error_code ec;
  auto mtime = fs::last_write_time(file, ec);
  if (ec) return mint_session_id();
  auto utc = clock_cast<system_clock>(mtime);
  return session_id_at(LocalTime::from_utc(time_point_cast<Nanos>(utc)));
}

// Whether `name` is a log of the span in the current form; with `allow_empty_id`, the bare
// suffix counts too (as it does when deciding whether a legacy log may move).
std::optional<std::string_view> session_of(std::string_view name, std::string_view prefix, bool allow_empty_id) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  if (!rest.ends_with(kSuffix)) return std::nullopt;
  if (rest.size() == kSuffix.size() && !allow_empty_id) return std::nullopt;
  return rest.substr(0, rest.size() - kSuffix.size());
}

void migrate_legacy(const fs::path& dir, std::string_view span_id) {
  fs::path legacy = dir / (std::string(span_id) + ".jsonl");
  std::error_code ec;
  if (!fs::is_regular_file(legacy, ec)) return;
  std::string prefix = std::string(span_id) + ".";
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (session_of(name, prefix, true)) return;  // the span has a current-form log: keep the old one
  }
  std::string session_id = legacy_session_id(legacy);
  fs::rename(legacy, dir / (prefix + session_id + std::string(kSuffix)), ec);
  if (ec)
    session_log_logger()->warn("legacy agent log migration for span {} failed: {}", span_id, Error::io(ec).message());
}

}  // namespace

std::string_view to_string(NameSource source) {
  switch (source) {
    case NameSource::Template: return "template";
    case NameSource::Agent: return "agent";
    case NameSource::User: return "user";
    case NameSource::Auto: return "auto";
  }
  return "user";
}

Json to_json(const Meta& meta) {
  Json j = Json::object();
  j["agent_id"] = meta.agent_id;
  j["name"] = meta.name;
  j["name_source"] = to_string(meta.name_source);
  j["template_id"] = meta.template_id ? Json(*meta.template_id) : Json(nullptr);
  j["cwd"] = meta.cwd;
  j["prompt"] = meta.prompt;
  j["acp_session_id"] = meta.acp_session_id ? Json(*meta.acp_session_id) : Json(nullptr);
  j["type"] = "meta";
  return j;
}

std::optional<Meta> decode_meta(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  Meta meta;
  // A required text, an optional one (missing gives the default), or an optional one where null
  // is none as well.
  auto text = [&](const char* key, std::string& out, bool required) {
    auto it = value.find(key);
    if (it == value.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto nullable = [&](const char* key, std::optional<std::string>& out) {
    auto it = value.find(key);
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("agent_id", meta.agent_id, true) || !text("cwd", meta.cwd, true) || !text("name", meta.name, false) ||
      !text("prompt", meta.prompt, false) || !nullable("template_id", meta.template_id) ||
      !nullable("acp_session_id", meta.acp_session_id))
    return std::nullopt;
  std::string source = "user";
  if (!text("name_source", source, false)) return std::nullopt;
  if (source == "template") meta.name_source = NameSource::Template;
  else if (source == "agent") meta.name_source = NameSource::Agent;
  else if (source == "user") meta.name_source = NameSource::User;
  else if (source == "auto") meta.name_source = NameSource::Auto;
  else return std::nullopt;
  return meta;
}

SessionLog::SessionLog(const fs::path& dir, std::string_view span_id, std::string_view session_id)
    : path_(dir / std::format("{}.{}{}", span_id, session_id, kSuffix)) {}

Result<void> SessionLog::write_meta(const Meta& meta) const {
  std::lock_guard lock(lock_for(path_));
  NIMBREL_TRY(paths::create_folders(path_.parent_path()));
  std::string line = meta_line(meta);
  UniqueFd file{::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kLogMode)};
  if (file.get() < 0) return fail(Error::last_os_error().context(std::format("create {}", path_.string())));
  return write_all(file.get(), line);
}

Result<void> SessionLog::append(const Json& value) const {
  std::string line;
  try {
    line = value.dump() + "\n";
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  std::lock_guard lock(lock_for(path_));
  auto context = [&](Error e) { return fail(std::move(e).context(std::format("append {}", path_.string()))); };
  // Nothing but a regular file: a FIFO in the log's place would block the session's writes.
  auto file = open_regular_file(path_, O_RDWR | O_APPEND);
  if (!file) return context(std::move(file.error()));
  if (file->st.st_size > 0) {
    char last = '\n';
    if (::pread(file->fd.get(), &last, 1, file->st.st_size - 1) != 1) return context(Error::last_os_error());
    if (last != '\n') line.insert(line.begin(), '\n');
  }
  if (auto written = write_all(file->fd.get(), line); !written) return context(std::move(written.error()));
  return {};
}

Result<LogContents> SessionLog::read() const {
  auto text = NIMBREL_TRY(read_whole_file(path_));
  LogContents contents;
  if (!text) return contents;
  for (std::string_view line : split_lines(*text)) {
    auto value = decode_line(line);
    if (!value) continue;
    if (is_meta_value(*value)) contents.meta = decode_meta(*value);
    else contents.events.push_back(std::move(*value));
  }
  return contents;
}

Result<void> SessionLog::rewrite_meta(const Meta& meta) const {
  std::lock_guard lock(lock_for(path_));
  auto read = read_whole_file(path_);
  if (!read || !*read) {
    Error e = read ? Error::io(std::make_error_code(std::errc::no_such_file_or_directory)) : std::move(read.error());
    return fail(std::move(e).context(std::format("read {}", path_.string())));
  }
  const std::string& old = **read;
  std::string out;
  out.reserve(old.size() + 256);
  bool replaced = false;
  for (std::string_view line : split_lines(old)) {
    if (!replaced) {
      if (auto value = decode_line(line); value && is_meta_value(*value)) {
        out += meta_line(meta);
        replaced = true;
        continue;
      }
    }
    out += line;
    out += '\n';
  }
  if (!replaced) return fail(std::format("log has no meta line: {}", path_.string()));
  return with_context(replace_file(path_, out, {.mode = kLogMode}), std::format("replace {}", path_.string()));
}

Result<void> SessionLog::remove() const {
  std::lock_guard lock(lock_for(path_));
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
    return fail(Error::last_os_error().context(std::format("delete {}", path_.string())));
  return {};
}

std::string session_id_at(const LocalTime& t) {
  auto local = t.local();
  auto day = floor<days>(local);
  year_month_day ymd{day};
  long long ms = floor<milliseconds>(local - day).count();
  return std::format("{:04}{:02}{:02}T{:02}{:02}{:02}{:03}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), ms / 3'600'000, ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string mint_session_id() {
  // Two ids minted in the same millisecond would name the same log: a later id is always at
  // least one millisecond after the one before.
  static std::mutex mutex;
  static SysNanos last{};
  std::lock_guard lock(mutex);
  LocalTime now = LocalTime::now();
  auto ms = floor<milliseconds>(now.utc);
  if (ms <= last) ms = floor<milliseconds>(last) + milliseconds(1);
  last = ms;
  now.utc = ms;
  return session_id_at(now);
}

bool is_session_id(std::string_view id) {
  // 20250301T150210337
  if (id.size() != 18 || id[8] != 'T' || !digits(id, 0, 8) || !digits(id, 9, 9)) return false;
  year_month_day day{year{number(id, 0, 4)}, month{unsigned(number(id, 4, 2))}, std::chrono::day{unsigned(number(id, 6, 2))}};
  return day.ok() && valid_clock(number(id, 9, 2), number(id, 11, 2), number(id, 13, 2));
}

bool is_span_id(std::string_view id) {
  // 2025-03-01T143005.042
  if (id.size() != 21 || id[10] != 'T' || id[17] != '.' || !digits(id, 11, 6) || !digits(id, 18, 3)) return false;
  return parse_day(id.substr(0, 10)).has_value() && valid_clock(number(id, 11, 2), number(id, 13, 2), number(id, 15, 2));
}

Result<void> check_ids(std::string_view span_id, std::string_view session_id) {
  if (!is_span_id(span_id)) return fail(std::format("invalid id: {}", span_id));
  if (!is_session_id(session_id)) return fail(std::format("invalid id: {}", session_id));
  return {};
}

std::vector<std::string> sessions_for_span(const fs::path& dir, std::string_view span_id) {
  if (!is_span_id(span_id)) return {};
  migrate_legacy(dir, span_id);
  std::string prefix = std::string(span_id) + ".";
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!utf8::valid(name)) continue;
    if (auto id = session_of(name, prefix, false)) ids.emplace_back(*id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace nimbrel::agents
