// Start-up failures of the real program: fixed message, the error, exit status 101.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "tests/support/folder_holder.hpp"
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
       "create app data directory: HOME/.local/share/com.quendalor.nimbrel: Not a directory (os error 20)\n"},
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
       "create transcripts directory: HOME/meetings: Not a directory (os error 20)\n"},
      {"a folder where the data folder's lock file should be",
       [](const fs::path& home) {
         fs::create_directories(home / ".local/share/com.quendalor.nimbrel/instance.lock");
       },
       "lock the data folder: HOME/.local/share/com.quendalor.nimbrel/instance.lock: Is a directory (os error 21)\n"},
      {"no display", [](const fs::path&) {},
       "error while building the application: cannot open display: \n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::testing::TempDir home;
    c.prepare(home.path());
    auto r = start(home.path());
    EXPECT_EQ(r.status, 101);
    std::string expected = c.output;
    for (auto at = expected.find("HOME"); at != std::string::npos; at = expected.find("HOME"))
      expected.replace(at, 4, home.path().string());
    EXPECT_EQ(r.output, expected);
  }
}

// Another program holds a folder this start would use, locked as a folder (as a program that
// cannot write its data folder locks it; as any program locks its transcripts folder, which
// another data folder's settings may name too): the start names the folder and ends at once,
// status 0, having touched nothing there (a leftover recording stays).
TEST(StartupLocks, AStartFindingItsFolderHeldEndsWithItsLine) {
  namespace fs = std::filesystem;
  struct Case {
    const char* name;
    const char* held;  // under the home folder
    const char* line;
  } cases[] = {
      {"data folder", ".local/share/com.quendalor.nimbrel",
       "nimbrel: Nimbrel already runs with the data folder HOME/.local/share/com.quendalor.nimbrel (process unknown); "
       "this start ends and leaves it running\n"},
      {"transcripts folder", "meetings",
       "nimbrel: Nimbrel already runs with the transcripts folder HOME/meetings (process unknown); this start ends "
       "and leaves it running\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nimbrel::testing::TempDir home, scratch;
    fs::create_directories(home.path() / c.held);
    fs::create_directories(home.path() / "meetings");
    nimbrel::testing::write_file(home.path() / "meetings" / "left.wav", "RIFF");
    nimbrel::test::FolderHolder other(home.path() / c.held, scratch.path());
    ASSERT_TRUE(other.held());
    auto r = start(home.path());
    std::string expected = c.line;
    expected.replace(expected.find("HOME"), 4, home.path().string());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, expected);
    EXPECT_TRUE(fs::exists(home.path() / "meetings" / "left.wav"));
  }
}
