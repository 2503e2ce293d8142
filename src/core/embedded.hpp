#pragma once
// Files compiled into the program: a folder's files by path ("/index.html"), generated at build
// time by the asset generator (src/core/tools/asset_gen.cpp). Page files are stored as Brotli
// streams; small resources (the text dictionaries, icons) as they are.
#include <cstddef>
#include <span>
#include <string_view>

namespace nimbrel {

struct EmbeddedFile {
  std::string_view path;  // "/" followed by the file's path in its folder
  std::span<const unsigned char> bytes;
};

// The files of one folder, sorted by path.
using EmbeddedDir = std::span<const EmbeddedFile>;

namespace embedded {
// The text dictionaries ("/en.json"), stored as they are.
EmbeddedDir locales();
// The application icons ("/32x32.png", "/128x128.png"), stored as they are.
EmbeddedDir icons();
}  // namespace embedded

}  // namespace nimbrel
