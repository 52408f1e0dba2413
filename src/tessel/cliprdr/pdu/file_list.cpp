/*
 * Converts file descriptors, and the counted list that holds them, to and from their fixed-size
 * wire form. A flags word at the front tells which of attributes, write time and file size are
 * valid: decoding turns an unset bit into an empty optional, and encoding sets the bit from the
 * optional, so absent and zero stay distinct. The name has no such bit and is read and written
 * each time. The list code runs through the descriptors in order and stops at the first error.
 */
#include "tessel/cliprdr/pdu/file_list.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "tessel/core/int.hpp"
#include "tessel/core/padding.hpp"
#include "tessel/pdu/utils.hpp"

namespace tessel::cliprdr {
namespace {

constexpr std::uint32_t kFdAttributes = 0x4;         // FD_ATTRIBUTES
constexpr std::uint32_t kFdWriteTime = 0x20;         // FD_WRITESTIME
constexpr std::uint32_t kFdFileSize = 0x40;          // FD_FILESIZE
// Set on each descriptor written; decode() does not look at it.
constexpr std::uint32_t kFdShowProgressUi = 0x4000;  // FD_SHOWPROGRESSUI

std::string optional_debug(const std::optional<std::uint64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}

}  // namespace

std::string ClipboardFileAttributes::debug() const {
  return detail::flags_debug(
      bits,
      {{0x1, "READONLY"}, {0x2, "HIDDEN"}, {0x4, "SYSTEM"}, {0x10, "DIRECTORY"}, {0x20, "ARCHIVE"}, {0x80, "NORMAL"}});
}

std::string FileDescriptor::wire_name() const {
  // An empty path is treated as none, since joining it would put a stray backslash in front of the
  // name.
  if (relative_path && !relative_path->empty()) return *relative_path + "\\" + name;
  return name;
}

DecodeResult<FileDescriptor> FileDescriptor::decode(core::ReadCursor& cursor) {
  // One check covers the whole record, so the reads and skips below need none: 4 + 32 + 4 + 16 + 8
  // + 8 + 520 = 592.
  TESSEL_TRY(core::require_remaining("FileDescriptor::decode", cursor, kSize));
  FileDescriptor fd;
  const std::uint32_t flags = cursor.read_u32();
  cursor.advance(32);
  // Read whether or not its flag is set, because the fields have fixed places and leaving one out
  // would shift the rest.
  const std::uint32_t attributes = cursor.read_u32();
  if ((flags & kFdAttributes) != 0) fd.attributes = ClipboardFileAttributes(attributes);
  cursor.advance(16);
  const std::uint64_t write_time = cursor.read_u64();
  if ((flags & kFdWriteTime) != 0) fd.last_write_time = write_time;
  // The high half comes first here, the reverse of the position in a file contents request.
  const std::uint32_t size_high = cursor.read_u32();
  const std::uint32_t size_low = cursor.read_u32();
  if ((flags & kFdFileSize) != 0) fd.file_size = pdu::combine_u64(size_low, size_high);
  fd.name = TESSEL_TRY(pdu::decode_string(cursor.read_slice(kNameLength), pdu::StringEncoding::Utf16, true));
  return fd;
}

EncodeResult<void> FileDescriptor::encode(core::WriteCursor& cursor) const {
  constexpr const char* kContext = "FileDescriptor::encode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, kSize));
  const std::string wire = wire_name();
  const std::size_t units = pdu::utf16_len(wire);
  // Counts UTF-16 units of the joined path and name plus a 2-byte terminator: 259 units need 520
  // bytes and fit, 260 need 522 and fail. Checking before the first write leaves the cursor where
  // it was.
  if (units * 2 + 2 > kNameLength)
    return core::fail(core::invalid_field_err<core::EncodeError>(
        kContext, "cFileName", "encoded wire name exceeds NAME_LENGTH (520 bytes)", cursor.pos()));

  std::uint32_t flags = kFdShowProgressUi;
  if (attributes) flags |= kFdAttributes;
  if (last_write_time) flags |= kFdWriteTime;
  if (file_size) flags |= kFdFileSize;
  cursor.write_u32(flags);
  core::write_padding(cursor, 32);
  // An absent value is written as 0 to keep the layout; the flag left unset above is what marks it
  // as absent.
  cursor.write_u32(attributes ? attributes->bits : 0);
  core::write_padding(cursor, 16);
  cursor.write_u64(last_write_time.value_or(0));
  const auto [low, high] = pdu::split_u64(file_size.value_or(0));
  cursor.write_u32(high);
  cursor.write_u32(low);
  cursor.write_slice(pdu::to_utf16_bytes(wire));
  // Fills the name field up to its 520 bytes. The check above leaves at least 2 of them, the room
  // for the terminator; "a.txt" takes 10 and 510 follow.
  core::write_padding(cursor, kNameLength - units * 2);
  return {};
}

std::string FileDescriptor::debug() const {
  return fmt::format(
      "FileDescriptor {{ attributes: {}, last_write_time: {}, file_size: {}, name: <{} bytes>, relative_path: {} }}",
      attributes ? "Some(" + attributes->debug() + ")" : std::string("None"), optional_debug(last_write_time),
      optional_debug(file_size), name.size(),
      relative_path ? fmt::format("Some(<{} bytes>)", relative_path->size()) : std::string("None"));
}

DecodeResult<PackedFileList> PackedFileList::decode(core::ReadCursor& cursor) {
  constexpr const char* kContext = "PackedFileList::decode";
  TESSEL_TRY(core::require_remaining(kContext, cursor, 4));
  const std::size_t at = cursor.pos();
  const std::uint32_t count = cursor.read_u32();
  if (count > kMaxItems)
    return core::fail(
        core::invalid_field_err<core::DecodeError>(kContext, "cItems", "file count exceeds maximum of 100000", at));
  PackedFileList list;
  // Room only for the descriptors the data can hold, whatever cItems says.
  list.files.reserve(std::min<std::size_t>(count, cursor.remaining() / FileDescriptor::kSize));
  // With cItems 5 and 1184 bytes left, 2 places are reserved, 2 descriptors are read and the third
  // fails, so a truncated list is an error and not a shorter list.
  for (std::uint32_t i = 0; i < count; ++i) list.files.push_back(TESSEL_TRY(FileDescriptor::decode(cursor)));
  return list;
}

EncodeResult<void> PackedFileList::encode(core::WriteCursor& cursor) const {
  TESSEL_TRY(core::require_remaining("PackedFileList::encode", cursor, 4));
  auto count = core::try_narrow<std::uint32_t>(files.size());
  if (!count)
    return core::fail(core::invalid_field_err_with_source<core::EncodeError>(
        "CLIPRDR_FILELIST", "cItems", "too many elements", std::nullopt, count.error()));
  cursor.write_u32(*count);
  // A descriptor refused here leaves the count and the earlier descriptors already written, so the
  // output is usable only when the call succeeds.
  for (const FileDescriptor& fd : files) TESSEL_TRY(fd.encode(cursor));
  return {};
}

std::string PackedFileList::debug() const { return fmt::format("PackedFileList {{ files: {} }}", files.size()); }

}  // namespace tessel::cliprdr
