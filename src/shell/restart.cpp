#include "shell/restart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "updater/install.hpp"

namespace nimbrel::shell {

namespace {

// The file the program runs from, by the path it has: `ps`, `top` and `pgrep` show a process by
// the last part of the path it was executed by ("exe" for /proc/self/exe). When an update has put
// a new file at that path since the start (an installer renames it over the old one, which the
// kernel then names "PATH (deleted)"), the new file: running it is what the restart is for.
// /proc/self/exe (the same program again) only when no file runs from that path any more.
std::string running_program() {
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return "/proc/self/exe";
  struct stat running {}, named {};
  if (::stat("/proc/self/exe", &running) == 0 && ::stat(path.c_str(), &named) == 0 &&
      running.st_dev == named.st_dev && running.st_ino == named.st_ino)
    return path;
  if (!path.ends_with(kDeleted)) return "/proc/self/exe";
  path.resize(path.size() - kDeleted.size());
  if (::stat(path.c_str(), &named) != 0 || !S_ISREG(named.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return "/proc/self/exe";
  return path;
}

}  // namespace

RestartTarget restart_target(const std::vector<std::string>& args, const std::filesystem::path& app_dir,
                             std::string_view running_version, std::string_view launcher, bool in_root) {
  std::vector<std::string> rest;
  if (args.size() > 1) rest.assign(args.begin() + 1, args.end());
  auto with = [&](std::string path) {
    RestartTarget t{path, {path}};
    t.argv.insert(t.argv.end(), rest.begin(), rest.end());
    return t;
  };
  if (!in_root && launcher.starts_with('/') && ::access(std::string(launcher).c_str(), X_OK) == 0)
    return with(std::string(launcher));
  auto installed = updater::installed_version(app_dir);
  auto running = updater::parse_version(running_version);
  if (installed && running && *installed > *running) return with(updater::installed_program(app_dir).string());
  RestartTarget self{running_program(), args};
  if (self.argv.empty()) self.argv.push_back("nimbrel");
  return self;
}

RestartTarget restart_target(const std::vector<std::string>& args, const std::filesystem::path& app_dir,
                             std::string_view running_version) {
  const char* launcher = std::getenv("NIMBREL_LAUNCHER");
  const char* in_root = std::getenv("NIMBREL_IN_ROOT");
  return restart_target(args, app_dir, running_version, launcher ? launcher : "", in_root && *in_root);
}

void exec_or_end(const RestartTarget& target) {
  std::vector<std::string> argv = target.argv;
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  paths::hand_on_host_root();
  ::execv(target.path.c_str(), args.data());
  const std::string why = Error::last_os_error().message();
  log::get("nimbrel::shell")->error("restart failed: {}", why);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace nimbrel::shell
