#pragma once
// A memory file system of a given size mounted on a folder for as long as the value lives: a
// disk of its own for a test (another file system than the test's folders, one that fills up).
// Needs root, or root of a user namespace with a mount namespace of its own (as the build root
// gives the tests); where no mount can be made, skipped() says why. One thread; no locks.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace nimbrel::test {

class MemoryDisk {
 public:
  // `size` as tmpfs takes it ("1m", "64k"): rounded up to whole pages.
  MemoryDisk(const std::filesystem::path& at, const std::string& size) {
    if (::mount("nimbrel-disk", at.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      skipped_ = std::string("no tmpfs here: ") + std::strerror(errno);
      return;
    }
    at_ = at;
  }
  ~MemoryDisk() {
    if (!at_.empty()) ::umount2(at_.c_str(), MNT_DETACH);
  }
  MemoryDisk(const MemoryDisk&) = delete;
  MemoryDisk& operator=(const MemoryDisk&) = delete;

  // Empty when the disk is mounted.
  const std::string& skipped() const { return skipped_; }

 private:
  std::string skipped_;
  std::filesystem::path at_;
};

}  // namespace nimbrel::test
