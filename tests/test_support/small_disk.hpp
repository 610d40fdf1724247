#pragma once
// A small memory file system mounted in a folder of the test's own, to be filled up: every
// write there then fails as on a full disk. Needs root (mount); `mounted()` says whether it is
// there, `why()` why not. Unmounted and removed when it goes away.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "test_support/temp_dir.hpp"

namespace pelnira::test {

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes = size_t{1} << 20) : root_(tmp_.path() / "disk") {
    std::filesystem::create_directories(root_);
    const std::string opts = "size=" + std::to_string(bytes) + ",mode=0755";
    if (::mount("tmpfs", root_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) == 0) mounted_ = true;
    else why_ = std::string("mount of a tmpfs refused: ") + std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  const std::filesystem::path& path() const { return root_; }

  // Takes every free byte with one file; true when the disk is full.
  bool fill() {
    int fd = ::open((root_ / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    static const char block[4096] = {};
    bool full = false;
    for (int i = 0; i < 1 << 16 && !full; ++i) {  // bounded: 256 MB at most
      ssize_t n = ::write(fd, block, sizeof block);
      if (n < 0 && errno == ENOSPC) full = true;
      else if (n < 0 && errno != EINTR) break;
    }
    // The last partial block too.
    while (full && ::write(fd, block, 1) == 1) {
    }
    ::close(fd);
    return full;
  }
  // Gives the space back.
  void free() { std::filesystem::remove(root_ / "filler"); }

 private:
  TempDir tmp_;
  std::filesystem::path root_;
  bool mounted_ = false;
  std::string why_;
};

}  // namespace pelnira::test
