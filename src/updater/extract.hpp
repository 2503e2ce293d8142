#pragma once
// Unpacking an update archive (a gzip-compressed tar, read with libarchive, whose headers stay
// in extract.cpp) into a folder, refusing every entry that could reach outside it: absolute
// paths, ".." anywhere, entries below a link, links whose target could leave the folder (one
// that climbs past the link's own folder, or holds ".." after a name), hard links to anything
// but a file unpacked before, and device files, pipes and sockets.
//
// `extract` (libarchive inside): a .tar.gz unpacked entry by entry with `O_EXCL|O_NOFOLLOW`;
// absolute paths, "..", entries below a link, links or hard links leaving the folder (a link's
// target may climb with leading ".." no higher than its own folder, and holds no ".." after a name,
// so chains of links cannot climb out in any order), device files and other special files are
// refused; files keep only the execute bit and are synced.
#include <cstdint>
#include <filesystem>

#include "core/error.hpp"

namespace nimbrel::updater {

struct ExtractLimits {
  std::uint64_t max_bytes = std::uint64_t{4} << 30;  // all files' contents together
  std::uint64_t max_entries = 100'000;
};

// Unpacks `archive` into the folder `into` (which exists and is empty). Files keep only their
// execute bit (mode 0755 or 0644) and are synced to disk. On failure `into` holds what was
// unpacked so far; the caller removes it. The refusal of an entry reads "unsafe entry in the
// update archive: {name} ({reason})".
Result<void> extract_tar_gz(const std::filesystem::path& archive, const std::filesystem::path& into,
                            const ExtractLimits& limits = {});

}  // namespace nimbrel::updater
