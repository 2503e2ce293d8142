/*
 * Keeps derived spans and the day list in slots, each with a write count and the stamp of its
 * source. A reader calls `writes`, then `find`, and on a miss `put` with the count it noted.
 */
#include "store/span_cache.hpp"

namespace nimbrel::store {

FileStamp FileStamp::of(const struct stat& st) {
  return FileStamp{st.st_dev,         st.st_ino,          st.st_size,         st.st_mtim.tv_sec,
                   st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

namespace {

template <class Slot>
void forget(Slot& slot) {
  // The count rises and the slot stays: a reader that noted 3 finds 4 in `put`, and its result is
  // dropped.
  ++slot.writes;
  slot.stamp.reset();
  slot.value = nullptr;
}

}  // namespace

std::uint64_t SpanCache::writes(Day day) {
  std::lock_guard lock(mutex_);
  // An unknown day gets a slot here, with count 0.
  return days_[day].writes;
}

SharedSpans SpanCache::find(Day day, const FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  auto it = days_.find(day);
  // An empty stamp equals no file's stamp, so a forgotten slot misses.
  if (it == days_.end() || it->second.stamp != stamp) return nullptr;
  return it->second.value;
}

void SpanCache::put(Day day, std::uint64_t writes, const FileStamp& stamp, SharedSpans spans) {
  std::lock_guard lock(mutex_);
  auto& slot = days_[day];
  if (slot.writes != writes) return;
  slot.stamp = stamp;
  slot.value = std::move(spans);
}

void SpanCache::wrote(Day day) {
  std::lock_guard lock(mutex_);
  forget(days_[day]);
}

std::uint64_t SpanCache::listing_writes() {
  std::lock_guard lock(mutex_);
  return listing_.writes;
}

SharedDays SpanCache::find_listing(const FileStamp& stamp) {
  std::lock_guard lock(mutex_);
  return listing_.stamp == stamp ? listing_.value : nullptr;
}

void SpanCache::put_listing(std::uint64_t writes, const FileStamp& stamp, SharedDays days) {
  std::lock_guard lock(mutex_);
  if (listing_.writes != writes) return;
  listing_.stamp = stamp;
  listing_.value = std::move(days);
}

void SpanCache::wrote_listing() {
  std::lock_guard lock(mutex_);
  forget(listing_);
}

void SpanCache::wrote_all() {
  std::lock_guard lock(mutex_);
  // Readers that called `writes` already have a slot, so this reaches their pending `put` too.
  for (auto& [day, slot] : days_) forget(slot);
  forget(listing_);
}

}  // namespace nimbrel::store
