#pragma once
// Starting the program (or another tool) from a test: environment overrides, output into a
// file, waiting with a time limit, and a command line's output.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace nimbrel::test {

using Env = std::vector<std::pair<std::string, std::string>>;

// Starts argv[0] (a path) with the given environment changes (an empty value unsets the
// variable); standard output and error go to `output`.
inline pid_t spawn(const std::vector<std::string>& argv, const Env& env,
                   const std::filesystem::path& output) {
  pid_t pid = fork();
  if (pid != 0) return pid;
  for (const auto& [k, v] : env) {
    if (v.empty()) unsetenv(k.c_str());
    else setenv(k.c_str(), v.c_str(), 1);
  }
  int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    close(fd);
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

// The exit status of a child (128 + signal when killed), or nothing when it is still running
// after `limit`.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// What a shell command line writes to its standard output.
inline std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

// Whether a process has ended (gone, or a zombie its parent has not reaped), waiting up to 5 s.
inline bool process_gone(pid_t pid) {
  for (int i = 0; i < 250; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    auto close = all.rfind(')');
    if (all.empty() || (close != std::string::npos && all.size() > close + 2 && all[close + 2] == 'Z')) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The children of `parent` (those the system lists with it as their parent, ended ones not
// yet reaped included), with their state letter ('Z' for one not reaped).
inline std::vector<std::pair<pid_t, char>> children_of(pid_t parent) {
  std::vector<std::pair<pid_t, char>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Read through the stream, not its buffer: a process that ends as it is read makes the read
    // fail (ESRCH), which the stream takes as a failed read and its buffer would throw.
    std::ifstream stat(entry.path() / "stat");
    std::string all;
    if (!std::getline(stat, all)) continue;
    // "pid (name) S ppid …": the name may hold anything but ends at the last ')'.
    const auto close = all.rfind(')');
    if (close == std::string::npos || all.size() < close + 4) continue;
    std::istringstream rest(all.substr(close + 2));
    char state = 0;
    pid_t ppid = 0;
    if (rest >> state >> ppid && ppid == parent) out.emplace_back(std::stoi(name), state);
  }
  return out;
}

// The process id a test's child writes into `file`, waiting up to 20 s for it; 0 when none came.
inline pid_t wait_for_pid_file(const std::filesystem::path& file) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return 0;
}

}  // namespace nimbrel::test
