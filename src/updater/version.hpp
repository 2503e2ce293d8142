#pragma once
// Semantic versions ("1.4.0", "2.0.0-beta.2+build.7") and their order: numbers compared as
// numbers, a pre-release before its release, build metadata ignored.
//
// `version`: semantic versions and their order; the feed's version names a folder, so only a
// well-formed one is accepted. `feed`: "latest.json" with the platform key `linux-x86_64`.
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace nimbrel::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;  // the dot-separated pre-release identifiers
  std::string build;             // build metadata, kept for the text only

  // The canonical text ("1.4.0-rc.1+b7"): digits, letters, '.', '-' and '+' only, so it is
  // safe as a folder name.
  std::string text() const;
};

// Reads a version; a leading "v" is allowed. Fails with "invalid version: {text}".
Result<Version> parse_version(std::string_view text);

// Semantic-version precedence (build metadata ignored).
std::strong_ordering compare(const Version& a, const Version& b);

inline bool operator<(const Version& a, const Version& b) { return compare(a, b) < 0; }
inline bool operator>(const Version& a, const Version& b) { return compare(a, b) > 0; }
inline bool same_release(const Version& a, const Version& b) { return compare(a, b) == 0; }

}  // namespace nimbrel::updater
