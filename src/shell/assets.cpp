/*
 * Turns a request path into the decompressed bytes and MIME type of an embedded file.
 * AssetTable::serve builds candidate keys in order, load fetches each through find and
 * decompresses it, and the first one that succeeds is the answer. A missing key and a broken
 * stream both come back as nothing, so either simply moves serve on to its next candidate.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <utility>

#include <brotli/decode.h>

#include "core/log.hpp"

namespace nimbrel::shell {

std::string mime_type(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  };
  // Only the last path segment is searched for a dot, so "/v1.2/readme" counts as having no
  // extension.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(name.substr(dot));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) { return std::tolower(c); });
  for (auto [e, type] : kTypes)
    if (ext == e) return std::string(type);
  return "application/octet-stream";
}

// The whole input is offered at once, so a truncated stream ends the loop asking for more input
// and is refused below.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  std::string out;
  size_t avail_in = data.size();
  const uint8_t* next_in = data.data();
  BrotliDecoderResult r;
  do {
    size_t before = out.size();
    // Each pass adds room for four times the input, at least 64 KiB: 10,000 bytes get 65,536,
    // 100,000 get 400,000. The write pointer is taken after this, since growing may move the
    // buffer.
    out.resize(before + std::max<size_t>(data.size() * 4, 64 * 1024));
    size_t avail_out = out.size() - before;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(out.data()) + before;
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Cuts off the room the decoder left unused, so out.size() is again the decoded length and the
    // next pass's write offset.
    out.resize(out.size() - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // Trailing bytes after the stream's end also make it invalid.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0) return std::nullopt;
  return out;
}

std::optional<std::span<const unsigned char>> AssetTable::find(std::string_view key) const {
  // The binary search relies on files_ being sorted by path. It yields the first entry not less
  // than the key, hence the equality test.
  auto it = std::ranges::lower_bound(files_, key, {}, &EmbeddedFile::path);
  if (it == files_.end() || it->path != key) return std::nullopt;
  return it->bytes;
}

std::optional<ServedAsset> AssetTable::load(const std::string& key) const {
  auto data = find(key);
  if (!data) return std::nullopt;
  auto bytes = brotli_decompress(*data);
  if (!bytes) {
    log::get("nimbrel::shell")->warn("asset {} is not a valid Brotli stream", key);
    return std::nullopt;
  }
  return ServedAsset{key, mime_type(key), std::move(*bytes)};
}

// "/settings" tries "/settings", "/settings.html", "/settings/index.html", then "/index.html". The
// MIME type follows the key that answered, not the request.
std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  std::string path(request_path);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";
  if (auto a = load("/" + path)) return a;
  if (auto a = load("/" + path + ".html")) return a;
  if (auto a = load("/" + path + "/index.html")) return a;
  log::get("nimbrel::shell")->debug("Asset `{}` not found; fallback to index.html", path);
  return load("/index.html");
}

}  // namespace nimbrel::shell
