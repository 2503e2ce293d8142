// Start-up failures of the real program: fixed message, the error, exit status 101.
#include <gtest/gtest.h>

#include <fstream>

#include "support/process.hpp"

using namespace std::chrono_literals;

namespace {

// The exit status, or -1 when the program had to be killed, and what it wrote.
struct Outcome {
  int status;
  std::string output;
};

Outcome start(const std::filesystem::path& home) {
  auto out = home / "output.txt";
  pid_t pid = nimbrel::test::spawn({NIMBREL_BUILD_DIR "/nimbrel"},
                                   {{"HOME", home.string()}, {"XDG_DATA_HOME", ""}, {"DISPLAY", ""},
                                    {"WAYLAND_DISPLAY", ""}, {"NIMBREL_LOG", ""}},
                                   out);
  auto status = nimbrel::test::wait_exit(pid, 30s);
  if (!status) {
    // A program still running after 30 s is killed, then waited for again so that it is reaped
    // before its output is read.
    kill(pid, SIGKILL);
    nimbrel::test::wait_exit(pid, 5s);
  }
  return {status.value_or(-1), nimbrel::test::read_text(out)};
}

}  // namespace

TEST(StartupFailures, DataFolderCannotBeCreated) {
  nimbrel::test::TempDir home;
  std::filesystem::create_directories(home.path / ".local");
  // With a regular file at this place no folder can be made below it: the system answers ENOTDIR,
  // which is error 20 on Linux.
  std::ofstream(home.path / ".local" / "share") << "a file where a folder should be";
  auto r = start(home.path);
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.output, "create app data directory: Not a directory (os error 20)\n");
}
