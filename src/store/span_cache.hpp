#pragma once
// What the store remembers of the day files between reads: each day's spans as last derived, and
// the folder's list of days. An entry is used only while the file (or folder) is the one it was
// made from, which every use checks against the file's device, inode, size, and modification
// and change times to the nanosecond; and every write of the store itself drops the entry of
// the day it wrote, so that a read that raced with the write never stores what it saw.
//
// Locks: one leaf mutex of its own, held only to look up or change entries (never across a
// file access).
//
// `SpanCache` (`span_cache.*`) remembers each day's spans and the folder's list of days. An entry
// is used only while the file's (or folder's) device, inode, size, and modification and change
// times to the nanosecond are those it was made from (`FileStamp`), and every write of the store
// drops the day's entry (`wrote_locked`; the list of days too when a file came or went, everything
// after a folder move); a read that raced with a write never stores what it saw (per-day write
// counts).
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "store/store.hpp"

namespace nimbrel::store {

using SharedSpans = std::shared_ptr<const std::vector<Span>>;
using SharedDays = std::shared_ptr<const std::vector<Day>>;

// What identifies one version of a file: device, inode, size, modification and change times.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  std::int64_t mtime_s = 0, mtime_ns = 0, ctime_s = 0, ctime_ns = 0;

  static FileStamp of(const struct stat& st);
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

class SpanCache {
 public:
  // A reader notes the day's write count before it opens the file, and hands it to `put`.
  std::uint64_t writes(Day day);
  // The day's spans when they were derived from the file of this stamp.
  SharedSpans find(Day day, const FileStamp& stamp);
  // Keeps spans derived from the file of this stamp, unless the store wrote the day since the
  // reader noted `writes`.
  void put(Day day, std::uint64_t writes, const FileStamp& stamp, SharedSpans spans);
  // After each write of the store to a day file (append, rewrite, removal).
  void wrote(Day day);

  // The same for the folder's list of days (a day file added or removed).
  std::uint64_t listing_writes();
  SharedDays find_listing(const FileStamp& stamp);
  void put_listing(std::uint64_t writes, const FileStamp& stamp, SharedDays days);
  void wrote_listing();

  // After the folder moved: nothing remembered is used again.
  void wrote_all();

 private:
  template <class T>
  struct Slot {
    std::uint64_t writes = 0;
    std::optional<FileStamp> stamp;
    T value;
  };
  std::mutex mutex_;
  std::map<Day, Slot<SharedSpans>> days_;
  Slot<SharedDays> listing_;
};

}  // namespace nimbrel::store
