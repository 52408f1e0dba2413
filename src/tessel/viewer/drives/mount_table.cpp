/*
 * Turns mountinfo text into `Mount` records and answers questions about them. `read` loads the
 * file and hands it to `parse`, which splits each line into fields and only then decodes their
 * escapes. The option and file system checks work on strings alone, while
 * `is_internal_fixed_device` looks the record's device number up in sysfs. Nothing is cached, so
 * each call sees the system as it is then.
 */
#include "tessel/viewer/drives/mount_table.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tessel::viewer::mount_table {

namespace {

// Returns views into `line`, valid only as long as its text. Runs of spaces yield no empty fields.
std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t at = 0;
  while (at < line.size()) {
    const std::size_t end = std::min(line.find(' ', at), line.size());
    if (end > at) fields.push_back(line.substr(at, end - at));
    at = end + 1;
  }
  return fields;
}

std::optional<std::string> read_small_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // Read to the end of the stream, because files under /proc report a size of zero. An empty file
  // gives an empty string, not none.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(text).str();
}

// Sysfs ends its values with a newline, hence the trimming. A file that could not be read counts
// as not one.
bool is_one(const std::optional<std::string>& text) {
  if (!text) return false;
  std::string_view v = *text;
  while (!v.empty() && (v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  return v == "1";
}

}  // namespace

std::string unescape(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs the backslash and three digits after it: \040 gives 0*64 + 4*8 + 0 = 32, a space. \777
    // would give 511, more than a byte holds, so its backslash is copied and the digits follow as
    // plain text.
    if (field[i] == '\\' && field.size() - i > 3 && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      const int value = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
      if (value <= 0xFF) {
        out.push_back(static_cast<char>(value));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<Mount> parse(std::string_view text) {
  std::vector<Mount> mounts;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    // The bound matters for a last line without a newline, where `end + 1` would pass the end of
    // the text.
    text.remove_prefix(std::min(end + 1, text.size()));
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const auto fields = split_spaces(line);
    const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
    // Six fixed fields must precede the dash, and the type and source must follow it. The optional
    // fields vary in number, so what comes after is counted from the dash.
    if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 3) continue;
    Mount mount;
    mount.device = std::string(fields[2]);
    mount.mount_point = unescape(fields[4]);
    mount.options = std::string(fields[5]);
    mount.fs_type = unescape(dash[1]);
    mount.source = unescape(dash[2]);
    // Super-block options are joined to the per-mount ones, so `has_option` finds either kind:
    // "rw" and "ro" become "rw,ro".
    if (fields.end() - dash > 3) {
      mount.options += ',';
      mount.options += dash[3];
    }
    mounts.push_back(std::move(mount));
  }
  return mounts;
}

std::optional<std::vector<Mount>> read(const std::string& path) {
  auto text = read_small_file(path);
  if (!text) return std::nullopt;
  return parse(*text);
}

bool has_option(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    const std::size_t end = std::min(options.find(','), options.size());
    // Compares whole items, so "ro" is not found in "errors=remount-ro".
    if (options.substr(0, end) == option) return true;
    options.remove_prefix(std::min(end + 1, options.size()));
  }
  return false;
}

bool is_remote_fs(std::string_view fs_type) {
  static constexpr std::array<std::string_view, 16> kRemote = {
      "nfs", "nfs4", "cifs",      "smb3",       "smbfs",       "smb2",  "ncpfs",       "afs",
      "9p",  "ceph", "glusterfs", "fuse.sshfs", "fuse.rclone", "davfs", "fuse.davfs2", "fuse.glusterfs"};
  return std::find(kRemote.begin(), kRemote.end(), fs_type) != kRemote.end();
}

bool is_internal_fixed_device(const std::string& sysfs, const std::string& device) {
  // In sysfs this entry is a symbolic link into the device tree. The ".." used below must stay in
  // the path for the system to resolve after following the link; normalised as text, it would lead
  // back to dev/block instead of the disk.
  const std::filesystem::path entry = std::filesystem::path(sysfs) / "dev" / "block" / device;
  std::error_code ec;
  if (!std::filesystem::exists(entry, ec)) return false;
  // A partition's own flag, then its disk's (the entry's parent in the device tree).
  if (is_one(read_small_file(entry / "removable")) || is_one(read_small_file(entry / ".." / "removable"))) {
    return false;
  }
  // The resolved path names the buses the device hangs from, such as a "usb1" component. This
  // catches USB disks that report `removable` as 0. If it cannot be resolved, the flags alone
  // decide.
  const std::filesystem::path device_path = std::filesystem::canonical(entry, ec);
  if (ec) return true;
  for (const auto& component : device_path) {
    const std::string name = component.string();
    if (name.starts_with("usb") || name.starts_with("mmc")) return false;
  }
  return true;
}

}  // namespace tessel::viewer::mount_table
