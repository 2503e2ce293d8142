#pragma once
// Launch at login: an XDG autostart entry for the user. Registered at start with the launcher's
// path; only the page's enable and disable switch it on and off.
#include <filesystem>

#include "core/error.hpp"

namespace nimbrel::shell {

class Autostart {
 public:
  Autostart(std::filesystem::path entry_file, std::filesystem::path executable)
      : entry_(std::move(entry_file)), exe_(std::move(executable)) {}

  // The entry "com.quendalor.nimbrel.desktop" in $XDG_CONFIG_HOME/autostart (or
  // ~/.config/autostart), starting without arguments the launcher named by NIMBREL_LAUNCHER
  // (an absolute path), else this executable.
  static Autostart for_current_user();

  Result<void> enable() const;
  Result<void> disable() const;
  bool is_enabled() const;

 private:
  std::filesystem::path entry_;
  std::filesystem::path exe_;
};

// Quotes a path for the Exec key of a desktop entry.
std::string desktop_exec_quote(const std::string& arg);

}  // namespace nimbrel::shell
