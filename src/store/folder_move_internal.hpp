#pragma once
// What the folder move and the settling of a recorded move share: the marker file a transcripts
// folder carries, the refusal of a move onto the folder itself, the store's logger, and two path
// helpers.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "core/log.hpp"
#include "core/utf8.hpp"

namespace nimbrel::storage::move_internal {

inline const std::string kMarker = ".metadata_never_index";

// A move onto the folder the store already uses, by any name.
inline const std::string kAlreadyTheFolder = "that's already the transcripts folder";

inline std::shared_ptr<spdlog::logger> logger() { return log::get("nimbrel::store"); }

// Text of a path with byte sequences that are not UTF-8 replaced by U+FFFD.
inline std::string text(const std::filesystem::path& p) { return utf8::sanitize(p.native()); }

// Whether anything, a dangling link included, has this name.
inline bool entry_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace nimbrel::storage::move_internal
