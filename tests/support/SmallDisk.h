// A disk that fills: a small tmpfs mounted on a folder of its own, writable by
// everyone (servers that run as another user write there too), unmounted and
// removed at the end. Mounting needs root; Mounted() says whether it worked,
// and Why() why not, for a test that then skips. A server (each has a mount
// namespace of its own) sees the disk only when it starts after the mount.
#pragma once

#include <stdlib.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

class SmallDisk {
 public:
  explicit SmallDisk(size_t bytes) {
    char pattern[] = "/tmp/ventrix-disk-XXXXXX";
    if (!mkdtemp(pattern)) {
      why_ = std::strerror(errno);
      return;
    }
    path_ = pattern;
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0777";
    if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::string("mount tmpfs: ") + std::strerror(errno);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  ~SmallDisk() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }

  bool Mounted() const { return mounted_; }
  std::string Why() const { return why_; }
  std::string Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::string why_;
  bool mounted_ = false;
};
