// The filter that keeps ONNX Runtime's schema-registration notices off standard error, on
// hand-written lines and on the first session of a fresh process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "onnx/onnx_runtime.hpp"
#include "onnx/schema_notice_filter.hpp"
#include "silero/embedded_model.hpp"
#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

using namespace nimbrel;
using namespace nimbrel::onnx_runtime;
using nimbrel::testing::TempDir;

namespace {

// Holds no line break, so each use adds its own.
const std::string kNotice =
    "Schema error: Trying to register schema with name Abs (domain:  version: 1) from file "
    "./onnx/defs/math/old.cc line 2747, but it is already registered from file ./onnx/defs/math/old.cc line 2747";

// Points standard error at a file for the life of the object.
class CapturedStderr {
 public:
  // Works on descriptor 2 itself, so stdio, std::cerr and raw writes all land in the file. The
  // flush comes first so that text already buffered goes to the old target. O_CLOEXEC applies only
  // to the extra descriptor, since dup2 doesn't copy that flag to 2.
  explicit CapturedStderr(const std::filesystem::path& file) : file_(file) {
    std::fflush(stderr);
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  // Ends the capture before reading, so anything written to standard error afterwards goes to the
  // original target and not to the file.
  std::string text() {
    restore();
    return nimbrel::testing::read_file(file_);
  }

 private:
  void restore() {
    // -1 means already restored, so the destructor does nothing after text(), yet still puts
    // standard error back when a test leaves early.
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path file_;
  int saved_ = -1;
};

TEST(SchemaNoticeFilter, DropsTheNoticesAndPassesEveryOtherLine) {
  TempDir dir;
  // Must be in place before the filter starts and outlive it, so that what the filter lets through
  // reaches the file.
  CapturedStderr captured(dir.path() / "stderr.txt");
  std::string big_notices;
  // Each notice with its two line breaks is 195 bytes, so this is 390,000 bytes against the 65,536
  // a Linux pipe holds by default.
  for (int i = 0; i < 2000; ++i) big_notices += kNotice + "\n\n";  // more than a pipe holds
  {
    SchemaNoticeFilter filter;
    std::fprintf(stderr, "first line\n");
    // The blank line after a notice goes with it, so the expected text has nothing between "first
    // line" and the next std::cerr line.
    std::cerr << kNotice << std::endl << std::endl;
    std::cerr << "a line through std::cerr" << std::endl;
    (void)::write(2, big_notices.data(), big_notices.size());
    (void)::write(2, "\n", 1);  // a blank line of its own, not after a notice
    std::fprintf(stderr, "Schema error: something the runtime really means\n");
    // Skips the 14 characters of "Schema error: ", so the line starts at "Trying" and must pass.
    std::fprintf(stderr, "%s, said twice\n", kNotice.c_str() + 14);  // not at the start of the line
    // Joined at once, which fixes where this line falls in the expected text.
    std::thread([] { std::fprintf(stderr, "from another thread\n"); }).join();
    (void)::write(2, "writ", 4);
    (void)::write(2, "ten in pieces\nno line break at the end", 38);
  }
  // The filter is gone by now and has passed on the unfinished last line without adding a line
  // break, so this text follows on that same line.
  std::fprintf(stderr, "after the filter\n");
  EXPECT_EQ(captured.text(),
            "first line\n"
            "a line through std::cerr\n"
            "\n"
            "Schema error: something the runtime really means\n" +
                kNotice.substr(14) + ", said twice\n" +
                "from another thread\n"
                "written in pieces\n"
                "no line break at the end"
                "after the filter\n");
}

TEST(SchemaNoticeFilter, Recognises) {
  EXPECT_TRUE(is_schema_notice(kNotice));
  EXPECT_TRUE(is_schema_notice(
      "Schema error: Trying to register schema with name LinearClassifier (domain: ai.onnx.ml version: 1) from "
      "file ./onnx/defs/traditionalml/defs.cc line 426, but it is already registered from file "
      "./onnx/defs/traditionalml/defs.cc line 426"));
  EXPECT_FALSE(is_schema_notice(""));
  // The opening words alone aren't enough, and in the next check one leading space is enough to
  // refuse a whole notice.
  EXPECT_FALSE(is_schema_notice("Schema error: Trying to register schema with name Abs"));
  EXPECT_FALSE(is_schema_notice(" " + kNotice));
}

// Run only as the child of the test below: builds the first session of its process.
TEST(SchemaNoticeFilter, DISABLED_FirstSessionOfTheProcess) {
  std::fprintf(stderr, "before the session\n");
  auto session = Session::from_bytes(silero::embedded_model(), {.optimization_level = 3, .intra_op_threads = 1});
  ASSERT_TRUE(session) << session.error().describe();
  std::fprintf(stderr, "after the session\n");
}

TEST(SchemaNoticeFilter, TheFirstSessionOfAProcessPrintsNoNotice) {
  TempDir dir;
  auto out = dir.path() / "child.txt";
  // Runs this same binary again, because schemas are registered once per process and an earlier
  // test here may already have built a session. The child test is disabled so that ordinary runs
  // skip it, hence the extra flag.
  pid_t pid = nimbrel::test::spawn({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                                    "--gtest_filter=SchemaNoticeFilter.DISABLED_FirstSessionOfTheProcess"},
                                   {}, out);
  ASSERT_EQ(nimbrel::test::wait_exit(pid, std::chrono::seconds(120)), 0) << nimbrel::testing::read_file(out);
  auto text = nimbrel::testing::read_file(out);
  EXPECT_EQ(text.find("Schema error"), std::string::npos) << text.substr(0, 2000);
  auto before = text.find("before the session\n");
  auto after = text.find("after the session\n");
  // GoogleTest also exits with 0 when its filter matches no test, so finding both markers proves
  // that the child ran and that its standard error was captured.
  ASSERT_NE(before, std::string::npos) << text;
  ASSERT_NE(after, std::string::npos) << text;
  EXPECT_LT(before, after);
}

}  // namespace
