#pragma once
// Update archives written entry by entry with libarchive, hostile ones included: a tar (pax)
// in memory, gzip-compressed or not, or the same written to a file. Links libarchive.
#include <archive.h>
#include <archive_entry.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_env.hpp"

namespace nimbrel::testing {

struct ArchiveEntry {
  std::string path;
  mode_t type = AE_IFREG;
  std::string body = {};    // a file's contents
  std::string target = {};  // a symbolic link's target
  std::string hardlink = {};
};

// The archive's bytes: `entries` in order, gzip-compressed when `gzip`.
inline std::string archive_bytes(const std::vector<ArchiveEntry>& entries, bool gzip = true) {
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive* a = archive_write_new();
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_set_bytes_in_last_block(a, 1);
  EXPECT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, e.type == AE_IFDIR ? 0755 : 0644);
    if (!e.target.empty()) archive_entry_set_symlink(entry, e.target.c_str());
    if (!e.hardlink.empty()) archive_entry_set_hardlink(entry, e.hardlink.c_str());
    if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
    archive_entry_set_size(entry, e.type == AE_IFREG && e.hardlink.empty() ? static_cast<la_int64_t>(e.body.size()) : 0);
    EXPECT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << e.path;
    if (!e.body.empty()) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.data(), used);
}

// Writes a gzip-compressed archive of `entries` to `file`.
inline void write_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries) {
  write_file(file, archive_bytes(entries));
}

}  // namespace nimbrel::testing
