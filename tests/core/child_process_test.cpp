// Children started by the program get their three standard streams and the descriptors handed to
// them, nothing else: a descriptor of the program's that is not close-on-exec stays behind.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <format>
#include <string>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "core/unique_fd.hpp"

namespace {

using namespace nimbrel;
using namespace std::chrono_literals;

// A shell that prints which of the descriptors 0 to 3 and `stray` it holds, looked up in /proc
// without opening one.
std::vector<std::string> fd_report(int stray) {
  return {"/bin/sh", "-c",
          std::format("for fd in 0 1 2 3 {}; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done; true", stray)};
}

TEST(ChildDescriptors, AChildHoldsOnlyItsStreamsAndWhatItIsHanded) {
  UniqueFd stray(::fcntl(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)).get(), F_DUPFD, 100));
  ASSERT_TRUE(stray.valid());
  ASSERT_EQ(::fcntl(stray.get(), F_GETFD) & FD_CLOEXEC, 0);

  auto run = run_captured(fd_report(stray.get()), 60s);
  ASSERT_TRUE(run) << run.error().describe();
  EXPECT_EQ(run->out, "0 1 2 ");

  UniqueFd handed(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  const int inherit[] = {handed.get()};
  auto child = spawn_piped(fd_report(stray.get()), {}, inherit);
  ASSERT_TRUE(child) << child.error().describe();
  child->in.reset();
  std::string out;
  char chunk[256];
  for (ssize_t n; (n = ::read(child->out.get(), chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
  EXPECT_EQ(reap(child->pid).exit_code, 0);
  EXPECT_EQ(out, "0 1 2 3 ");
}

}  // namespace
