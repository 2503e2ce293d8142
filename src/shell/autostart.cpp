/*
 * Writes, removes and looks for the desktop entry that starts the program at login.
 * for_current_user fixes the entry's path and the program to start once; enable, disable and
 * is_enabled then work on that path alone, and the file's presence is the only record of the
 * setting.
 */
#include "shell/autostart.hpp"

#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <system_error>

#include "core/app_id.hpp"
#include "core/file_write.hpp"
#include "core/paths.hpp"
#include "updater/install.hpp"

namespace nimbrel::shell {

namespace fs = std::filesystem;

// For a program at VERSIONS/1.2.0/PROGRAM, folder is VERSIONS/1.2.0 and its parent equals the
// versions folder, so the link is chosen. Both sides are canonicalised so that symbolic links in
// either path don't defeat the comparison.
fs::path login_program(const fs::path& running, const fs::path& app_dir) {
  std::error_code ec;
  const fs::path folder = running.parent_path();
  const fs::path versions = fs::weakly_canonical(app_dir / updater::kVersionsDir, ec);
  // The last !ec reads the outcome of the second canonicalisation, so it must stay after the
  // comparison. An empty app_dir would otherwise compare against a path relative to the working
  // directory.
  if (!ec && !app_dir.empty() && fs::weakly_canonical(folder.parent_path(), ec) == versions && !ec)
    return app_dir / updater::kCurrentLink / updater::kProgramName;
  const fs::path first_stage = folder / updater::kProgramName;
  if (running.filename() == updater::kFullProgramName && fs::is_regular_file(first_stage, ec) &&
      ::access(first_stage.c_str(), X_OK) == 0)
    return first_stage;
  return running;
}

Autostart Autostart::for_current_user(const fs::path& app_dir) {
  fs::path config;
  // A relative XDG_CONFIG_HOME is ignored in favour of HOME; the last resort keeps the entry's
  // path absolute even when neither is usable.
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') config = x;
  else if (const char* h = std::getenv("HOME"); h && *h) config = fs::path(h) / ".config";
  else config = "/nonexistent";
  // The launcher that started this process (scripts/launch names it) starts it at login too:
  // the program's own path may lie inside the build root, where nothing outside can start it.
  fs::path exe;
  if (const char* launcher = std::getenv("NIMBREL_LAUNCHER"); launcher && *launcher == '/') {
    exe = launcher;
  } else {
    exe = login_program(paths::running_program(), app_dir);
  }
  return Autostart(config / "autostart" / (std::string(kAppId) + ".desktop"), exe);
}

std::string desktop_exec_quote(const std::string& arg) {
  bool plain = !arg.empty() && arg.find_first_of(" \t\n\"'\\><~|&;$*?#()`%=") == std::string::npos;
  if (plain) return arg;
  // Inside quotes '"', '`', '$' and '\\' take a backslash, and the key's value escapes every
  // backslash once more; '%' is doubled for the field codes.
  std::string out = "\"";
  // One backslash becomes four, and a$b becomes a, two backslashes, $b. A path with only a space
  // gains just the surrounding quotes.
  for (char c : arg) {
    if (c == '\\') out += "\\\\\\\\";
    else if (c == '"' || c == '`' || c == '$') (out += "\\\\") += c;
    else if (c == '%') out += "%%";
    else out += c;
  }
  return out + "\"";
}

Result<void> Autostart::enable() const {
  std::error_code ec;
  fs::create_directories(entry_.parent_path(), ec);
  if (ec) return fail(Error::io(ec));
  std::ostringstream text;
  text << "[Desktop Entry]\n"
       << "Type=Application\n"
       << "Name=Nimbrel\n"
       << "Comment=Nimbrel — an ambient meeting transcriber\n"
       << "Exec=" << desktop_exec_quote(exe_.string()) << "\n"
       << "Icon=" << kAppId << "\n"
       << "Terminal=false\n"
       << "X-GNOME-Autostart-enabled=true\n";
  return replace_file(entry_, text.str());
}

// Removing an entry that is already gone sets no error, so disabling twice succeeds.
Result<void> Autostart::disable() const {
  std::error_code ec;
  fs::remove(entry_, ec);
  if (ec) return fail(Error::io(ec));
  return {};
}

bool Autostart::is_enabled() const {
  std::error_code ec;
  return fs::is_regular_file(entry_, ec);
}

}  // namespace nimbrel::shell
