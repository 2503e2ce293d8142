#pragma once
// The page files compiled into the program and how a request path is answered from them.
//
// Page files: `asset_gen` (src/core/tools) turns a folder into a sorted `EmbeddedDir` table, one
// Brotli stream per file (`nimbrel_embed` in cmake/nimbrel.cmake). The product page is `node
// ui/build.mjs` output (the build fails without it), served under the scheme
// `nimbrel-app://localhost/`, registered secure and CORS-enabled, decompressed per request, with
// the path → `.html` → `/index.html` → `index.html` fallback. `locales` (ui's en.json) and `icons`
// (resources/icons) are embedded raw into `nimbrel_resources`.
#include <optional>
#include <string>
#include <string_view>

#include "core/embedded.hpp"

namespace nimbrel::shell {

// The product page (the built page folder), compressed with Brotli.
EmbeddedDir product_page();

struct ServedAsset {
  std::string path;  // the table key that answered, "/index.html"
  std::string mime;
  std::string bytes;  // decompressed
};

// The MIME type for a file path, by extension ("application/octet-stream" when unknown).
std::string mime_type(std::string_view path);

// Decompresses one Brotli stream; nothing when it is not a complete, valid stream.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data);

// A table of Brotli-compressed files, looked up by exact path.
class AssetTable {
 public:
  explicit AssetTable(EmbeddedDir files) : files_(files) {}

  // The compressed bytes stored under an exact key ("/index.html").
  std::optional<std::span<const unsigned char>> find(std::string_view key) const;

  // Answers a request path: one leading "/" removed, an empty path standing for "index.html";
  // then the path itself, the path with ".html", the path with "/index.html" and finally
  // "index.html". A stream that fails to decompress counts as absent. Nothing when even
  // "index.html" cannot be served.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

 private:
  std::optional<ServedAsset> load(const std::string& key) const;
  EmbeddedDir files_;
};

}  // namespace nimbrel::shell
