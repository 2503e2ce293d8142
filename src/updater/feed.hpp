#pragma once
// The update feed, "latest.json": {"version", "notes"?, "pub_date"?, "platforms": {KEY: {"url",
// "signature"}}}, and the one release it offers this platform.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "updater/version.hpp"

namespace nimbrel::updater {

// The feed's key of this program's platform.
inline constexpr std::string_view kPlatform = "linux-x86_64";

struct Release {
  Version version;
  std::string notes;                // "" when the feed gives none
  std::optional<std::string> date;  // "pub_date", as the feed wrote it
  std::string url;                  // the archive
  std::string signature;            // the archive's minisign signature, as the feed gave it
};

// Reads the feed's release for `platform`. A feed without it fails with "the platform
// `{platform}` was not found in the response `platforms` object".
Result<Release> read_feed(std::string_view body, std::string_view platform = kPlatform);

}  // namespace nimbrel::updater
