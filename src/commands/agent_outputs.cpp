// The files agents produced: opened with their default application, shown in the file
// manager, or read for the page's viewer. Any path the page passes is accepted (not only a
// session's outputs), so each command looks at what the path is before acting.
#include <sys/stat.h>

#include <format>

#include "commands/agents.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"

namespace nimbrel::commands::agents {

namespace {

// The path's metadata with links followed; "file no longer exists: PATH" when it cannot be read.
Result<struct stat> existing(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(std::format("file no longer exists: {}", path));
  return st;
}

}  // namespace

Result<void> agent_open_output(AppHandle& app, const std::string& path) {
  auto st = NIMBREL_TRY(existing(path));
  if (S_ISDIR(st.st_mode)) return app.open_path(path);
  if (!S_ISREG(st.st_mode)) return fail(std::format("not a file or folder: {}", path));
  // An executable (a script an agent wrote, say) would be run by its default application:
  // it is shown in the file manager instead.
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return app.reveal_path(path);
  return app.open_path(path);
}

Result<void> agent_reveal_output(AppHandle& app, const std::string& path) {
  NIMBREL_TRY(existing(path));
  return app.reveal_path(path);
}

Result<std::string> agent_read_output(const std::string& path) {
  auto st = NIMBREL_TRY(existing(path));
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return fail(std::format("not a regular file: {}", path));
  if (static_cast<std::uint64_t>(st.st_size) > kPreviewLimit)
    return fail(std::format("file too large to preview: {}", path));
  // Read without waiting and checked again once open: the path may have changed meanwhile.
  auto text = NIMBREL_TRY(read_regular_file(path, kPreviewLimit + 1));
  if (text.size() > kPreviewLimit) return fail(std::format("file too large to preview: {}", path));
  if (!utf8::valid(text)) return fail("stream did not contain valid UTF-8");
  return text;
}

}  // namespace nimbrel::commands::agents
