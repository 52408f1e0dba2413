/*
 * Converts file and volume information records to and from their little wire layouts, and renders
 * them as debug text. An encode call on FileInformationClass or FileSystemInformationClass checks
 * room for the whole record, then visits the record held in its variant, whose own encode writes
 * the fields in wire order. FileInformationClass::decode goes the other way for file records: the
 * level picks the layout, the fixed part is checked and read, and a counted UTF-16LE name may
 * follow. Each record's size() has to agree with what its encode writes, because the room checks
 * rest on it.
 */
#include "tessel/rdpdr/pdu/efs/information.hpp"

#include <array>

#include "tessel/core/int.hpp"
#include "tessel/core/overloaded.hpp"
#include "tessel/rdpdr/pdu/text.hpp"

namespace tessel::rdpdr {

using core::DecodeError;
using core::EncodeError;
using core::ReadCursor;
using core::WriteCursor;

namespace {

// Taking a 64-bit signed value lets one helper serve every integer field: u32 values widen
// unchanged, and 8-bit fields print as numbers instead of characters.
std::string dec(std::int64_t v) { return std::to_string(v); }
// Debug text shows the encoded length in place of the name itself, so file names and volume labels
// stay out of it. The name "a.txt" gives "<10 bytes>", two bytes for each of its five characters.
std::string name_len(const std::string& name) { return "<" + std::to_string(utf16_byte_len(name)) + " bytes>"; }

// The count in the type has to follow the rows. One row too many fails to compile, but a count
// that is too large compiles and leaves a value-initialised entry at the end. Bits such as 0x8 and
// 0x40 have no row here.
constexpr std::array<FlagName, 19> kFileAttributeNames{{
    {0x1, "FILE_ATTRIBUTE_READONLY"},
    {0x2, "FILE_ATTRIBUTE_HIDDEN"},
    {0x4, "FILE_ATTRIBUTE_SYSTEM"},
    {0x10, "FILE_ATTRIBUTE_DIRECTORY"},
    {0x20, "FILE_ATTRIBUTE_ARCHIVE"},
    {0x80, "FILE_ATTRIBUTE_NORMAL"},
    {0x100, "FILE_ATTRIBUTE_TEMPORARY"},
    {0x200, "FILE_ATTRIBUTE_SPARSE_FILE"},
    {0x400, "FILE_ATTRIBUTE_REPARSE_POINT"},
    {0x800, "FILE_ATTRIBUTE_COMPRESSED"},
    {0x1000, "FILE_ATTRIBUTE_OFFLINE"},
    {0x2000, "FILE_ATTRIBUTE_NOT_CONTENT_INDEXED"},
    {0x4000, "FILE_ATTRIBUTE_ENCRYPTED"},
    {0x8000, "FILE_ATTRIBUTE_INTEGRITY_STREAM"},
    {0x20000, "FILE_ATTRIBUTE_NO_SCRUB_DATA"},
    {0x40000, "FILE_ATTRIBUTE_RECALL_ON_OPEN"},
    {0x80000, "FILE_ATTRIBUTE_PINNED"},
    {0x100000, "FILE_ATTRIBUTE_UNPINNED"},
    {0x400000, "FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS"},
}};

// The rows are not sorted by bit: 0x20000 comes before 0x4000, so a lookup must not assume
// ascending order.
constexpr std::array<FlagName, 12> kCharacteristicsNames{{
    {0x1, "FILE_REMOVABLE_MEDIA"},
    {0x2, "FILE_READ_ONLY_DEVICE"},
    {0x4, "FILE_FLOPPY_DISKETTE"},
    {0x8, "FILE_WRITE_ONCE_MEDIA"},
    {0x10, "FILE_REMOTE_DEVICE"},
    {0x20, "FILE_DEVICE_IS_MOUNTED"},
    {0x40, "FILE_VIRTUAL_VOLUME"},
    {0x100, "FILE_DEVICE_SECURE_OPEN"},
    {0x1000, "FILE_CHARACTERISTIC_TS_DEVICE"},
    {0x2000, "FILE_CHARACTERISTIC_WEBDAV_DEVICE"},
    {0x20000, "FILE_DEVICE_ALLOW_APPCONTAINER_TRAVERSAL"},
    {0x4000, "FILE_PORTABLE_DEVICE"},
}};

// The rows run downwards from 0x2000000 to 0x1 and then continue with three higher bits, so this
// table is not sorted either.
constexpr std::array<FlagName, 23> kFileSystemAttributeNames{{
    {0x2000000, "FILE_SUPPORTS_USN_JOURNAL"},
    {0x1000000, "FILE_SUPPORTS_OPEN_BY_FILE_ID"},
    {0x800000, "FILE_SUPPORTS_EXTENDED_ATTRIBUTES"},
    {0x400000, "FILE_SUPPORTS_HARD_LINKS"},
    {0x200000, "FILE_SUPPORTS_TRANSACTIONS"},
    {0x100000, "FILE_SEQUENTIAL_WRITE_ONCE"},
    {0x80000, "FILE_READ_ONLY_VOLUME"},
    {0x40000, "FILE_NAMED_STREAMS"},
    {0x20000, "FILE_SUPPORTS_ENCRYPTION"},
    {0x10000, "FILE_SUPPORTS_OBJECT_IDS"},
    {0x8000, "FILE_VOLUME_IS_COMPRESSED"},
    {0x100, "FILE_SUPPORTS_REMOTE_STORAGE"},
    {0x80, "FILE_SUPPORTS_REPARSE_POINTS"},
    {0x40, "FILE_SUPPORTS_SPARSE_FILES"},
    {0x20, "FILE_VOLUME_QUOTAS"},
    {0x10, "FILE_FILE_COMPRESSION"},
    {0x8, "FILE_PERSISTENT_ACLS"},
    {0x4, "FILE_UNICODE_ON_DISK"},
    {0x2, "FILE_CASE_PRESERVED_NAMES"},
    {0x1, "FILE_CASE_SENSITIVE_SEARCH"},
    {0x4000000, "FILE_SUPPORT_INTEGRITY_STREAMS"},
    {0x8000000, "FILE_SUPPORTS_BLOCK_REFCOUNTING"},
    {0x10000000, "FILE_SUPPORTS_SPARSE_VDL"},
}};

// The 32-bit length field of a name; InvalidField "too many elements" when it does not fit.
core::EncodeResult<std::uint32_t> name_len32(std::size_t bytes, const char* context, const char* field,
                                             const WriteCursor& cursor) {
  // Lengths are counted as size_t but sent as u32. With a 64-bit size_t, 0xFFFFFFFF bytes still
  // fit and 0x100000000 do not; the failure is reported instead of a truncated length being sent.
  auto n = core::try_narrow<std::uint32_t>(bytes);
  if (!n)
    return core::fail(
        core::invalid_field_err_with_source<EncodeError>(context, field, "too many elements", cursor.pos(), n.error()));
  return *n;
}

// Reads `len` bytes of UTF-16LE name; trailing NULs are removed, inner ones kept.
core::DecodeResult<std::string> read_name(const char* context, ReadCursor& cursor, std::uint32_t len) {
  // The length comes from the input, so it is checked against what is left before the slice is
  // taken. A length larger than the rest of the buffer ends in an error here.
  TESSEL_TRY(core::require_remaining(context, cursor, len));
  // The position is saved before read_slice moves the cursor, so the offset handed to utf16_strict
  // is the start of the name. Calling pos() inside the argument list would leave the order of the
  // two calls unspecified.
  const std::size_t at = cursor.pos();
  return utf16_strict(cursor.read_slice(len), at);
}

// Writes 32 bytes in parameter order. All four parameters have the same type, so the compiler
// cannot catch a swap; callers must pass creation, last access, last write and change time in that
// order.
void write_times(WriteCursor& c, std::int64_t a, std::int64_t b, std::int64_t d, std::int64_t e) {
  c.write_i64(a);
  c.write_i64(b);
  c.write_i64(d);
  c.write_i64(e);
}

// The fields the three directory records share, up to FileAttributes.
template <class R>
void write_directory_head(WriteCursor& c, const R& r) {
  // This head takes 60 bytes: two u32 fields (8), four times (32), two sizes (16) and the
  // attributes (4). There is no room check here; each caller has already checked its full size().
  // next_entry_offset goes out as stored and is not worked out from the record's length.
  c.write_u32(r.next_entry_offset);
  c.write_u32(r.file_index);
  write_times(c, r.creation_time, r.last_access_time, r.last_write_time, r.change_time);
  c.write_i64(r.end_of_file);
  c.write_i64(r.allocation_size);
  c.write_u32(r.file_attributes.bits);
}

// Mirror of write_directory_head, filling the record in place. The order of the reads is the wire
// order, so a change here needs the same change in the writer. Callers check kFixed bytes first,
// as nothing is checked here.
template <class R>
void read_directory_head(ReadCursor& c, R& r) {
  r.next_entry_offset = c.read_u32();
  r.file_index = c.read_u32();
  r.creation_time = c.read_i64();
  r.last_access_time = c.read_i64();
  r.last_write_time = c.read_i64();
  r.change_time = c.read_i64();
  r.end_of_file = c.read_i64();
  r.allocation_size = c.read_i64();
  r.file_attributes = FileAttributes(c.read_u32());
}

// Yields only the shared fields, without record name or braces, so that each directory record can
// wrap them and append its own fields.
template <class R>
std::string directory_head_debug(const R& r) {
  return "next_entry_offset: " + dec(r.next_entry_offset) + ", file_index: " + dec(r.file_index) +
         ", creation_time: " + dec(r.creation_time) + ", last_access_time: " + dec(r.last_access_time) +
         ", last_write_time: " + dec(r.last_write_time) + ", change_time: " + dec(r.change_time) +
         ", end_of_file: " + dec(r.end_of_file) + ", allocation_size: " + dec(r.allocation_size) +
         ", file_attributes: " + r.file_attributes.debug();
}

// Only the byte 1 counts as true; 0, 2 and 0xFF all become false. The raw byte is not kept, so a
// record read with 0xFF is written back with 0. The caller must have checked that a byte is left.
Boolean read_boolean(ReadCursor& c) { return Boolean{c.read_u8() == 1}; }

}  // namespace

std::string FileAttributes::debug() const { return flags_debug("FileAttributes", bits, kFileAttributeNames); }
std::string Characteristics::debug() const { return flags_debug("Characteristics", bits, kCharacteristicsNames); }
std::string FileSystemAttributes::debug() const {
  return flags_debug("FileSystemAttributes", bits, kFileSystemAttributeNames);
}

namespace {
// Returns nullptr for a level without a name, and callers have to deal with that before making a
// std::string from it.
const char* level_name(std::uint32_t level) {
  switch (level) {
    case 1:
      return "FileDirectoryInformation";
    case 2:
      return "FileFullDirectoryInformation";
    case 3:
      return "FileBothDirectoryInformation";
    case 4:
      return "FileBasicInformation";
    case 5:
      return "FileStandardInformation";
    case 10:
      return "FileRenameInformation";
    case 12:
      return "FileNamesInformation";
    case 13:
      return "FileDispositionInformation";
    case 19:
      return "FileAllocationInformation";
    case 20:
      return "FileEndOfFileInformation";
    case 22:
      return "FileStreamInformation";
    case 35:
      return "FileAttributeTagInformation";
    default:
      return nullptr;
  }
}
}  // namespace

// An unknown level keeps its number: 10 gives "FileRenameInformation", while 99 gives
// "FileInformationClassLevel(99)".
std::string FileInformationClassLevel::display() const {
  if (const char* n = level_name(value)) return n;
  return "FileInformationClassLevel(" + std::to_string(value) + ")";
}

// Names fewer levels than display(): 10, 13, 19 and 20 come out as numbers here, so level 10 reads
// "FileInformationClassLevel(10)". Every case listed must also be known to level_name, since its
// result is turned into a std::string without a null test.
std::string FileInformationClassLevel::debug() const {
  switch (value) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 12:
    case 22:
    case 35:
      return level_name(value);
    default:
      return "FileInformationClassLevel(" + std::to_string(value) + ")";
  }
}

// The volume levels are numbered separately from the file levels: 4 is FileFsDeviceInformation
// here but FileBasicInformation there.
std::string FileSystemInformationClassLevel::debug() const {
  switch (value) {
    case 1:
      return "FileFsVolumeInformation";
    case 3:
      return "FileFsSizeInformation";
    case 4:
      return "FileFsDeviceInformation";
    case 5:
      return "FileFsAttributeInformation";
    case 7:
      return "FileFsFullSizeInformation";
    default:
      return "FileSystemInformationClassLevel(" + std::to_string(value) + ")";
  }
}

// ---- file records

core::EncodeResult<void> FileBasicInformation::encode(WriteCursor& c) const {
  // Room is checked once for the whole record before the first write, so a buffer that is too
  // short gives an error and no partial record. The fields take 36 bytes: four 8-byte times and
  // the 4-byte attributes.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileBasicInformation::encode", c, kSize));
  write_times(c, creation_time, last_access_time, last_write_time, change_time);
  c.write_u32(file_attributes.bits);
  return {};
}
std::string FileBasicInformation::debug() const {
  return "FileBasicInformation { creation_time: " + dec(creation_time) +
         ", last_access_time: " + dec(last_access_time) + ", last_write_time: " + dec(last_write_time) +
         ", change_time: " + dec(change_time) + ", file_attributes: " + file_attributes.debug() + " }";
}

core::EncodeResult<void> FileStandardInformation::encode(WriteCursor& c) const {
  // The record takes 22 bytes: 8 + 8 + 4 and one byte for each flag. No padding follows the flags,
  // so this is not the memory layout of an aligned struct.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileStandardInformation::encode", c, kSize));
  c.write_i64(allocation_size);
  c.write_i64(end_of_file);
  c.write_u32(number_of_links);
  c.write_u8(delete_pending.value ? 1 : 0);
  c.write_u8(directory.value ? 1 : 0);
  return {};
}
std::string FileStandardInformation::debug() const {
  return "FileStandardInformation { allocation_size: " + dec(allocation_size) + ", end_of_file: " + dec(end_of_file) +
         ", number_of_links: " + dec(number_of_links) + ", delete_pending: " + delete_pending.debug() +
         ", directory: " + directory.debug() + " }";
}

core::EncodeResult<void> FileAttributeTagInformation::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileAttributeTagInformation::encode", c, kSize));
  c.write_u32(file_attributes.bits);
  c.write_u32(reparse_tag);
  return {};
}
std::string FileAttributeTagInformation::debug() const {
  return "FileAttributeTagInformation { file_attributes: " + file_attributes.debug() +
         ", reparse_tag: " + dec(reparse_tag) + " }";
}

core::EncodeResult<void> FileDirectoryInformation::encode(WriteCursor& c) const {
  // The fixed part is 64 bytes, the 60-byte head and the name length, and the name follows without
  // a terminator.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileDirectoryInformation::encode", c, size()));
  // Computed before the first write, so a name that is too long fails with the cursor still at the
  // start of the record. The length counts bytes, not characters: "ab" gives 4.
  const std::uint32_t len =
      TESSEL_TRY(name_len32(utf16_byte_len(file_name), "FileDirectoryInformation::encode", "file_name_length", c));
  write_directory_head(c, *this);
  c.write_u32(len);
  write_utf16(c, file_name);
  return {};
}
std::size_t FileDirectoryInformation::size() const { return kFixed + utf16_byte_len(file_name); }
std::string FileDirectoryInformation::debug() const {
  return "FileDirectoryInformation { " + directory_head_debug(*this) + ", file_name: " + name_len(file_name) + " }";
}

core::EncodeResult<void> FileFullDirectoryInformation::encode(WriteCursor& c) const {
  // Here ea_size stands between the name length and the name, which makes the fixed part 68 bytes.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileFullDirectoryInformation::encode", c, size()));
  const std::uint32_t len =
      TESSEL_TRY(name_len32(utf16_byte_len(file_name), "FileFullDirectoryInformation::encode", "file_name_length", c));
  write_directory_head(c, *this);
  c.write_u32(len);
  c.write_u32(ea_size);
  write_utf16(c, file_name);
  return {};
}
std::size_t FileFullDirectoryInformation::size() const { return kFixed + utf16_byte_len(file_name); }
std::string FileFullDirectoryInformation::debug() const {
  return "FileFullDirectoryInformation { " + directory_head_debug(*this) + ", ea_size: " + dec(ea_size) +
         ", file_name: " + name_len(file_name) + " }";
}

core::EncodeResult<void> FileBothDirectoryInformation::encode(WriteCursor& c) const {
  // The fixed part is 93 bytes: the 60-byte head, two u32 fields, the short name length and a
  // 24-byte short name. No padding byte separates short_name_length from short_name.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileBothDirectoryInformation::encode", c, size()));
  const std::uint32_t len =
      TESSEL_TRY(name_len32(utf16_byte_len(file_name), "FileBothDirectoryInformation::encode", "file_name_length", c));
  write_directory_head(c, *this);
  c.write_u32(len);
  c.write_u32(ea_size);
  // The field is signed, and the cast keeps its bit pattern, so -1 is sent as 0xFF and the
  // decoder's cast turns it back into -1.
  c.write_u8(static_cast<std::uint8_t>(short_name_length));
  // The whole array is sent whatever short_name_length says, which keeps file_name at a fixed
  // offset.
  c.write_array(short_name);
  write_utf16(c, file_name);
  return {};
}
std::size_t FileBothDirectoryInformation::size() const { return kFixed + utf16_byte_len(file_name); }
std::string FileBothDirectoryInformation::debug() const {
  return "FileBothDirectoryInformation { " + directory_head_debug(*this) + ", ea_size: " + dec(ea_size) +
         ", short_name_length: " + dec(short_name_length) + ", file_name: " + name_len(file_name) + " }";
}

core::EncodeResult<void> FileNamesInformation::encode(WriteCursor& c) const {
  // This record does not use the shared directory head: it has only the offset, the index and the
  // name length, 12 bytes ahead of the name.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileNamesInformation::encode", c, size()));
  const std::uint32_t len =
      TESSEL_TRY(name_len32(utf16_byte_len(file_name), "FileNamesInformation::encode", "file_name_length", c));
  c.write_u32(next_entry_offset);
  c.write_u32(file_index);
  c.write_u32(len);
  write_utf16(c, file_name);
  return {};
}
std::size_t FileNamesInformation::size() const { return kFixed + utf16_byte_len(file_name); }
std::string FileNamesInformation::debug() const {
  return "FileNamesInformation { next_entry_offset: " + dec(next_entry_offset) + ", file_index: " + dec(file_index) +
         ", file_name: " + name_len(file_name) + " }";
}

core::EncodeResult<void> FileEndOfFileInformation::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileEndOfFileInformation::encode", c, kSize));
  c.write_i64(end_of_file);
  return {};
}
std::string FileEndOfFileInformation::debug() const {
  return "FileEndOfFileInformation { end_of_file: " + dec(end_of_file) + " }";
}

core::EncodeResult<void> FileDispositionInformation::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileDispositionInformation::encode", c, kSize));
  // delete_pending is a raw byte here, not a Boolean, so a value such as 2 survives decoding and
  // encoding. One byte is written even if the record was decoded from an empty buffer.
  c.write_u8(delete_pending);
  return {};
}
std::string FileDispositionInformation::debug() const {
  return "FileDispositionInformation { delete_pending: " + dec(delete_pending) + " }";
}

core::EncodeResult<void> FileRenameInformation::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileRenameInformation::encode", c, size()));
  // The sent length includes the two-byte terminator written after the name: "a.txt" gives 10 + 2
  // = 12, and an empty name gives 2.
  const std::uint32_t len =
      TESSEL_TRY(name_len32(utf16_byte_len(file_name) + 2, "FileRenameInformation", "file_name_length", c));
  c.write_u8(replace_if_exists.value ? 1 : 0);
  c.write_u8(0);  // RootDirectory
  c.write_u32(len);
  write_utf16(c, file_name);
  c.write_u16(0);
  return {};
}
// The extra 2 is the terminator; it must stay in step with the length computed in encode and with
// the final write_u16.
std::size_t FileRenameInformation::size() const { return kFixed + utf16_byte_len(file_name) + 2; }
// The holds_nul part appears only when holds_nul() is true; the name itself is shown just as a
// length.
std::string FileRenameInformation::debug() const {
  return "FileRenameInformation { replace_if_exists: " + replace_if_exists.debug() +
         ", file_name: " + name_len(file_name) + (holds_nul() ? ", holds_nul: true" : "") + " }";
}

core::EncodeResult<void> FileAllocationInformation::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileAllocationInformation::encode", c, kSize));
  c.write_i64(allocation_size);
  return {};
}
std::string FileAllocationInformation::debug() const {
  return "FileAllocationInformation { allocation_size: " + dec(allocation_size) + " }";
}

core::EncodeResult<void> FileStreamInformation::encode(WriteCursor& c) const {
  // The buffer is copied out as it stands: no length field is added and its content is not
  // checked, so whoever fills it must supply the finished bytes.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileStreamInformation::encode", c, size()));
  c.write_slice(buffer);
  return {};
}
std::string FileStreamInformation::debug() const {
  return "FileStreamInformation { buffer: <" + std::to_string(buffer.size()) + " bytes> }";
}

// ---- FileInformationClass

core::DecodeResult<FileInformationClass> FileInformationClass::decode(FileInformationClassLevel level,
                                                                      std::uint32_t length, ReadCursor& c) {
  // The level alone chooses the layout. length matters only to the disposition case; the others go
  // by what is left in the cursor and by the name length inside the record. If a name fails to
  // decode, the fixed part before it has already been consumed.
  switch (level.value) {
    case FileInformationClassLevel::FILE_BASIC_INFORMATION: {
      TESSEL_TRY(core::require_remaining("FileBasicInformation", c, FileBasicInformation::kSize));
      FileBasicInformation r;
      r.creation_time = c.read_i64();
      r.last_access_time = c.read_i64();
      r.last_write_time = c.read_i64();
      r.change_time = c.read_i64();
      r.file_attributes = FileAttributes(c.read_u32());
      return FileInformationClass{r};
    }
    case FileInformationClassLevel::FILE_RENAME_INFORMATION: {
      constexpr const char* ctx = "tessel_rdpdr::pdu::efs::FileRenameInformation::decode";
      // This check covers the fixed fields only; read_name makes its own check once the name
      // length is known.
      TESSEL_TRY(core::require_remaining(ctx, c, FileRenameInformation::kFixed));
      FileRenameInformation r;
      r.replace_if_exists = read_boolean(c);
      // The byte is skipped without looking at its value, and encode writes 0 in its place.
      c.advance(1);  // RootDirectory
      const std::uint32_t len = c.read_u32();
      // A terminator counted in len is removed by read_name, and encode adds one again. A name
      // sent without a terminator is accepted too, but grows by two bytes when encoded.
      r.file_name = TESSEL_TRY(read_name(ctx, c, len));
      return FileInformationClass{r};
    }
    case FileInformationClassLevel::FILE_DISPOSITION_INFORMATION: {
      FileDispositionInformation r;
      // The test is on length, not on the bytes left in the cursor: with 0 nothing is consumed,
      // even if more data follows. Any other length reads exactly one byte, so a length of 4
      // leaves three bytes unread.
      if (length == 0) {
        // No buffer means "delete when closed".
        r.delete_pending = 1;
      } else {
        TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileDispositionInformation::decode", c, 1));
        r.delete_pending = c.read_u8();
      }
      return FileInformationClass{r};
    }
    case FileInformationClassLevel::FILE_ALLOCATION_INFORMATION: {
      // The 8 is the single i64 read on the next line.
      TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileAllocationInformation::decode", c, 8));
      return FileInformationClass{FileAllocationInformation{c.read_i64()}};
    }
    case FileInformationClassLevel::FILE_END_OF_FILE_INFORMATION: {
      TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileEndOfFileInformation::decode", c, 8));
      return FileInformationClass{FileEndOfFileInformation{c.read_i64()}};
    }
    case FileInformationClassLevel::FILE_DIRECTORY_INFORMATION: {
      TESSEL_TRY(core::require_remaining("FileDirectoryInformation", c, FileDirectoryInformation::kFixed));
      FileDirectoryInformation r;
      read_directory_head(c, r);
      // The length is held in a local because ea_size, and in the third layout the short name too,
      // can stand between it and the name in the related directory records.
      const std::uint32_t len = c.read_u32();
      r.file_name = TESSEL_TRY(read_name("FileDirectoryInformation", c, len));
      return FileInformationClass{r};
    }
    case FileInformationClassLevel::FILE_FULL_DIRECTORY_INFORMATION: {
      TESSEL_TRY(core::require_remaining("FileFullDirectoryInformation", c, FileFullDirectoryInformation::kFixed));
      FileFullDirectoryInformation r;
      read_directory_head(c, r);
      // The name length comes before ea_size although the name comes after it, so these two reads
      // must not be swapped.
      const std::uint32_t len = c.read_u32();
      r.ea_size = c.read_u32();
      r.file_name = TESSEL_TRY(read_name("FileFullDirectoryInformation", c, len));
      return FileInformationClass{r};
    }
    case FileInformationClassLevel::FILE_BOTH_DIRECTORY_INFORMATION: {
      TESSEL_TRY(core::require_remaining("FileBothDirectoryInformation", c, FileBothDirectoryInformation::kFixed));
      FileBothDirectoryInformation r;
      read_directory_head(c, r);
      const std::uint32_t len = c.read_u32();
      r.ea_size = c.read_u32();
      // The cast restores the sign: 0xFF becomes -1. The value is stored without being compared
      // with the 24 bytes of short_name.
      r.short_name_length = static_cast<std::int8_t>(c.read_u8());
      r.short_name = c.read_array<24>();
      r.file_name = TESSEL_TRY(read_name("FileBothDirectoryInformation", c, len));
      return FileInformationClass{r};
    }
    case FileInformationClassLevel::FILE_STANDARD_INFORMATION: {
      TESSEL_TRY(core::require_remaining("FileStandardInformation", c, FileStandardInformation::kSize));
      FileStandardInformation r;
      r.allocation_size = c.read_i64();
      r.end_of_file = c.read_i64();
      r.number_of_links = c.read_u32();
      // Both flags go through read_boolean, so a byte other than 1 is stored as false.
      r.delete_pending = read_boolean(c);
      r.directory = read_boolean(c);
      return FileInformationClass{r};
    }
    case FileInformationClassLevel::FILE_NAMES_INFORMATION: {
      TESSEL_TRY(core::require_remaining("FileNamesInformation", c, FileNamesInformation::kFixed));
      FileNamesInformation r;
      // next_entry_offset is stored but not followed: one call decodes one record, and moving on
      // to a next entry is left to the caller.
      r.next_entry_offset = c.read_u32();
      r.file_index = c.read_u32();
      const std::uint32_t len = c.read_u32();
      r.file_name = TESSEL_TRY(read_name("FileNamesInformation", c, len));
      return FileInformationClass{r};
    }
    case FileInformationClassLevel::FILE_ATTRIBUTE_TAG_INFORMATION: {
      TESSEL_TRY(core::require_remaining("FileAttributeTagInformation", c, FileAttributeTagInformation::kSize));
      FileAttributeTagInformation r;
      r.file_attributes = FileAttributes(c.read_u32());
      r.reparse_tag = c.read_u32();
      return FileInformationClass{r};
    }
    default:
      // Stream information (22) ends up here as well, since it has no case above. Using display()
      // puts a readable name in the error where there is one. Nothing has been read, so the
      // reported position is where the record starts.
      return core::fail(core::unsupported_value_err<DecodeError>(
          "FileInformationClass::decode", "FileInformationClassLevel", level.display(), c.pos()));
  }
}

core::EncodeResult<void> FileInformationClass::encode(WriteCursor& c) const {
  // The record's own encode repeats this check with the same size, so a buffer that is too short
  // is reported under this context when the call comes through the variant.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileInformationClass::encode", c, size()));
  return std::visit([&](const auto& r) { return r.encode(c); }, value);
}

// The table is indexed by the variant's alternative, not by the level number, so its order must
// match the order of the types in value. Reordering the variant would still compile and return
// wrong names.
const char* FileInformationClass::name() const {
  static constexpr std::array<const char*, 12> kRecords{
      "FileBasicInformation",         "FileStandardInformation",      "FileAttributeTagInformation",
      "FileBothDirectoryInformation", "FileFullDirectoryInformation", "FileNamesInformation",
      "FileDirectoryInformation",     "FileEndOfFileInformation",     "FileDispositionInformation",
      "FileRenameInformation",        "FileAllocationInformation",    "FileStreamInformation"};
  return kRecords[value.index()];
}

// The generic lambda needs a size() on every alternative, including the fixed-size records.
std::size_t FileInformationClass::size() const {
  return std::visit([](const auto& r) { return r.size(); }, value);
}

// The short names follow the same variant order as the table in name(), so both must change
// together. The record's text goes inside the brackets, as in "EndOfFile(FileEndOfFileInformation
// { end_of_file: 5 })".
std::string FileInformationClass::debug() const {
  static constexpr std::array<const char*, 12> kNames{"Basic",         "Standard", "AttributeTag", "BothDirectory",
                                                      "FullDirectory", "Names",    "Directory",    "EndOfFile",
                                                      "Disposition",   "Rename",   "Allocation",   "Stream"};
  return std::string(kNames[value.index()]) + "(" + std::visit([](const auto& r) { return r.debug(); }, value) + ")";
}

// ---- volume records

core::EncodeResult<void> FileFsVolumeInformation::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileFsVolumeInformation::encode", c, size()));
  // As in the rename record, the length includes the two-byte terminator: the label "DATA" gives 8
  // + 2 = 10, and with the 17 fixed bytes the record takes 27. An empty label still sends a length
  // of 2.
  const std::uint32_t len = TESSEL_TRY(
      name_len32(utf16_byte_len(volume_label) + 2, "FileFsVolumeInformation::encode", "volume_label_length", c));
  c.write_i64(volume_creation_time);
  c.write_u32(volume_serial_number);
  c.write_u32(len);
  c.write_u8(supports_objects.value ? 1 : 0);
  write_utf16(c, volume_label);
  c.write_u16(0);
  return {};
}
std::size_t FileFsVolumeInformation::size() const { return kFixed + utf16_byte_len(volume_label) + 2; }
std::string FileFsVolumeInformation::debug() const {
  return "FileFsVolumeInformation { volume_creation_time: " + dec(volume_creation_time) +
         ", volume_serial_number: " + dec(volume_serial_number) + ", supports_objects: " + supports_objects.debug() +
         ", volume_label: " + name_len(volume_label) + " }";
}

core::EncodeResult<void> FileFsSizeInformation::encode(WriteCursor& c) const {
  // The counts are in allocation units, not bytes: 1000 units of 8 sectors of 512 bytes stand for
  // 4,096,000 bytes. The record takes 24 bytes.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileFsSizeInformation::encode", c, kSize));
  c.write_i64(total_alloc_units);
  c.write_i64(available_alloc_units);
  c.write_u32(sectors_per_alloc_unit);
  c.write_u32(bytes_per_sector);
  return {};
}
std::string FileFsSizeInformation::debug() const {
  return "FileFsSizeInformation { total_alloc_units: " + dec(total_alloc_units) +
         ", available_alloc_units: " + dec(available_alloc_units) +
         ", sectors_per_alloc_unit: " + dec(sectors_per_alloc_unit) + ", bytes_per_sector: " + dec(bytes_per_sector) +
         " }";
}

core::EncodeResult<void> FileFsFullSizeInformation::encode(WriteCursor& c) const {
  // Carries two free-space counts, the caller's before the actual one. Both are i64, so swapping
  // them would go unnoticed by the compiler. The record takes 32 bytes.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileFsFullSizeInformation::encode", c, kSize));
  c.write_i64(total_alloc_units);
  c.write_i64(caller_available_alloc_units);
  c.write_i64(actual_available_alloc_units);
  c.write_u32(sectors_per_alloc_unit);
  c.write_u32(bytes_per_sector);
  return {};
}
std::string FileFsFullSizeInformation::debug() const {
  return "FileFsFullSizeInformation { total_alloc_units: " + dec(total_alloc_units) +
         ", caller_available_alloc_units: " + dec(caller_available_alloc_units) +
         ", actual_available_alloc_units: " + dec(actual_available_alloc_units) +
         ", sectors_per_alloc_unit: " + dec(sectors_per_alloc_unit) + ", bytes_per_sector: " + dec(bytes_per_sector) +
         " }";
}

core::EncodeResult<void> FileFsAttributeInformation::encode(WriteCursor& c) const {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileFsAttributeInformation::encode", c, size()));
  // Unlike volume_label, this name has no terminator, so nothing is added to its length: "NTFS"
  // gives 8, and the record takes 12 + 8 = 20 bytes.
  const std::uint32_t len = TESSEL_TRY(
      name_len32(utf16_byte_len(file_system_name), "FileFsAttributeInformation::encode", "file_system_name_length", c));
  c.write_u32(file_system_attributes.bits);
  c.write_u32(max_component_name_len);
  c.write_u32(len);
  write_utf16(c, file_system_name);
  return {};
}
std::size_t FileFsAttributeInformation::size() const { return kFixed + utf16_byte_len(file_system_name); }
// The file system name is printed in full, where other names appear as a length; quotes inside it
// are not escaped.
std::string FileFsAttributeInformation::debug() const {
  return "FileFsAttributeInformation { file_system_attributes: " + file_system_attributes.debug() +
         ", max_component_name_len: " + dec(max_component_name_len) + ", file_system_name: \"" + file_system_name +
         "\" }";
}

core::EncodeResult<void> FileFsDeviceInformation::encode(WriteCursor& c) const {
  // Two u32 fields, 8 bytes in all; the characteristics are sent as their raw bits.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileFsDeviceInformation::encode", c, kSize));
  c.write_u32(device_type);
  c.write_u32(characteristics.bits);
  return {};
}
std::string FileFsDeviceInformation::debug() const {
  return "FileFsDeviceInformation { device_type: " + dec(device_type) +
         ", characteristics: " + characteristics.debug() + " }";
}

core::EncodeResult<void> FileSystemInformationClass::encode(WriteCursor& c) const {
  // Works like FileInformationClass::encode: one check against the active record's size, then that
  // record's own encode.
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::FileSystemInformationClass::encode", c, size()));
  return std::visit([&](const auto& r) { return r.encode(c); }, value);
}

// This order follows the variant and not the level numbers: the device record is level 4 but
// stands last. A new alternative needs an entry at the same position here and in debug().
const char* FileSystemInformationClass::name() const {
  static constexpr std::array<const char*, 5> kRecords{"FileFsVolumeInformation", "FileFsSizeInformation",
                                                       "FileFsAttributeInformation", "FileFsFullSizeInformation",
                                                       "FileFsDeviceInformation"};
  return kRecords[value.index()];
}

std::size_t FileSystemInformationClass::size() const {
  return std::visit([](const auto& r) { return r.size(); }, value);
}

// The full record name is used as the wrapper, so it appears twice, as in
// "FileFsSizeInformation(FileFsSizeInformation { ... })".
std::string FileSystemInformationClass::debug() const {
  static constexpr std::array<const char*, 5> kNames{"FileFsVolumeInformation", "FileFsSizeInformation",
                                                     "FileFsAttributeInformation", "FileFsFullSizeInformation",
                                                     "FileFsDeviceInformation"};
  return std::string(kNames[value.index()]) + "(" + std::visit([](const auto& r) { return r.debug(); }, value) + ")";
}

}  // namespace tessel::rdpdr
