#pragma once
// A disk mounted after the computer's root was handed over, for the tests of folders the
// namespace does not see: a private copy of this process's mounts (the view, in a folder of its
// own under the temporary folder, outside the test's: removing that never walks into it), then a
// memory file system mounted at `late`. The view shows the folder under `late` and not the disk,
// as the computer's root does to a program whose namespace was made before the disk was mounted.
// Everything is undone when the value ends (the disk, the view, its folder). Needs root; where a
// mount cannot be made, skipped() says why (a view folder that cannot be made throws). One thread; no locks.
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "tests/support/memory_disk.hpp"

namespace nimbrel::test {

class LateDisk {
 public:
  explicit LateDisk(const std::filesystem::path& late) {
    std::string pattern = (std::filesystem::temp_directory_path() / "nimbrel-view-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::system_error(errno, std::generic_category(), "make a folder for the view");
    view_ = pattern;
    if (::mount("/", view_.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0 ||
        ::mount(nullptr, view_.c_str(), nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skipped_ = std::string("no bind mount here: ") + std::strerror(errno);
      return;
    }
    view_mounted_ = true;
    disk_.emplace(late, "1m");
    skipped_ = disk_->skipped();
  }
  ~LateDisk() {
    disk_.reset();
    if (view_mounted_) ::umount2(view_.c_str(), MNT_DETACH);
    if (!view_.empty()) ::rmdir(view_.c_str());
  }
  LateDisk(const LateDisk&) = delete;
  LateDisk& operator=(const LateDisk&) = delete;

  // Empty when the view and the disk are both mounted.
  const std::string& skipped() const { return skipped_; }
  const std::filesystem::path& view() const { return view_; }

 private:
  std::string skipped_;
  std::filesystem::path view_;
  bool view_mounted_ = false;
  std::optional<MemoryDisk> disk_;
};

}  // namespace nimbrel::test
