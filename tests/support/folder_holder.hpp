#pragma once
// Another program holding a folder's lock: util-linux `flock` on the folder, which runs a shell
// that keeps it (no fork in between) until the value ends. And whether a folder is locked, as
// `flock -n` finds it.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "tests/support/eventually.hpp"
#include "tests/support/process.hpp"

namespace nimbrel::test {

// Whether another open of `dir` holds its lock (`flock -n` could not take it).
inline bool folder_locked(const std::filesystem::path& dir) {
  const std::string quoted = "'" + dir.string() + "'";
  return command_output("flock -n " + quoted + " true && echo free || echo held") == "held\n";
}

class FolderHolder {
 public:
  // Holds `dir` once the constructor returns (it waits for the holder to say so).
  explicit FolderHolder(const std::filesystem::path& dir, const std::filesystem::path& scratch)
      : said_(scratch / ("held-" + std::to_string(++count()))) {
    pid_ = spawn({"flock", "-F", dir.string(), "sh", "-c", "echo held > \"$0\"; exec sleep 100000", said_.string()},
                 {}, scratch / "holder.txt");
    held_ = nimbrel::testing::eventually([&] { return std::filesystem::exists(said_); }) &&
            nimbrel::testing::eventually([&] { return folder_locked(dir); });
  }
  ~FolderHolder() { release(); }
  FolderHolder(const FolderHolder&) = delete;
  FolderHolder& operator=(const FolderHolder&) = delete;

  bool held() const { return held_; }
  // Ends the holder; its lock goes with it.
  void release() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    wait_exit(pid_, std::chrono::seconds(60));
    pid_ = 0;
  }

 private:
  static int& count() {
    static int n = 0;
    return n;
  }
  std::filesystem::path said_;
  pid_t pid_ = 0;
  bool held_ = false;
};

}  // namespace nimbrel::test
