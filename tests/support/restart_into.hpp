#pragma once
// A restart of this test program into one of its own tests, made as the program makes a restart
// (shell/restart.hpp: nothing installed, no launcher, under the name "nimbrel"), for the tests of
// what a restart keeps: the test that restarts names the test the new image runs. Runs on the
// calling thread; no locks.
#include <string>

#include "shell/restart.hpp"
#include "tests/support/temp_env.hpp"

namespace nimbrel::test {

// Becomes this program running the test `name` (disabled ones included); `in_root` as a restart
// inside the build root makes it.
[[noreturn]] inline void restart_into_test(const std::string& name, bool in_root) {
  testing::TempDir dir;
  shell::exec_or_end(shell::restart_target({"nimbrel", "--gtest_also_run_disabled_tests", "--gtest_filter=" + name},
                                           dir.path() / "app", "0.3.3", "", in_root));
}

}  // namespace nimbrel::test
