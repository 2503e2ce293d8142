#pragma once
// Launch at login: an XDG autostart entry for the user. Registered at start with the launcher's
// path; only the page's enable and disable switch it on and off.
//
// Launch at login: `plugin:autostart|enable/disable/is_enabled` write (`replace_file`)/remove
// `$XDG_CONFIG_HOME/autostart/com.quendalor.nimbrel.desktop`, whose Exec is the launcher named by
// `NIMBREL_LAUNCHER`, else the program's first stage (`login_program`: "current/nimbrel" of the
// data folder when an installed update runs, whose own folder a later update removes); the back
// end never switches it.
#include <filesystem>

#include "core/error.hpp"

namespace nimbrel::shell {

class Autostart {
 public:
  Autostart(std::filesystem::path entry_file, std::filesystem::path executable)
      : entry_(std::move(entry_file)), exe_(std::move(executable)) {}

  // The entry "com.quendalor.nimbrel.desktop" in $XDG_CONFIG_HOME/autostart (or
  // ~/.config/autostart), starting without arguments the launcher named by NIMBREL_LAUNCHER
  // (an absolute path), else this program (`login_program`; `app_dir` holds the installed
  // updates).
  static Autostart for_current_user(const std::filesystem::path& app_dir);

  Result<void> enable() const;
  Result<void> disable() const;
  bool is_enabled() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path exe_;
};

// What a start at login runs when no launcher started the program `running` (its file): the
// installed update's first stage, "APP_DIR/current/nimbrel", when `running` is an installed
// update (a later update removes its folder, never the link); else the first stage beside a
// full program "nimbrel-app" when there is one (a start while the program runs hands over
// without loading the full program); else `running` itself.
std::filesystem::path login_program(const std::filesystem::path& running, const std::filesystem::path& app_dir);

// Quotes a path for the Exec key of a desktop entry.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace nimbrel::shell
