// The store core: day files, appending and rewriting lines, loading days and ranges.
#include "store/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <format>

#include "core/file_read.hpp"
#include "core/file_write.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/utf8.hpp"
#include "store/store_impl.hpp"
#include "store/store_internal.hpp"

namespace nimbrel::store {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

auto store_logger() {
  static auto l = log::get("nimbrel::store");
  return l;
}

// Transcripts are the user's alone; a rewrite keeps the mode the file has.
constexpr mode_t kDayFileMode = 0600;

std::string_view trim_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool blank(std::string_view line) {
  return std::all_of(line.begin(), line.end(), [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  });
}

}  // namespace

std::vector<Record> parse_records(std::string_view rest, bool keep_text,
                                  std::vector<UnreadLine>* unread) {
  std::vector<Record> out;
  const Zone* zone = &local_zone();
  out.reserve(size_t(std::count(rest.begin(), rest.end(), '\n')) + 1);
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    const std::string_view raw = rest.substr(0, nl);
    std::string_view line = trim_cr(raw);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (blank(line)) continue;
    // Unreadable lines (bad JSON, bad UTF-8, missing keys) are skipped; rewrites that edit
    // lines in place put them back as they are.
    if (auto r = parse_record_impl(line, keep_text, zone))
      out.push_back(std::move(*r));
    else if (unread)
      unread->push_back({out.size(), std::string(raw)});
  }
  return out;
}

namespace {

// The start of a line as the store writes it: `t` the first key, its text free of escapes and
// non-ASCII bytes. None for any other line (the full reader then decides).
std::optional<SysNanos> quick_start(std::string_view line) {
  constexpr std::string_view head = "{\"t\":\"";
  if (!line.starts_with(head)) return std::nullopt;
  const std::string_view rest = line.substr(head.size());
  const std::size_t close = rest.find('"');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view text = rest.substr(0, close);
  for (char c : text)
    if (c == '\\' || static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x80)
      return std::nullopt;
  auto t = parse_rfc3339(text);
  if (!t) return std::nullopt;
  return t->utc;
}

}  // namespace

std::vector<Record> parse_records_between(std::string_view rest, SysNanos from, SysNanos to) {
  std::vector<Record> out;
  const Zone* zone = &local_zone();
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = trim_cr(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    if (blank(line)) continue;
    // Lines out of the range are passed over on their start alone. A line whose start reads
    // here is in the full reader's eyes either that start or unreadable, so both skip it alike.
    if (auto t = quick_start(line); t && (*t < from || *t >= to)) continue;
    if (auto r = parse_record_impl(line, true, zone); r && r->t.utc >= from && r->t.utc < to)
      out.push_back(std::move(*r));
  }
  return out;
}

namespace {

Result<std::vector<Record>> read_records_impl(const fs::path& path, bool keep_text) {
  auto data = NIMBREL_TRY(read_day_bytes(path));
  if (!data) return std::vector<Record>{};
  return parse_records(*data, keep_text);
}

}  // namespace

void warn_skipped_link(const fs::path& path) {
  store_logger()->warn("skipped {}: a day file that is a symbolic link is not followed", path.string());
}

namespace {

// What an entry of the listing is, by its dirent type: a name for what is no regular file, none
// for a regular file (or an entry whose type is not known).
std::optional<std::string_view> non_file_kind(unsigned char type) {
  switch (type) {
    case DT_FIFO: return "FIFO";
    case DT_SOCK: return "socket";
    case DT_CHR:
    case DT_BLK: return "device";
    case DT_DIR: return "folder";
    default: return std::nullopt;
  }
}

}  // namespace

bool skipped_link(const fs::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return false;
  warn_skipped_link(path);
  return true;
}

Result<std::optional<std::string>> read_day_bytes(const fs::path& path) {
  if (skipped_link(path)) return std::optional<std::string>{};
  // Not followed should it have become a link since.
  return read_whole_file(path, {.follow_links = false});
}

fs::path day_path(const fs::path& dir, Day day) { return paths::jsonl_path(dir, day); }

Result<std::vector<Record>> read_records(const fs::path& path) { return read_records_impl(path, true); }

Result<std::vector<Record>> read_records_without_text(const fs::path& path) {
  return read_records_impl(path, false);
}

Result<DayFile> read_day_file(const fs::path& path) {
  auto data = NIMBREL_TRY(read_day_bytes(path));
  DayFile file;
  if (data) file.records = parse_records(*data, true, &file.unread);
  return file;
}

// The records of a day file that decide its spans: every readable line that can carry a marker
// (its bytes hold "span_", or a "\u" escape that could spell a key), plus the last readable line
// (whose end closes an open span), in file order. spans_in_records gives the same spans for
// this list as for the whole file, while only a handful of lines are parsed.
std::vector<Record> span_records_in(std::string_view all) {
  std::vector<Record> out;
  const Zone* zone = &local_zone();

  auto find = [&](std::string_view needle, std::size_t from) -> std::size_t {
    if (from >= all.size()) return std::string_view::npos;
    const void* p = ::memmem(all.data() + from, all.size() - from, needle.data(), needle.size());
    return p ? static_cast<std::size_t>(static_cast<const char*>(p) - all.data()) : std::string_view::npos;
  };
  // The next "\u": memchr for the backslash is several times faster than memmem with a
  // two-byte needle, and backslashes are rare in transcripts.
  auto find_escape = [&](std::size_t from) -> std::size_t {
    while (from < all.size()) {
      const void* p = std::memchr(all.data() + from, '\\', all.size() - from);
      if (!p) break;
      const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(p) - all.data());
      if (at + 1 < all.size() && all[at + 1] == 'u') return at;
      from = at + 1;
    }
    return std::string_view::npos;
  };

  std::size_t pos = 0, next_span = find("span_", 0), next_escape = find_escape(0);
  std::size_t last_candidate_end = 0;  // end offset of the last candidate line parsed
  bool any_candidate = false;
  while (true) {
    if (next_span != std::string_view::npos && next_span < pos) next_span = find("span_", pos);
    if (next_escape != std::string_view::npos && next_escape < pos) next_escape = find_escape(pos);
    const std::size_t hit = std::min(next_span, next_escape);
    if (hit == std::string_view::npos) break;
    const std::size_t nl_before = hit == 0 ? std::string_view::npos : all.rfind('\n', hit - 1);
    const std::size_t begin = nl_before == std::string_view::npos ? 0 : nl_before + 1;
    std::size_t end = all.find('\n', hit);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = trim_cr(all.substr(begin, end - begin));
    if (!blank(line))
      if (auto r = parse_record_impl(line, false, zone)) {
        out.push_back(std::move(*r));
        any_candidate = true;
        last_candidate_end = end;
      }
    pos = end + 1;
  }

  // The last readable line of the file, unless it is the last candidate taken above.
  std::size_t end = all.size();
  while (end > 0 && !(any_candidate && end <= last_candidate_end)) {
    const std::size_t nl = all.rfind('\n', end - 1);
    const std::size_t begin = nl == std::string_view::npos ? 0 : nl + 1;
    std::string_view line = trim_cr(all.substr(begin, end - begin));
    if (!blank(line))
      if (auto r = parse_record_impl(line, false, zone)) {
        out.push_back(std::move(*r));
        break;
      }
    if (begin == 0) break;
    end = begin - 1;
  }
  return out;
}

Result<void> write_records_atomic(const fs::path& path, const std::vector<Record>& records) {
  return write_day_file(path, DayFile{records, {}});
}

Result<void> write_day_file(const fs::path& path, const DayFile& day) {
  fs::path dir = path.parent_path();
  if (!dir.empty())
    NIMBREL_TRY(paths::create_folders(dir));
  std::string data;
  data.reserve(day.records.size() * 128);
  auto unread = day.unread.begin();
  auto put_unread_before = [&](std::size_t index) {
    for (; unread != day.unread.end() && unread->before <= index; ++unread) {
      data.append(unread->bytes);
      data.push_back('\n');
    }
  };
  for (std::size_t i = 0; i < day.records.size(); ++i) {
    put_unread_before(i);
    append_record_json(data, day.records[i]);
    data.push_back('\n');
  }
  put_unread_before(day.records.size());
  return replace_file(path, data, {.new_file_mode = kDayFileMode});
}

Result<std::vector<Day>> list_days_of(int dir_fd, const fs::path& dir) {
  DIR* folder = ::fdopendir(dir_fd);
  if (!folder) {
    Error e = Error::last_os_error();
    ::close(dir_fd);
    return fail(std::move(e));
  }
  std::vector<Day> days;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(folder);
    if (!entry) break;
    const std::string_view name = entry->d_name;
    if (name.size() != 16 || !name.ends_with(".jsonl")) continue;
    auto day = parse_day(name.substr(0, 10));
    if (!day) continue;
    // A link in a day file's place is skipped, and so is what is no file at all (a FIFO, a
    // socket, a device, a folder): one such entry would otherwise fail every listing. The file
    // system may not say what an entry is; one that cannot be looked at (it went away) is listed,
    // and reading it decides.
    unsigned char type = entry->d_type;
    struct stat st;
    if (type == DT_UNKNOWN && ::fstatat(::dirfd(folder), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
      type = IFTODT(st.st_mode);
    if (type == DT_LNK) {
      warn_skipped_link(dir / name);
      continue;
    }
    if (auto kind = non_file_kind(type)) {
      store_logger()->warn("skipped {}: a day file that is a {} is not read", (dir / name).string(), *kind);
      continue;
    }
    days.push_back(*day);
  }
  const int read_error = errno;
  ::closedir(folder);
  if (read_error) return fail(Error::io(read_error));
  std::stable_sort(days.begin(), days.end());
  return days;
}

Result<std::vector<Day>> list_days_in(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::vector<Day>{};
    return fail(Error::last_os_error());
  }
  return list_days_of(fd, dir);
}

// ---- Store ----------------------------------------------------------------------------------

Store::Impl::Impl(fs::path dir, StoreSettings settings)
    : settings_(settings), cache_(std::make_unique<SpanCache>()), dir_(std::move(dir)) {}

fs::path Store::Impl::dir() const {
  std::lock_guard lock(folder_mu_);
  return dir_;
}

Store::Store(fs::path dir, StoreSettings settings)
    : impl_(std::make_unique<Impl>(std::move(dir), settings)) {}

Store::~Store() = default;

std::shared_ptr<Store> Store::create(fs::path dir, StoreSettings settings) {
  return std::make_shared<Store>(std::move(dir), settings);
}

fs::path Store::dir() const { return impl_->dir(); }

fs::path Store::Impl::dir_locked() const { return dir_; }

fs::path Store::Impl::day_path_locked(Day day) const { return day_path(dir_locked(), day); }

Result<SharedDays> Store::list_days_locked() { return impl_->days_snapshot(); }

Result<std::vector<Day>> Store::list_days() { return *NIMBREL_TRY(list_days_locked()); }

Result<DayFile> Store::Impl::read_day_locked(Day day) { return read_day_file(day_path_locked(day)); }

Result<void> Store::Impl::write_day_locked(Day day, const DayFile& file) {
  auto written = write_day_file(day_path_locked(day), file);
  wrote_locked(day, false);
  return written;
}

void Store::Impl::wrote_locked(Day day, bool listing_too) {
  cache_->wrote(day);
  if (listing_too) cache_->wrote_listing();
}

Result<TranscriptLine> Store::append(const LocalTime& t, std::uint64_t d, std::string_view text,
                                     std::optional<std::string_view> lang) {
  Day day = t.date();
  std::optional<std::string> given;
  if (lang) given = utf8::sanitize(*lang);

  std::lock_guard lock(impl_->write_mu_);
  fs::path dir = impl_->dir_locked();
  fs::path path = day_path(dir, day);
  NIMBREL_TRY(paths::create_folders(dir));

  if (skipped_link(path))
    return fail(std::format("{} is a symbolic link; day files are not written through links", path.string()));
  struct stat st;
  bool existed = ::stat(path.c_str(), &st) == 0;
  auto cached = impl_->lang_cache_.find(day);
  if (cached == impl_->lang_cache_.end() && existed) {
    // Only the languages matter here; the text is checked but not kept.
    auto records = NIMBREL_TRY(read_records_without_text(path));
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
      if (it->lang) {
        cached = impl_->lang_cache_.emplace(day, *it->lang).first;
        break;
      }
    }
  }

  Record rec{t, d, utf8::sanitize(text), std::nullopt, std::nullopt, std::nullopt};
  if (given && (cached == impl_->lang_cache_.end() || cached->second != *given)) rec.lang = *given;

  // The line and its newline go out in one write, on a line of their own after a torn write.
  std::string out;
  append_record_json(out, rec);
  out.push_back('\n');
  auto appended =
      append_synced(path, out, {.create_mode = kDayFileMode, .start_on_new_line = true, .follow_links = false});
  impl_->wrote_locked(day, !existed);
  NIMBREL_TRY(std::move(appended));

  if (given) impl_->lang_cache_.insert_or_assign(day, *given);
  return rec.line();
}

Result<TranscriptLine> Store::update_line(const LocalTime& at, std::string_view text, std::uint64_t d) {
  std::lock_guard lock(impl_->write_mu_);
  Day day = at.date();
  auto file = NIMBREL_TRY(impl_->read_day_locked(day));
  size_t i = line_at(file.records, at);
  if (i == npos) return no_line(at);
  Record& r = file.records[i];
  r.text = utf8::sanitize(text);
  r.d = d;
  TranscriptLine line = r.line();
  NIMBREL_TRY(impl_->write_day_locked(day, file));
  return line;
}

Result<std::vector<TranscriptLine>> Store::load_day(Day day) {
  auto data = NIMBREL_TRY(impl_->read_day_snapshot(day));
  if (!data) return std::vector<TranscriptLine>{};
  auto records = parse_records(*data, true);
  data.reset();
  std::vector<TranscriptLine> lines;
  lines.reserve(records.size());
  for (auto& r : records)
    lines.push_back(TranscriptLine{r.t, r.d, std::move(r.text), std::move(r.lang)});
  return lines;
}

Result<std::vector<TranscriptLine>> Store::load_range(const LocalTime& from, const LocalTime& to) {
  std::vector<TranscriptLine> lines;
  if (to.date() < from.date()) return lines;
  // Day by day: each file is read as one version of it, then parsed.
  for (Day day : NIMBREL_TRY(impl_->days_between(from.date(), to.date()))) {
    auto content = NIMBREL_TRY(impl_->read_day_snapshot(day));
    if (!content) continue;
    // Lines stay in file order (a clock set back writes earlier starts after later ones), so
    // every line's start is read, but only the lines in the range are parsed whole.
    for (auto& r : parse_records_between(*content, from.utc, to.utc))
      lines.push_back(TranscriptLine{r.t, r.d, std::move(r.text), std::move(r.lang)});
  }
  return lines;
}

}  // namespace nimbrel::store
