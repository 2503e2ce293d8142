// A restart inside the build root: the new image still looks folders up in the computer's own
// root folder that the launcher handed over (core/paths.hpp), as the image before did.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <format>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "core/paths.hpp"
#include "shell/restart.hpp"
#include "tests/support/late_disk.hpp"
#include "tests/support/process.hpp"
#include "tests/support/restart_into.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::shell {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kLateDisk = "NIMBREL_TEST_LATE_DISK";
constexpr const char* kRestarted = "NIMBREL_TEST_HOST_ROOT_RESTARTED";

// What the image says of a folder made on the disk: "refused: REASON" or "made".
std::string try_the_disk(const fs::path& folder) {
  auto made = paths::create_folders(folder);
  return made ? "made" : "refused: " + made.error().message();
}

// Run by TheRestartedImageStillRefusesADiskTheNamespaceDoesNotSee, with the computer's root
// handed over as the launcher hands it: the image takes it over (a folder on the disk refused),
// then restarts as the program does inside the root; the new image tries the disk again.
TEST(RestartHostRoot, DISABLED_RestartWithTheComputersRoot) {
  const fs::path late = std::getenv(kLateDisk);
  if (std::getenv(kRestarted) != nullptr) {
    std::cout << "after the restart " << try_the_disk(late / "after") << "\n";
    return;
  }
  std::cout << "before the restart " << try_the_disk(late / "before") << std::endl;
  ::setenv(kRestarted, "1", 1);
  test::restart_into_test("RestartHostRoot.DISABLED_RestartWithTheComputersRoot", true);
}

// The computer's root stands here as a copy of this test's mounts taken before a disk is mounted
// (where the computer's mounts do not reach the namespace, it does not see a disk mounted after
// the start): a restart must not lose it, or a move after the restart puts the day files under
// the disk's mount point rather than on the disk.
TEST(RestartHostRoot, TheRestartedImageStillRefusesADiskTheNamespaceDoesNotSee) {
  TempDir tmp;
  const fs::path late = tmp.path() / "disk/late", out = tmp.path() / "out.txt";
  fs::create_directories(late);
  test::LateDisk mounted(late);
  if (!mounted.skipped().empty()) GTEST_SKIP() << mounted.skipped();

  // Handed over as the launcher does: open, not closed at an exec.
  const int root = ::open(mounted.view().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(root, 0);
  struct stat st{};
  ASSERT_EQ(::fstat(root, &st), 0);
  const pid_t child = test::spawn({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                                   "--gtest_filter=RestartHostRoot.DISABLED_RestartWithTheComputersRoot"},
                                  {{"NIMBREL_HOST_ROOT", std::format("{}:{}:{}", root, st.st_dev, st.st_ino)},
                                   {kLateDisk, late.string()},
                                   {kRestarted, ""}},
                                  out);
  ::close(root);
  ASSERT_GT(child, 0);
  const auto status = test::wait_exit(child, std::chrono::minutes(5));
  std::ifstream file(out);
  const std::string said{std::istreambuf_iterator<char>(file), {}};
  ASSERT_TRUE(status) << said;
  EXPECT_EQ(*status, 0) << said;
  const std::string reason = std::format("cannot be reached: inside the build root, {} is not the folder this computer has there", late.string());
  EXPECT_NE(said.find(std::format("before the restart refused: {} {}", (late / "before").string(), reason)), std::string::npos) << said;
  EXPECT_NE(said.find(std::format("after the restart refused: {} {}", (late / "after").string(), reason)), std::string::npos) << said;
  EXPECT_TRUE(fs::is_empty(late)) << "a folder was made under the disk";
}

}  // namespace
}  // namespace nimbrel::shell
