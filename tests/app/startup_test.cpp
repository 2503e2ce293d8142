// Start-up failures of the real program: fixed message, the error, exit status 101.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "tests/support/process.hpp"
#include "tests/support/temp_env.hpp"

using namespace std::chrono_literals;

namespace {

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
  auto status = nimbrel::test::wait_exit(pid, 120s);
  if (!status) {
    kill(pid, SIGKILL);
    nimbrel::test::wait_exit(pid, 5s);
  }
  return {status.value_or(-1), nimbrel::testing::read_file(out)};
}

}  // namespace

TEST(StartupFailures, FixedMessageAndError) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    std::function<void(const fs::path& home)> prepare;
    const char* output;
  } cases[] = {
      {"data folder blocked by a file",
       [](const fs::path& home) {
         fs::create_directories(home / ".local");
         std::ofstream(home / ".local" / "share") << "a file where a folder should be";
       },
       "create app data directory: Not a directory (os error 20)\n"},
      {"settings file is a folder",
       [](const fs::path& home) {
         fs::create_directories(home / ".local/share/com.quendalor.nimbrel/config.json");
       },
       "load config: Is a directory (os error 21)\n"},
      // Ended at once: neither waits for a writer nor reads without end.
      {"settings file is a FIFO",
       [](const fs::path& home) {
         fs::create_directories(home / ".local/share/com.quendalor.nimbrel");
         ASSERT_EQ(::mkfifo((home / ".local/share/com.quendalor.nimbrel/config.json").c_str(), 0600), 0);
       },
       "load config: not a regular file\n"},
      {"settings file is a link to /dev/zero",
       [](const fs::path& home) {
         fs::create_directories(home / ".local/share/com.quendalor.nimbrel");
         fs::create_symlink("/dev/zero", home / ".local/share/com.quendalor.nimbrel/config.json");
       },
       "load config: not a regular file\n"},
      {"default transcripts folder blocked by a file",
       [](const fs::path& home) { std::ofstream(home / "meetings") << "not a folder"; },
       "create transcripts directory: Not a directory (os error 20)\n"},
      {"no display", [](const fs::path&) {},
       "error while building the application: cannot open display: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::testing::TempDir home;
    c.prepare(home.path());
    auto r = start(home.path());
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.output, c.output);
  }
}
