/*
 * Checks the asset table that maps request paths to embedded, Brotli-compressed files. The helpers
 * pack small in-memory pages and hand the table entries that view those bytes, so the strings
 * behind them must stay alive and in place while the table is used. The tests then cover path
 * resolution with its fall back to the index page, unreadable streams, a page without an index,
 * MIME types, the decompressor on its own, and the page built into the product.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "shell/assets.hpp"

using nimbrel::EmbeddedFile;
using nimbrel::shell::AssetTable;

namespace {

std::string brotli(const std::string& data) {
  // The encoder reads size as the room available and overwrites it with the length produced, which
  // is why out is trimmed to it afterwards.
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value.
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// The span doesn't own its bytes: pass a named string that outlives it, not a temporary.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A page folder as the generator lays it out: sorted keys, compressed contents.
struct Page {
  std::vector<std::string> data;
  std::vector<EmbeddedFile> files;
  explicit Page(std::vector<std::pair<std::string, std::string>> entries, bool compress = true) {
    // Sorting comes before packing, so that data[i] and entries[i] belong to the same file.
    std::ranges::sort(entries);
    data.reserve(entries.size());
    for (auto& [path, content] : entries) data.push_back(compress ? brotli(content) : content);
    // Views are taken only once data is complete; a reallocation would move short strings, whose
    // characters lie inside the string object.
    for (size_t i = 0; i < entries.size(); ++i) files.push_back({entries[i].first, bytes(data[i])});
    // Moving the vector hands over its elements in place, so references to the keys' characters
    // stay valid.
    keys = std::move(entries);
  }
  std::vector<std::pair<std::string, std::string>> keys;
  AssetTable table() const { return AssetTable(files); }
};

const Page& product_like() {
  static const Page page({{"/index.html", "<!doctype html><nb-app></nb-app>"},
                          {"/settings.html", "settings page"},
                          {"/docs/index.html", "docs index"},
                          {"/assets/index-1a2b3c4d.js", "export const x = 1;"},
                          {"/assets/hanken-grotesk-latin-5e6f7a8b.woff2", std::string("wOF2\0\1", 6)}});
  return page;
}

}  // namespace

TEST(AssetTable, RequestPathsAndFallbacks) {
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  } cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/settings", "/settings.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/assets/index-1a2b3c4d.js", "/assets/index-1a2b3c4d.js", "text/javascript"},
      {"/assets/hanken-grotesk-latin-5e6f7a8b.woff2", "/assets/hanken-grotesk-latin-5e6f7a8b.woff2",
       "font/woff2"},
      {"/assets/missing.js", "/index.html", "text/html"},  // a wrong link shows the page again
      {"/INDEX.HTML", "/index.html", "text/html"},         // lookups are case-sensitive
      {"//index.html", "/index.html", "text/html"},        // only one leading "/" is removed
  };
  auto table = product_like().table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto asset = table.serve(c.request);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->path, c.served);
    EXPECT_EQ(asset->mime, c.mime);
  }
  // The loop has already asserted that this request is served, so the result is dereferenced
  // unchecked.
  auto font = table.serve("/assets/hanken-grotesk-latin-5e6f7a8b.woff2");
  EXPECT_EQ(font->bytes, std::string("wOF2\0\1", 6));  // binary content survives the round trip
}

TEST(AssetTable, BrokenStreamCountsAsAbsent) {
  // "/settings.html" holds bytes that are not a Brotli stream: "/settings" falls through to
  // "/settings/index.html" and then to index.html.
  std::string good = brotli("<p>page</p>");
  std::string bad = "definitely not brotli";
  // Listed by hand in sorted key order, as Page would arrange them.
  std::vector<EmbeddedFile> files = {{"/index.html", bytes(good)}, {"/settings.html", bytes(bad)}};
  AssetTable table(files);
  auto asset = table.serve("/settings");
  ASSERT_TRUE(asset);
  EXPECT_EQ(asset->path, "/index.html");
  EXPECT_EQ(asset->bytes, "<p>page</p>");
}

TEST(AssetTable, NoIndexMeansNotFound) {
  Page page({{"/assets/a.js", "a"}});
  auto table = page.table();
  EXPECT_TRUE(table.serve("/assets/a.js"));
  EXPECT_FALSE(table.serve("/"));
  EXPECT_FALSE(table.serve("/assets/b.js"));
}

TEST(AssetTable, MimeTypes) {
  struct Case {
    const char* path;
    const char* mime;
  } cases[] = {
      {"/index.html", "text/html"},        {"/assets/app-1.js", "text/javascript"},
      {"/assets/app-1.css", "text/css"},   {"/assets/font-1.woff2", "font/woff2"},
      {"/assets/128x128-1.png", "image/png"}, {"/logo.SVG", "image/svg+xml"},
      {"/data.json", "application/json"},  {"/README", "application/octet-stream"},
      {"/archive.xyz", "application/octet-stream"}, {"/dir.d/file", "application/octet-stream"},
  };
  // "/logo.SVG" shows that the extension's case is ignored, and "/dir.d/file" that a dot in a
  // folder name doesn't start an extension.
  for (const auto& c : cases) EXPECT_EQ(nimbrel::shell::mime_type(c.path), c.mime) << c.path;
}

TEST(AssetTable, DecompressLargeAndTruncatedStreams) {
  std::string big;
  // Gives "0,7919,5831,..." and nearly a megabyte of text. The largest product, 199999 * 7919 =
  // 1583792081, still fits a 32-bit int.
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 10007) + ",";
  std::string packed = brotli(big);
  auto round = nimbrel::shell::brotli_decompress(bytes(packed));
  ASSERT_TRUE(round);
  EXPECT_EQ(*round, big);
  // Half the stream ends before its final block, so partial output must not be returned as
  // success.
  std::string truncated = packed.substr(0, packed.size() / 2);
  EXPECT_FALSE(nimbrel::shell::brotli_decompress(bytes(truncated)));
  // The stream itself is complete here; the one byte left over after it must still cause a
  // rejection.
  std::string trailing = packed + "x";
  EXPECT_FALSE(nimbrel::shell::brotli_decompress(bytes(trailing)));
}

TEST(AssetTable, ProductPageHasAnIndex) {
  AssetTable table(nimbrel::shell::product_page());
  auto index = table.serve("/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->path, "/index.html");
  // Finding markup in the bytes shows that the embedded index was decompressed.
  EXPECT_NE(index->bytes.find("<html"), std::string::npos);
}
