// The tray's icon, written where the indicator service reads it (icons/nimbrel-tray.png in the
// data folder) as the program's other files are written. Whatever is at that name (an older
// icon, a FIFO, a socket, a link to a device, to a file outside or to nothing) is replaced by the
// icon, at once and without anything being written into it or through it; a folder there fails
// the write with the system's error and stays.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/unique_fd.hpp"
#include "shell/tray.hpp"
#include "tests/support/special_files.hpp"
#include "tests/support/temp_env.hpp"

namespace fs = std::filesystem;
using nimbrel::testing::read_file;
using nimbrel::testing::TempDir;
using nimbrel::testing::write_file;

namespace {

TEST(TrayIcon, TakesThePlaceOfWhatIsThere) {
  const std::string icon_bytes = read_file(NIMBREL_SOURCE_DIR "/resources/icons/32x32.png");
  ASSERT_FALSE(icon_bytes.empty());
  struct Case {
    const char* name;
    std::function<void(const fs::path& icon, const fs::path& dir)> make;
    std::string error;  // empty: the icon is written
  } cases[] = {
      {"nothing", [](const fs::path&, const fs::path&) {}, ""},
      {"an older icon", [](const fs::path& icon, const fs::path&) { write_file(icon, "old icon"); }, ""},
      {"a FIFO", [](const fs::path& icon, const fs::path&) { nimbrel::testing::make_fifo(icon); }, ""},
      {"a socket", [](const fs::path& icon, const fs::path&) { nimbrel::testing::make_socket(icon); }, ""},
      {"a link to /dev/zero", [](const fs::path& icon, const fs::path&) { fs::create_symlink("/dev/zero", icon); }, ""},
      {"a link to a file outside",
       [](const fs::path& icon, const fs::path& dir) { fs::create_symlink(dir / "outside.txt", icon); }, ""},
      {"a dangling link", [](const fs::path& icon, const fs::path& dir) { fs::create_symlink(dir / "missing.png", icon); },
       ""},
      {"a folder", [](const fs::path& icon, const fs::path&) { fs::create_directories(icon / "inside"); },
       "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path icons = tmp.path() / "icons";
    const fs::path icon = icons / "nimbrel-tray.png";
    fs::create_directories(icons);
    write_file(tmp.path() / "outside.txt", "outside\n");
    c.make(icon, tmp.path());
    // A reader on the FIFO, so that opening it for writing would not wait: whatever was
    // written into it shows here.
    nimbrel::UniqueFd reader;
    if (fs::is_fifo(fs::symlink_status(icon))) reader = nimbrel::UniqueFd(::open(icon.c_str(), O_RDONLY | O_NONBLOCK));

    auto written = nimbrel::shell::write_tray_icon(icons);
    struct stat st{};
    ASSERT_EQ(::lstat(icon.c_str(), &st), 0);
    if (c.error.empty()) {
      EXPECT_TRUE(written) << written.error().describe();
      // (Read only when it is a file: a FIFO or a device left there would never end a read.)
      ASSERT_TRUE(S_ISREG(st.st_mode)) << "still a " << (S_ISFIFO(st.st_mode) ? "FIFO" : S_ISLNK(st.st_mode) ? "link" : "special file");
      EXPECT_EQ(read_file(icon), icon_bytes);
    } else {
      ASSERT_FALSE(written);
      EXPECT_NE(written.error().describe().find(c.error), std::string::npos) << written.error().describe();
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
    if (reader.valid()) {
      char byte = 0;
      EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "the icon went into the FIFO";
    }
    EXPECT_EQ(read_file(tmp.path() / "outside.txt"), "outside\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "missing.png")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(icons / "nimbrel-tray.png.tmp")));
  }
}

}  // namespace
