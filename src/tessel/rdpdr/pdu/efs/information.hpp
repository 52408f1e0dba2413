// File and volume information classes carried by drive requests and responses.
//
// The layouts are the ones this client reads and writes. Two differ from the public file-system
// layouts by one byte: the both-directory record has no reserved byte before ShortName (fixed part
// 93 bytes) and the volume record none after SupportsObjects (fixed part 17 bytes). They are kept
// as the client has always sent them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"

namespace tessel::rdpdr {

// One byte; written 1 or 0, true on decode exactly when the byte is 1.
struct Boolean {
  bool value = false;
  std::string debug() const { return value ? "True" : "False"; }
  bool operator==(const Boolean&) const = default;
};

struct FileAttributes : core::Flags<FileAttributes, std::uint32_t> {
  using Flags::Flags;
  static const FileAttributes FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM,
      FILE_ATTRIBUTE_DIRECTORY, FILE_ATTRIBUTE_ARCHIVE, FILE_ATTRIBUTE_NORMAL;
  std::string debug() const;
};
inline constexpr FileAttributes FileAttributes::FILE_ATTRIBUTE_READONLY{0x1};
inline constexpr FileAttributes FileAttributes::FILE_ATTRIBUTE_HIDDEN{0x2};
inline constexpr FileAttributes FileAttributes::FILE_ATTRIBUTE_SYSTEM{0x4};
inline constexpr FileAttributes FileAttributes::FILE_ATTRIBUTE_DIRECTORY{0x10};
inline constexpr FileAttributes FileAttributes::FILE_ATTRIBUTE_ARCHIVE{0x20};
inline constexpr FileAttributes FileAttributes::FILE_ATTRIBUTE_NORMAL{0x80};

struct Characteristics : core::Flags<Characteristics, std::uint32_t> {
  using Flags::Flags;
  static const Characteristics FILE_REMOVABLE_MEDIA, FILE_READ_ONLY_DEVICE, FILE_REMOTE_DEVICE;
  std::string debug() const;
};
inline constexpr Characteristics Characteristics::FILE_REMOVABLE_MEDIA{0x1};
inline constexpr Characteristics Characteristics::FILE_READ_ONLY_DEVICE{0x2};
inline constexpr Characteristics Characteristics::FILE_REMOTE_DEVICE{0x10};

struct FileSystemAttributes : core::Flags<FileSystemAttributes, std::uint32_t> {
  using Flags::Flags;
  static const FileSystemAttributes FILE_READ_ONLY_VOLUME, FILE_UNICODE_ON_DISK, FILE_CASE_PRESERVED_NAMES,
      FILE_CASE_SENSITIVE_SEARCH;
  std::string debug() const;
};
inline constexpr FileSystemAttributes FileSystemAttributes::FILE_READ_ONLY_VOLUME{0x80000};
inline constexpr FileSystemAttributes FileSystemAttributes::FILE_UNICODE_ON_DISK{0x4};
inline constexpr FileSystemAttributes FileSystemAttributes::FILE_CASE_PRESERVED_NAMES{0x2};
inline constexpr FileSystemAttributes FileSystemAttributes::FILE_CASE_SENSITIVE_SEARCH{0x1};

// A file information level; any value can be held.
struct FileInformationClassLevel {
  static constexpr std::uint32_t FILE_DIRECTORY_INFORMATION = 1;
  static constexpr std::uint32_t FILE_FULL_DIRECTORY_INFORMATION = 2;
  static constexpr std::uint32_t FILE_BOTH_DIRECTORY_INFORMATION = 3;
  static constexpr std::uint32_t FILE_BASIC_INFORMATION = 4;
  static constexpr std::uint32_t FILE_STANDARD_INFORMATION = 5;
  static constexpr std::uint32_t FILE_RENAME_INFORMATION = 10;
  static constexpr std::uint32_t FILE_NAMES_INFORMATION = 12;
  static constexpr std::uint32_t FILE_DISPOSITION_INFORMATION = 13;
  static constexpr std::uint32_t FILE_ALLOCATION_INFORMATION = 19;
  static constexpr std::uint32_t FILE_END_OF_FILE_INFORMATION = 20;
  static constexpr std::uint32_t FILE_STREAM_INFORMATION = 22;
  static constexpr std::uint32_t FILE_ATTRIBUTE_TAG_INFORMATION = 35;

  std::uint32_t value = 0;
  // "FileRenameInformation"; "FileInformationClassLevel(9)" for a level without a name.
  std::string display() const;
  // The name for levels 1, 2, 3, 4, 5, 12, 22 and 35 only; the numeric form for the others.
  std::string debug() const;
  bool operator==(const FileInformationClassLevel&) const = default;
};

struct FileSystemInformationClassLevel {
  static constexpr std::uint32_t FILE_FS_VOLUME_INFORMATION = 1;
  static constexpr std::uint32_t FILE_FS_SIZE_INFORMATION = 3;
  static constexpr std::uint32_t FILE_FS_DEVICE_INFORMATION = 4;
  static constexpr std::uint32_t FILE_FS_ATTRIBUTE_INFORMATION = 5;
  static constexpr std::uint32_t FILE_FS_FULL_SIZE_INFORMATION = 7;

  std::uint32_t value = 0;
  std::string debug() const;
  bool operator==(const FileSystemInformationClassLevel&) const = default;
};

// ---- file information records (names are UTF-8 inside the client, UTF-16LE on the wire)

struct FileBasicInformation {
  static constexpr std::size_t kSize = 36;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  FileAttributes file_attributes;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileBasicInformation&) const = default;
};

struct FileStandardInformation {
  static constexpr std::size_t kSize = 22;
  std::int64_t allocation_size = 0;
  std::int64_t end_of_file = 0;
  std::uint32_t number_of_links = 0;
  Boolean delete_pending;
  Boolean directory;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileStandardInformation&) const = default;
};

struct FileAttributeTagInformation {
  static constexpr std::size_t kSize = 8;
  FileAttributes file_attributes;
  std::uint32_t reparse_tag = 0;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileAttributeTagInformation&) const = default;
};

struct FileDirectoryInformation {
  static constexpr std::size_t kFixed = 64;
  std::uint32_t next_entry_offset = 0;
  std::uint32_t file_index = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::int64_t end_of_file = 0;
  std::int64_t allocation_size = 0;
  FileAttributes file_attributes;
  std::string file_name;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileDirectoryInformation&) const = default;
};

struct FileFullDirectoryInformation {
  static constexpr std::size_t kFixed = 68;
  std::uint32_t next_entry_offset = 0;
  std::uint32_t file_index = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::int64_t end_of_file = 0;
  std::int64_t allocation_size = 0;
  FileAttributes file_attributes;
  std::uint32_t ea_size = 0;
  std::string file_name;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileFullDirectoryInformation&) const = default;
};

struct FileBothDirectoryInformation {
  static constexpr std::size_t kFixed = 93;
  std::uint32_t next_entry_offset = 0;
  std::uint32_t file_index = 0;
  std::int64_t creation_time = 0;
  std::int64_t last_access_time = 0;
  std::int64_t last_write_time = 0;
  std::int64_t change_time = 0;
  std::int64_t end_of_file = 0;
  std::int64_t allocation_size = 0;
  FileAttributes file_attributes;
  std::uint32_t ea_size = 0;
  std::int8_t short_name_length = 0;
  std::array<std::uint8_t, 24> short_name{};
  std::string file_name;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileBothDirectoryInformation&) const = default;
};

struct FileNamesInformation {
  static constexpr std::size_t kFixed = 12;
  std::uint32_t next_entry_offset = 0;
  std::uint32_t file_index = 0;
  std::string file_name;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileNamesInformation&) const = default;
};

struct FileEndOfFileInformation {
  static constexpr std::size_t kSize = 8;
  std::int64_t end_of_file = 0;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileEndOfFileInformation&) const = default;
};

struct FileDispositionInformation {
  static constexpr std::size_t kSize = 1;
  std::uint8_t delete_pending = 0;  // stored as received

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileDispositionInformation&) const = default;
};

struct FileRenameInformation {
  static constexpr std::size_t kFixed = 6;
  Boolean replace_if_exists;
  // The whole name as sent, trailing NULs removed; a NUL inside it is kept (see holds_nul).
  std::string file_name;

  // A name with U+0000 inside: the path the server means is not the one a host call would see, so
  // such a request must be refused rather than served.
  bool holds_nul() const { return file_name.find('\0') != std::string::npos; }

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  // 6 + the name with NUL in UTF-16LE.
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileRenameInformation&) const = default;
};

struct FileAllocationInformation {
  static constexpr std::size_t kSize = 8;
  std::int64_t allocation_size = 0;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileAllocationInformation&) const = default;
};

struct FileStreamInformation {
  std::vector<std::uint8_t> buffer;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return buffer.size(); }
  std::string debug() const;
  bool operator==(const FileStreamInformation&) const = default;
};

// One file information record.
struct FileInformationClass {
  using Variant = std::variant<FileBasicInformation, FileStandardInformation, FileAttributeTagInformation,
                               FileBothDirectoryInformation, FileFullDirectoryInformation, FileNamesInformation,
                               FileDirectoryInformation, FileEndOfFileInformation, FileDispositionInformation,
                               FileRenameInformation, FileAllocationInformation, FileStreamInformation>;
  Variant value;

  // Reads one record of the level. `length` is the Length field of the carrying set-information
  // request and matters only for the disposition (0: nothing read, delete pending). Levels 1, 2, 3,
  // 4, 5, 10, 12, 13, 19, 20 and 35 decode; any other fails with UnsupportedValue
  // "FileInformationClass::decode" / "FileInformationClassLevel" / the level's display text. A
  // record cut short fails with NotEnoughBytes naming the record.
  static core::DecodeResult<FileInformationClass> decode(FileInformationClassLevel level, std::uint32_t length,
                                                         core::ReadCursor& cursor);
  // NotEnoughBytes "tessel_rdpdr::pdu::efs::FileInformationClass::encode" (size) when the room is
  // short; "too many elements" when a name does not fit its 32-bit length.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  // The record's name ("FileBasicInformation").
  const char* name() const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileInformationClass&) const = default;
};

// ---- volume information records

struct FileFsVolumeInformation {
  static constexpr std::size_t kFixed = 17;
  std::int64_t volume_creation_time = 0;
  std::uint32_t volume_serial_number = 0;
  Boolean supports_objects;
  std::string volume_label;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  // 17 + the label with NUL in UTF-16LE.
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileFsVolumeInformation&) const = default;
};

struct FileFsSizeInformation {
  static constexpr std::size_t kSize = 24;
  std::int64_t total_alloc_units = 0;
  std::int64_t available_alloc_units = 0;
  std::uint32_t sectors_per_alloc_unit = 0;
  std::uint32_t bytes_per_sector = 0;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileFsSizeInformation&) const = default;
};

struct FileFsFullSizeInformation {
  static constexpr std::size_t kSize = 32;
  std::int64_t total_alloc_units = 0;
  std::int64_t caller_available_alloc_units = 0;
  std::int64_t actual_available_alloc_units = 0;
  std::uint32_t sectors_per_alloc_unit = 0;
  std::uint32_t bytes_per_sector = 0;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileFsFullSizeInformation&) const = default;
};

struct FileFsAttributeInformation {
  static constexpr std::size_t kFixed = 12;
  FileSystemAttributes file_system_attributes;
  std::uint32_t max_component_name_len = 0;
  std::string file_system_name;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileFsAttributeInformation&) const = default;
};

struct FileFsDeviceInformation {
  static constexpr std::size_t kSize = 8;
  std::uint32_t device_type = 0;
  Characteristics characteristics;

  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  std::size_t size() const { return kSize; }
  std::string debug() const;
  bool operator==(const FileFsDeviceInformation&) const = default;
};

struct FileSystemInformationClass {
  using Variant = std::variant<FileFsVolumeInformation, FileFsSizeInformation, FileFsAttributeInformation,
                               FileFsFullSizeInformation, FileFsDeviceInformation>;
  Variant value;

  // NotEnoughBytes "tessel_rdpdr::pdu::efs::FileSystemInformationClass::encode" when the room is short.
  core::EncodeResult<void> encode(core::WriteCursor& cursor) const;
  const char* name() const;
  std::size_t size() const;
  std::string debug() const;
  bool operator==(const FileSystemInformationClass&) const = default;
};

}  // namespace tessel::rdpdr
