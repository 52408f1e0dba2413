// The mount table as /proc/self/mountinfo lists it, and what sysfs says of a block device: the two
// sources of volume discovery on Linux.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessel::viewer::mount_table {

struct Mount {
  std::string device;       // "major:minor"
  std::string mount_point;  // unescaped
  std::string options;      // per-mount and super-block options, comma-separated
  std::string fs_type;
  std::string source;  // unescaped
};

// The kernel's octal escapes (\040 for a space, \011, \012, \134) decoded; anything else as is.
std::string unescape(std::string_view field);

// The mounts of a mountinfo text; malformed lines are left out.
std::vector<Mount> parse(std::string_view text);

// The mounts of the file at `path`; none when it cannot be read.
std::optional<std::vector<Mount>> read(const std::string& path);

// Whether `options` (comma-separated) holds `option`.
bool has_option(std::string_view options, std::string_view option);

// Whether the file system type is one that lives on another machine.
bool is_remote_fs(std::string_view fs_type);

// Whether the block device "major:minor" is an internal disk that cannot be removed: its
// `removable` (or its parent disk's) is not 1 and it sits on neither a USB nor an MMC bus. False
// when sysfs has nothing to say of it.
bool is_internal_fixed_device(const std::string& sysfs, const std::string& device);

}  // namespace tessel::viewer::mount_table
