#pragma once
// The store's state and the building blocks of its operations, behind `Store`'s face
// (store/store.hpp); only the store's own files include this.
//
// Locks: `write_mu_` is held by every operation that writes (appends, rewrites, purges, the
// folder move) from its first to its last file access, so no two writes overlap. Readers
// (loading, listing, searching, reading spans, the minimap) never take it: appends are single
// writes and rewrites atomic renames, so a file opened at any moment reads as one consistent
// version. `folder_mu_` guards the folder path: writers hold it while they copy the path,
// readers while they copy it and open the one file (or the folder) they read next (an open that
// never waits: `core/file_open`), so that a folder move, which holds it throughout, stays
// invisible to them. Writers read the path under
// the write lock alone (a move holds both), so readers never hold a writer up. Order: write
// lock, then folder lock; the span cache's own lock is a leaf.
//
// Threads: listings and searches spread their day files over a fixed pool of workers
// (`WorkerPool`), made the first time one reads 16 days or more at once and ended with the store.
//
// The write lock also guards the language cache. Both locks are the store's own: no caller takes
// them, and work that needs several file accesses under one lock is a `Store` method
// (`purge_range`, `relocate`). Operations in other files (search, purge, minimap, the folder move)
// are members too, built on the building blocks of `Store::Impl` that expect the write lock held,
// and on the free functions `store::read_records`, `store::write_records_atomic`,
// `store::spans_in_records`.
//
// Readers (`load_day`, `load_range`, `list_days`, `list_spans`, `get_span_detail`, `search_spans`,
// `minimap_buckets`; `store_snapshot.cpp`) never wait for appends or rewrites: an append is one
// `write` and a rewrite an atomic rename, so a file opened at any moment reads as one version of
// the day (a torn last line of an append in progress is skipped like any unreadable line). Each
// file is opened in the folder-locked section in which its path is taken, so a folder move (which
// holds both locks throughout) stays invisible, and the files of a listing are opened one at a time
// (3,000 days would pass the descriptor limit).
//
// Spans live only as markers (`span_start` object, `span_end` id) on lines; `store_spans.cpp`
// derives them per day and implements listing, detail and editing (one read-check-rewrite of one
// day file under the write lock). Ids stay unique per day: creating or opening a span whose id (its
// start's local time, which a repeated hour or a moved start can repeat) a marker of the day
// already carries is refused. `list_spans` takes each day's spans from the cache or reads the file,
// parsing only the lines that can carry a marker and the last readable line (`span_records_in`),
// spread over the store's workers, and merges them in day order.
//
// `get_span_detail` reads the day its id names first (the first match in the listing's own order:
// newest start first, stable) and lists every day only when the span is not there (an id written
// into another day by hand); then `load_range` reads the lines day by day. Lines stay in file order
// (a clock set back appends earlier starts), so `load_range` reads every line's start but parses
// only the lines in the range whole (`parse_records_between`: a line written as the store writes
// it, `{"t":"…"` first and plain, is judged on that text alone; any other line goes through the
// full reader).
//
// Purges run under the store's write lock from the first to the last file access; search and the
// minimap are readers (no write lock). `Store::relocate` holds the write lock and the folder lock
// for the whole move (after the caller's configuration lock).
//
// `search_spans` takes the list of days (cached while the folder is unchanged) and passes over the
// days after the cursor's without reading them; it reads the rest newest first in batches of 1, 2,
// 4, ... days (spread over the workers from 16 days on; fewer are read on the caller, as handing
// them over costs more than it saves), so a page reads at most twice the days it shows and a search
// that matches little reads in parallel.
//
// `search_spans` walks the days newest first and stops once the page is full and one more match is
// seen (the cursor "day:index" names that match). Per day it reads only the lines whose bytes could
// hold a marker ("span_" or a "\u" escape) plus the last readable line, which yields the same spans
// as a full read at close to the speed of a byte scan. Lower-casing (`to_lower`) maps ASCII itself
// and loads ICU's common library (`dlopen`, by its versioned names) on the first text that is not
// ASCII; should it fail to load, it logs once and lower-cases ASCII only.
//
// `purge_range` strips every marker from the kept lines and puts each span's markers back on its
// first/last surviving line; a day where two spans would need one line for the same kind of marker
// is refused unchanged. A purged language change is written onto the next kept line.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/file_lock.hpp"
#include "core/file_open.hpp"
#include "core/worker_pool.hpp"
#include "store/day_file.hpp"
#include "store/span_cache.hpp"
#include "store/store.hpp"

namespace nimbrel::store {

struct Store::Impl {
  Impl(std::filesystem::path dir, StoreSettings settings);

  // A copy of the transcripts folder path.
  std::filesystem::path dir() const;

  // ---- Building blocks for the operations (store.cpp, store_spans.cpp) ----
  // The following expect the caller to hold the write lock, which every operation holds from
  // its first to its last file access.
  // The folder, read without the folder lock: only a move changes it, and a move holds the
  // write lock too. Readers hold the folder lock for every file they open, so a writer that
  // queued behind them for its path would wait on every reader in turn.
  std::filesystem::path dir_locked() const;
  std::filesystem::path day_path_locked(Day day) const;
  Result<DayFile> read_day_locked(Day day);
  Result<void> write_day_locked(Day day, const DayFile& file);
  // Drops the day's remembered language (after lines of the day were removed).
  void forget_lang_locked(Day day) { lang_cache_.erase(day); }

  Result<Span> write_and_derive(Day day, const DayFile& file, std::string_view id);
  // The day file of an existing span, read for an edit with the write lock held (store_spans.cpp).
  struct SpanEdit;
  // Checks the id names a day and that `moved` (the day of a new end or start, if any) is that
  // day, failing with `outside` otherwise; then takes the write lock and reads the day, which
  // must hold the span's start.
  Result<SpanEdit> begin_edit(std::string_view id, std::optional<Day> moved = std::nullopt,
                              const char* outside = "");

  // After each write to a day file (append, rewrite, removal): what the span cache knew of the
  // day is dropped, and of the folder's list of days when a file may have come or gone.
  void wrote_locked(Day day, bool listing_too);

  // ---- Reading without the write lock (store_snapshot.cpp) ----
  // A day file opened in the same folder-locked section in which its path was taken, without
  // waiting and as a regular file only.
  using OpenDay = OpenedFile;
  // None when the day has no file (or a link in its place); "not a regular file" for a FIFO or
  // a device in its place.
  Result<std::optional<OpenDay>> open_day(Day day) const;
  // The bytes of a day file as one version of it; none when the day has no file.
  Result<std::optional<std::string>> read_day_snapshot(Day day) const;
  // The spans of one day file in file order, from the span cache while the file is unchanged.
  Result<SharedSpans> day_spans(Day day);
  // The spans of each of `days`, read by the workers, in the order of `days`; the first day
  // (in that order) that cannot be read fails the call.
  Result<std::vector<SharedSpans>> spans_of_days(std::span<const Day> days);
  // The days that have a day file, ascending, from the span cache while the folder is unchanged
  // (the folder lock held only to open the folder): `Store::list_days_locked`'s body, which
  // `days_between` here calls directly.
  Result<SharedDays> days_snapshot();
  // The days from `first` to `last` whose file a range operation has to look at, ascending:
  // every calendar day of a short range, only the days with a file over more than 1000 days.
  Result<std::vector<Day>> days_between(Day first, Day last);
  WorkerPool& scan_pool();

  StoreSettings settings_;
  std::unique_ptr<SpanCache> cache_;
  std::once_flag pool_made_;
  std::unique_ptr<WorkerPool> pool_;

  // Guards the folder path.
  mutable std::mutex folder_mu_;
  std::filesystem::path dir_;
  // The operating system's lock on `dir_`, when start-up handed one over; under both locks.
  std::optional<FileLock> os_lock_;
  // A share of the data folder's lock, when start-up handed one over; under both locks.
  std::optional<FileLock> data_folder_lock_;
  // Held across every file operation; guards the language cache.
  std::mutex write_mu_;
  // The last language written to each day's file, filled on the first append to a day.
  std::map<Day, std::string> lang_cache_;
};

}  // namespace nimbrel::store
