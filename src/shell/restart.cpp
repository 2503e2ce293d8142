#include "shell/restart.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/error.hpp"
#include "core/log.hpp"
#include "updater/install.hpp"

namespace nimbrel::shell {

namespace {

// The file the program runs from, by the path it has: `ps`, `top` and `pgrep` show a process by
// the last part of the path it was executed by ("exe" for /proc/self/exe). /proc/self/exe itself
// when that path no longer holds the running file (it was replaced or removed since the start):
// only then is the same program run by it.
std::string running_program() {
  std::error_code ec;
  const std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", ec);
  struct stat running {}, named {};
  if (ec || ::stat("/proc/self/exe", &running) != 0 || ::stat(path.c_str(), &named) != 0 ||
      running.st_dev != named.st_dev || running.st_ino != named.st_ino)
    return "/proc/self/exe";
  return path.string();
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
  ::execv(target.path.c_str(), args.data());
  const std::string why = Error::last_os_error().message();
  log::get("nimbrel::shell")->error("restart failed: {}", why);
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace nimbrel::shell
