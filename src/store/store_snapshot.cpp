// Reading day files without the write lock. Appends are single writes and rewrites atomic
// renames, so a file opened at any moment reads as one version of the day. Each file is opened
// in the folder-locked section in which its path is taken (a folder move, which holds the folder
// lock throughout, can then never take it away half-way), without waiting and as a regular file
// only (`core/file_open`), so nothing waits while it holds that lock; the files are opened one
// at a time, never all of a listing at once.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "core/file_open.hpp"
#include "core/file_read.hpp"
#include "store/store_impl.hpp"
#include "store/store.hpp"
#include "store/store_internal.hpp"

namespace nimbrel::store {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// From this many days on, a listing spreads its reads over the workers.
constexpr std::size_t kSpreadFrom = 16;

// The metadata of an open file; on failure the descriptor is closed.
Result<struct stat> stat_or_close(int fd) {
  struct stat st;
  if (::fstat(fd, &st) == 0) return st;
  Error e = Error::last_os_error();
  ::close(fd);
  return fail(std::move(e));
}

}  // namespace

Result<std::optional<Store::Impl::OpenDay>> Store::Impl::open_day(Day day) const {
  auto [path, opened] = [&] {
    std::lock_guard lock(folder_mu_);
    fs::path p = day_path(dir_, day);
    // Day files are never followed through links: a link reads as no file. The open does not
    // wait (a FIFO's would, for a writer, with every reader queued behind this lock) and takes
    // nothing but a regular file.
    return std::pair{p, open_regular_file(p, O_RDONLY | O_NOFOLLOW)};
  }();
  if (!opened) {
    const std::optional<int> code = opened.error().os_code();
    if (code == ENOENT) return std::optional<OpenDay>{};
    if (code == ELOOP) {
      warn_skipped_link(path);
      return std::optional<OpenDay>{};
    }
    return fail(std::move(opened.error()));
  }
  return std::optional<OpenDay>(std::move(*opened));
}

Result<std::optional<std::string>> Store::Impl::read_day_snapshot(Day day) const {
  auto file = NIMBREL_TRY(open_day(day));
  if (!file) return std::optional<std::string>{};
  return std::optional<std::string>(
      NIMBREL_TRY(read_open_file(file->fd.get(), static_cast<std::size_t>(std::max<off_t>(file->st.st_size, 0)))));
}

Result<SharedSpans> Store::Impl::day_spans(Day day) {
  static const SharedSpans none = std::make_shared<const std::vector<Span>>();
  const std::uint64_t writes = cache_->writes(day);
  auto file = NIMBREL_TRY(open_day(day));
  if (!file) return none;
  const FileStamp stamp = FileStamp::of(file->st);
  if (auto known = cache_->find(day, stamp)) return known;
  const std::string data =
      NIMBREL_TRY(read_open_file(file->fd.get(), static_cast<std::size_t>(std::max<off_t>(file->st.st_size, 0))));
  auto spans = std::make_shared<const std::vector<Span>>(spans_in_records(span_records_in(data)));
  cache_->put(day, writes, stamp, spans);
  return spans;
}

Result<std::vector<SharedSpans>> Store::Impl::spans_of_days(std::span<const Day> days) {
  std::vector<Result<SharedSpans>> per_day(days.size());
  // A few days (a page's worth) are read here: handing them to the workers costs more in
  // wake-ups than it saves, most of all on a busy machine.
  if (days.size() < kSpreadFrom) {
    for (std::size_t i = 0; i < days.size(); ++i) per_day[i] = day_spans(days[i]);
  } else {
    scan_pool().for_each(days.size(), [&](std::size_t i) { per_day[i] = day_spans(days[i]); });
  }
  std::vector<SharedSpans> out;
  out.reserve(days.size());
  for (auto& found : per_day) out.push_back(NIMBREL_TRY(std::move(found)));
  return out;
}

Result<SharedDays> Store::Impl::days_snapshot() {
  const std::uint64_t writes = cache_->listing_writes();
  int fd = -1, error = 0;
  {
    std::lock_guard lock(folder_mu_);
    fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    error = errno;
  }
  if (fd < 0) {
    if (error == ENOENT) return std::make_shared<const std::vector<Day>>();
    return fail(Error::io(error));
  }
  const FileStamp stamp = FileStamp::of(NIMBREL_TRY(stat_or_close(fd)));
  if (auto known = cache_->find_listing(stamp)) {
    ::close(fd);
    return known;
  }
  auto days = std::make_shared<const std::vector<Day>>(NIMBREL_TRY(list_days_of(fd, dir())));
  cache_->put_listing(writes, stamp, days);
  return days;
}

Result<std::vector<Day>> Store::Impl::days_between(Day first, Day last) {
  std::vector<Day> out;
  const sys_days from{first}, to{last};
  if (to < from) return out;
  if (to - from > std::chrono::days{1000}) {
    // A long range: visit only the days that have a file.
    for (Day d : *NIMBREL_TRY(days_snapshot()))
      if (sys_days{d} >= from && sys_days{d} <= to) out.push_back(d);
  } else {
    for (sys_days d = from; d <= to; d += std::chrono::days{1}) out.push_back(Day{d});
  }
  return out;
}

WorkerPool& Store::Impl::scan_pool() {
  std::call_once(pool_made_, [this] {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    pool_ = std::make_unique<WorkerPool>(settings_.scan_workers.value_or(std::min<std::size_t>(cores, 8) - 1));
  });
  return *pool_;
}

}  // namespace nimbrel::store
