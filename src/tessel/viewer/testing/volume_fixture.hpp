// A made-up volume table for tests: a media folder with volume folders in a temporary folder, a
// mountinfo text that lists them as vfat mounts of /dev/sdz<N>, a sysfs tree that marks their
// devices removable, and a file-system probe that answers FAT32. Volumes are mounted and unmounted
// by rewriting the mountinfo text, so a watcher sees them come and go.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tessel/viewer/drives.hpp"

namespace tessel::viewer::testing {

class VolumeFixture {
 public:
  // Under `root` (made if missing): media/, sys/ and mountinfo.
  explicit VolumeFixture(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(media());
    std::filesystem::create_directories(root_ / "sys" / "dev" / "block");
    write_mountinfo();
  }

  std::filesystem::path media() const { return root_ / "media" / "tester"; }
  std::filesystem::path mountinfo_path() const { return root_ / "mountinfo"; }

  std::shared_ptr<const VolumeSource> source() const {
    VolumeSource source;
    source.mountinfo = mountinfo_path().string();
    source.sysfs = (root_ / "sys").string();
    source.fs_type = [](const std::string&) -> std::optional<std::string> { return "FAT32"; };
    source.media_folders = {media().string()};
    return std::make_shared<const VolumeSource>(std::move(source));
  }

  // Makes the volume's folder (kept across unmounts) and lists it as mounted from /dev/sdz<minor>.
  std::filesystem::path mount(const std::string& name, int minor) {
    const auto folder = media() / name;
    std::filesystem::create_directories(folder);
    const std::string device = "259:" + std::to_string(900 + minor);
    std::filesystem::create_directories(root_ / "sys" / "dev" / "block" / device);
    std::ofstream(root_ / "sys" / "dev" / "block" / device / "removable") << "1\n";
    std::lock_guard lock(mutex_);
    mounts_[name] = {device, minor};
    write_mountinfo_locked();
    return folder;
  }

  void unmount(const std::string& name) {
    std::lock_guard lock(mutex_);
    mounts_.erase(name);
    write_mountinfo_locked();
  }

  // The kernel's escapes: a space is \040.
  static std::string escaped(const std::string& path) {
    std::string out;
    for (char c : path) out += c == ' ' ? std::string("\\040") : std::string(1, c);
    return out;
  }

 private:
  struct Entry {
    std::string device;
    int minor;
  };

  void write_mountinfo() {
    std::lock_guard lock(mutex_);
    write_mountinfo_locked();
  }

  // Written whole to a new file and renamed over the old, as a reader must never see half a table.
  void write_mountinfo_locked() {
    const auto next = root_ / "mountinfo.next";
    {
      std::ofstream out(next);
      out << "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n";
      int id = 500;
      for (const auto& [name, entry] : mounts_) {
        out << id++ << " 22 " << entry.device << " / " << escaped((media() / name).string())
            << " rw,nosuid,nodev,relatime shared:300 - vfat /dev/sdz" << entry.minor
            << " rw,fmask=0022,dmask=0022,codepage=437\n";
      }
    }
    std::filesystem::rename(next, mountinfo_path());
  }

  std::filesystem::path root_;
  std::mutex mutex_;
  std::map<std::string, Entry> mounts_;
};

}  // namespace tessel::viewer::testing
