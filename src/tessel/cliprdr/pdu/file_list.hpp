// The packed file list (CLIPRDR_FILELIST) carried as the data of a Format Data Response for the
// "FileGroupDescriptorW" format, and its 592-byte file descriptors (CLIPRDR_FILEDESCRIPTOR).
//
// On the wire a descriptor has one name that may hold folder components ("docs\a.txt"); a decoded
// descriptor keeps that whole wire name in `name` and no `relative_path` (the channel sanitises
// and splits it). An encoded descriptor joins `relative_path` and `name` with a backslash.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tessel/cliprdr/pdu/header.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::cliprdr {

struct ClipboardFileAttributes : core::Flags<ClipboardFileAttributes, std::uint32_t> {
  using Flags::Flags;
  static const ClipboardFileAttributes READONLY;
  static const ClipboardFileAttributes HIDDEN;
  static const ClipboardFileAttributes SYSTEM;
  static const ClipboardFileAttributes DIRECTORY;
  static const ClipboardFileAttributes ARCHIVE;
  static const ClipboardFileAttributes NORMAL;
  std::string debug() const;
};
inline constexpr ClipboardFileAttributes ClipboardFileAttributes::READONLY{0x1};
inline constexpr ClipboardFileAttributes ClipboardFileAttributes::HIDDEN{0x2};
inline constexpr ClipboardFileAttributes ClipboardFileAttributes::SYSTEM{0x4};
inline constexpr ClipboardFileAttributes ClipboardFileAttributes::DIRECTORY{0x10};
inline constexpr ClipboardFileAttributes ClipboardFileAttributes::ARCHIVE{0x20};
inline constexpr ClipboardFileAttributes ClipboardFileAttributes::NORMAL{0x80};

struct FileDescriptor {
  static constexpr std::size_t kSize = 592;
  // The cFileName field: 260 UTF-16 units with the terminator.
  static constexpr std::size_t kNameLength = 520;

  std::optional<ClipboardFileAttributes> attributes;
  std::optional<std::uint64_t> last_write_time;  // Windows file time, as on the wire
  std::optional<std::uint64_t> file_size;
  std::string name;
  // Folder path inside the copied set, components joined by "\"; never set by the decoder.
  std::optional<std::string> relative_path;

  // Errors: NotEnoughBytes (592); the string reader's InvalidField for a name that is not UTF-16.
  static DecodeResult<FileDescriptor> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes (592); InvalidField "cFileName" when the wire name with its terminator
  // needs more than 520 bytes.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  // The wire name: `relative_path` + "\" + `name`, or `name` when there is no (or an empty) path.
  std::string wire_name() const;
  // Fields and lengths only, never the name or the path.
  std::string debug() const;
  bool operator==(const FileDescriptor&) const = default;
};

struct PackedFileList {
  // The most descriptors a received list may announce.
  static constexpr std::uint32_t kMaxItems = 100000;

  std::vector<FileDescriptor> files;

  // cItems and the descriptors; bytes after the last are left. Errors: NotEnoughBytes (4, then
  // 592 for a missing descriptor); InvalidField "cItems" above 100000; a descriptor's error.
  static DecodeResult<PackedFileList> decode(core::ReadCursor& cursor);
  // Errors: NotEnoughBytes; InvalidField "cItems" (context "CLIPRDR_FILELIST") beyond 32 bits; a
  // descriptor's error. The receive limit is not applied.
  EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const { return "CLIPRDR_FILELIST"; }
  std::size_t size() const { return 4 + FileDescriptor::kSize * files.size(); }
  std::string debug() const;
  bool operator==(const PackedFileList&) const = default;
};

}  // namespace tessel::cliprdr
