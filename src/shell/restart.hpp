#pragma once
// What a restart runs. The launcher that started the program decides which build runs (the
// installed update when there is one), so a restart goes through it when it can run here; inside
// the build root (where the launcher's own scripts are not at hand) the restart makes the same
// choice itself: the installed update when it is newer than this program, else this program (by
// the path of its file, so that it keeps its name; argv[0] unchanged).
//
// `plugin:process|restart` runs the exit hook (the agents and the feed readers end), closes the
// D-Bus connection (dropping the application's name) and `execv`s the target with the original
// arguments; the pid stays the same. Inside the build root the computer's root folder that the
// launcher handed over goes on to the new image (core/paths.hpp `hand_on_host_root`). When `execv`
// fails, the program cannot go on as it was (its agents, its readers and its bus name are gone): it
// ends as Quit does, after logging "restart failed: …" as an error, with the exit status 1
// (exec_or_end).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel::shell {

struct RestartTarget {
  std::string path;               // the file to execute
  std::vector<std::string> argv;  // its arguments, argv[0] first
};

// `args` are the program's own arguments (args[0] its name); `launcher` the launcher's path
// (NIMBREL_LAUNCHER, empty when none) and `in_root` whether the program runs inside the build
// root (NIMBREL_IN_ROOT).
RestartTarget restart_target(const std::vector<std::string>& args, const std::filesystem::path& app_dir,
                             std::string_view running_version, std::string_view launcher, bool in_root);

// The same, with the launcher and the root read from the environment.
RestartTarget restart_target(const std::vector<std::string>& args, const std::filesystem::path& app_dir,
                             std::string_view running_version);

// Becomes the target (execv); when that fails, logs the failure and ends the program as Quit
// does (the logs flushed, exit status 1).
[[noreturn]] void exec_or_end(const RestartTarget& target);

}  // namespace nimbrel::shell
