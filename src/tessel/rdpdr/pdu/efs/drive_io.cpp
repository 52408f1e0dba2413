/*
 * Decodes the bodies of device I/O requests for redirected drives and printers, and renders the
 * requests as debug text. The caller has already decoded the DeviceIoRequest header;
 * ServerDriveIoRequest::decode and PrinterIoRequest::decode pick a body decoder by its major
 * function, and the chosen request keeps a copy of the header. Body decoders share one cursor that
 * moves forward: they check that the fixed part is there, read it in wire order, and check a
 * length taken from the message before using it. An error from any step ends the decoding and goes
 * back to the caller. Debug text gives sizes in place of paths and raw data.
 */
#include "tessel/rdpdr/pdu/efs/drive_io.hpp"

#include <array>

#include "tessel/rdpdr/pdu/text.hpp"

namespace tessel::rdpdr {

using core::DecodeError;
using core::ReadCursor;

namespace {

// Takes 64 bits, so one helper serves the single-byte fields, the 32-bit lengths and the 64-bit
// offsets, and a byte prints as a number, not as a character.
std::string dec(std::uint64_t v) { return std::to_string(v); }

// Size of the fixed part that most request bodies here start with. The fields read and the padding
// skipped must add up to it in each decoder, for example 4 + 8 + 20 for a read, or the variable
// part would be read from the wrong place.
constexpr std::size_t kFixed = 32;

// Bit 0x20 stands here twice, since the same bit means traverse for a directory and execute for a
// file. The array size has to follow the entries: one too many does not compile, while a spare
// place is silently filled with a default entry.
constexpr std::array<FlagName, 21> kDesiredAccessNames{{
    {0x1, "FILE_READ_DATA_OR_FILE_LIST_DIRECTORY"},
    {0x2, "FILE_WRITE_DATA_OR_FILE_ADD_FILE"},
    {0x4, "FILE_APPEND_DATA_OR_FILE_ADD_SUBDIRECTORY"},
    {0x8, "FILE_READ_EA"},
    {0x10, "FILE_WRITE_EA"},
    {0x20, "FILE_TRAVERSE"},
    {0x40, "FILE_DELETE_CHILD"},
    {0x20, "FILE_EXECUTE"},
    {0x80, "FILE_READ_ATTRIBUTES"},
    {0x100, "FILE_WRITE_ATTRIBUTES"},
    {0x10000, "DELETE"},
    {0x20000, "READ_CONTROL"},
    {0x40000, "WRITE_DAC"},
    {0x80000, "WRITE_OWNER"},
    {0x100000, "SYNCHRONIZE"},
    {0x1000000, "ACCESS_SYSTEM_SECURITY"},
    {0x2000000, "MAXIMUM_ALLOWED"},
    {0x10000000, "GENERIC_ALL"},
    {0x20000000, "GENERIC_EXECUTE"},
    {0x40000000, "GENERIC_WRITE"},
    {0x80000000, "GENERIC_READ"},
}};

constexpr std::array<FlagName, 3> kSharedAccessNames{{
    {0x1, "FILE_SHARE_READ"},
    {0x2, "FILE_SHARE_WRITE"},
    {0x4, "FILE_SHARE_DELETE"},
}};

// The entries are not in numeric order, 0x400 stands after 0x8000, so a search that relies on
// sorted values would not work on this table.
constexpr std::array<FlagName, 21> kCreateOptionsNames{{
    {0x1, "FILE_DIRECTORY_FILE"},
    {0x2, "FILE_WRITE_THROUGH"},
    {0x4, "FILE_SEQUENTIAL_ONLY"},
    {0x8, "FILE_NO_INTERMEDIATE_BUFFERING"},
    {0x10, "FILE_SYNCHRONOUS_IO_ALERT"},
    {0x20, "FILE_SYNCHRONOUS_IO_NONALERT"},
    {0x40, "FILE_NON_DIRECTORY_FILE"},
    {0x100, "FILE_COMPLETE_IF_OPLOCKED"},
    {0x200, "FILE_NO_EA_KNOWLEDGE"},
    {0x800, "FILE_RANDOM_ACCESS"},
    {0x1000, "FILE_DELETE_ON_CLOSE"},
    {0x2000, "FILE_OPEN_BY_FILE_ID"},
    {0x4000, "FILE_OPEN_FOR_BACKUP_INTENT"},
    {0x8000, "FILE_NO_COMPRESSION"},
    {0x400, "FILE_OPEN_REMOTE_INSTANCE"},
    {0x10000, "FILE_OPEN_REQUIRING_OPLOCK"},
    {0x20000, "FILE_DISALLOW_EXCLUSIVE"},
    {0x100000, "FILE_RESERVE_OPFILTER"},
    {0x200000, "FILE_OPEN_REPARSE_POINT"},
    {0x400000, "FILE_OPEN_NO_RECALL"},
    {0x800000, "FILE_OPEN_FOR_FREE_SPACE_QUERY"},
}};

constexpr std::array<FlagName, 13> kSecurityInformationNames{{
    {0x1, "OWNER"},
    {0x2, "GROUP"},
    {0x4, "DACL"},
    {0x8, "SACL"},
    {0x10, "LABEL"},
    {0x20, "ATTRIBUTE"},
    {0x40, "SCOPE"},
    {0x80, "PROCESS_TRUST_LABEL"},
    {0x10000, "BACKUP"},
    {0x10000000, "UNPROTECTED_SACL"},
    {0x20000000, "UNPROTECTED_DACL"},
    {0x40000000, "PROTECTED_SACL"},
    {0x80000000, "PROTECTED_DACL"},
}};

constexpr std::array<FlagName, 4> kInformationNames{{
    {0x0, "FILE_SUPERSEDED"},
    {0x1, "FILE_OPENED"},
    {0x2, "FILE_CREATED"},
    {0x3, "FILE_OVERWRITTEN"},
}};

// With no default label, compilers that check enum switches can report an enumerator that has no
// name here. The "?" is for a value that matches no enumerator.
const char* lock_operation_name(LockOperation op) {
  switch (op) {
    case LockOperation::Shared:
      return "Shared";
    case LockOperation::Exclusive:
      return "Exclusive";
    case LockOperation::Unlock:
      return "Unlock";
    case LockOperation::UnlockMultiple:
      return "UnlockMultiple";
  }
  return "?";
}

// Copies the bytes, so that a decoded request does not depend on the message buffer the slice came
// from.
std::vector<std::uint8_t> owned(core::Bytes bytes) { return {bytes.begin(), bytes.end()}; }

// Keeps the path itself out of debug text: a size of 12 with a NUL inside gives "<12 bytes, holds
// NUL>".
std::string path_debug(const std::string& path, bool holds_nul) {
  return "<" + dec(utf16_byte_len(path)) + " bytes" + (holds_nul ? ", holds NUL" : "") + ">";
}

}  // namespace

std::string DesiredAccess::debug() const { return flags_debug("DesiredAccess", bits, kDesiredAccessNames); }
std::string SharedAccess::debug() const { return flags_debug("SharedAccess", bits, kSharedAccessNames); }
std::string CreateOptions::debug() const { return flags_debug("CreateOptions", bits, kCreateOptionsNames); }
std::string SecurityInformation::debug() const {
  return flags_debug("SecurityInformation", bits, kSecurityInformationNames);
}
std::string Information::debug() const { return flags_debug("Information", bits, kInformationNames); }
// There is no name table for control codes, so the raw number is shown in hex.
std::string AnyIoCtlCode::debug() const { return "AnyIoCtlCode(" + hex_u32_upper(value) + ")"; }

// Decodes the control request and then takes the input buffer that follows it. The plain
// DeviceControlRequest decode, which ServerDriveIoRequest::decode uses, does not return these
// bytes, so a caller that needs them has to come through here.
core::DecodeResult<DecodedDeviceControlRequest> DecodedDeviceControlRequest::decode_with_input_buffer(
    const DeviceIoRequest& header, ReadCursor& cursor) {
  DecodedDeviceControlRequest r;
  r.request = TESSEL_TRY(DeviceControlRequest<AnyIoCtlCode>::decode(header, cursor));
  // The length comes from the message itself, so it has to be compared with the bytes left before
  // the slice is taken.
  TESSEL_TRY(core::require_remaining("DeviceControlRequest", cursor, r.request.input_buffer_length));
  r.input_buffer = owned(cursor.read_slice(r.request.input_buffer_length));
  return r;
}

std::string DecodedDeviceControlRequest::debug() const {
  return "DecodedDeviceControlRequest { request: " + request.debug() + ", input_buffer: <" + dec(input_buffer.size()) +
         " bytes> }";
}

// The fixed part is 4 + 8 + 4 + 4 + 4 + 4 + 4 = 32 bytes and ends with the path length; the path
// follows at once, with no padding between.
core::DecodeResult<DeviceCreateRequest> DeviceCreateRequest::decode(const DeviceIoRequest& header, ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("DeviceCreateRequest", cursor, kFixed));
  DeviceCreateRequest r;
  r.device_io_request = header;
  r.desired_access = DesiredAccess(cursor.read_u32());
  r.allocation_size = cursor.read_u64();
  r.file_attributes = FileAttributes(cursor.read_u32());
  r.shared_access = SharedAccess(cursor.read_u32());
  // Stored without a check, like the flag fields around it: an unknown disposition does not fail
  // the decoding, so the code that carries out the request has to deal with it.
  r.create_disposition.value = cursor.read_u32();
  r.create_options = CreateOptions(cursor.read_u32());
  const std::uint32_t path_len = cursor.read_u32();
  // The length counts bytes, not characters. The first check covered the fixed 32 bytes only, so
  // the path needs its own.
  TESSEL_TRY(core::require_remaining("DeviceCreateRequest", cursor, path_len));
  // The lossy conversion has no error to return, so malformed UTF-16 does not reject a create
  // request, unlike the strict conversion in the directory query.
  r.path = utf16_lossy(cursor.read_slice(path_len));
  // Only NULs at the end are removed. One inside the path stays, and debug() marks it through
  // holds_nul().
  strip_trailing_nuls(r.path);
  return r;
}

std::string DeviceCreateRequest::debug() const {
  return "DeviceCreateRequest { device_io_request: " + device_io_request.debug() +
         ", desired_access: " + desired_access.debug() + ", allocation_size: " + dec(allocation_size) +
         ", file_attributes: " + file_attributes.debug() + ", shared_access: " + shared_access.debug() +
         ", create_disposition: " + create_disposition.debug() + ", create_options: " + create_options.debug() +
         ", path: " + path_debug(path, holds_nul()) + " }";
}

core::DecodeResult<DeviceReadRequest> DeviceReadRequest::decode(const DeviceIoRequest& header, ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::DeviceReadRequest::decode", cursor, kFixed));
  DeviceReadRequest r;
  r.device_io_request = header;
  // The number of bytes the server asks for, not of bytes that follow, so the message gives
  // nothing to check it against. Any 32-bit value gets through, and the code that serves the read
  // must set its own limit before it allocates.
  r.length = cursor.read_u32();
  r.offset = cursor.read_u64();
  // Padding that fills the fixed part, 4 + 8 + 20 = 32; skipping it leaves the cursor at the end
  // of the request.
  cursor.advance(20);
  return r;
}

std::string DeviceReadRequest::debug() const {
  return "DeviceReadRequest { device_io_request: " + device_io_request.debug() + ", length: " + dec(length) +
         ", offset: " + dec(offset) + " }";
}

// Checks twice: first the 32 fixed bytes, which hold the data length, then the data. With a length
// of 5 the body must have at least 37 bytes.
core::DecodeResult<DeviceWriteRequest> DeviceWriteRequest::decode(const DeviceIoRequest& header, ReadCursor& cursor) {
  constexpr const char* ctx = "tessel_rdpdr::pdu::efs::DeviceWriteRequest::decode";
  TESSEL_TRY(core::require_remaining(ctx, cursor, kFixed));
  DeviceWriteRequest r;
  r.device_io_request = header;
  // Not kept in the request: after decoding, write_data.size() is the length, so the two cannot
  // disagree.
  const std::uint32_t len = cursor.read_u32();
  r.offset = cursor.read_u64();
  // The data starts after the padding, at byte 32 of the body and not at byte 12, where the offset
  // field ends.
  cursor.advance(20);
  TESSEL_TRY(core::require_remaining(ctx, cursor, len));
  r.write_data = owned(cursor.read_slice(len));
  return r;
}

std::string DeviceWriteRequest::debug() const {
  return "DeviceWriteRequest { device_io_request: " + device_io_request.debug() + ", offset: " + dec(offset) +
         ", write_data: <" + dec(write_data.size()) + " bytes> }";
}

core::DecodeResult<ServerDriveQueryInformationRequest> ServerDriveQueryInformationRequest::decode(
    const DeviceIoRequest& header, ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("ServerDriveQueryInformationRequest", cursor, kFixed));
  ServerDriveQueryInformationRequest r;
  r.device_io_request = header;
  // Any level is accepted here, while the set, volume and directory requests refuse levels outside
  // their lists. Whoever answers the query must handle an unknown one.
  r.file_info_class_lvl.value = cursor.read_u32();
  const std::uint32_t len = cursor.read_u32();
  cursor.advance(24);
  // The buffer is not used but still has to be there: a length beyond the message fails the
  // request, and a good one lets the cursor move past the whole request.
  TESSEL_TRY(core::require_remaining("ServerDriveQueryInformationRequest", cursor, len));
  cursor.advance(len);  // QueryBuffer, not used
  return r;
}

std::string ServerDriveQueryInformationRequest::debug() const {
  return "ServerDriveQueryInformationRequest { device_io_request: " + device_io_request.debug() +
         ", file_info_class_lvl: " + file_info_class_lvl.debug() + " }";
}

core::DecodeResult<ServerDriveSetInformationRequest> ServerDriveSetInformationRequest::decode(
    const DeviceIoRequest& header, ReadCursor& cursor) {
  TESSEL_TRY(
      core::require_remaining("tessel_rdpdr::pdu::efs::ServerDriveSetInformationRequest::decode", cursor, kFixed));
  ServerDriveSetInformationRequest r;
  r.device_io_request = header;
  // Taken before the read, so that the error points at the first byte of the level; after it the
  // position would be 4 too far.
  const std::size_t at = cursor.pos();
  const FileInformationClassLevel level{cursor.read_u32()};
  // The level decides how the buffer is parsed, so an unlisted one is refused before the length is
  // even read. A new level needs a case here as well as support in FileInformationClass::decode.
  switch (level.value) {
    case FileInformationClassLevel::FILE_BASIC_INFORMATION:
    case FileInformationClassLevel::FILE_RENAME_INFORMATION:
    case FileInformationClassLevel::FILE_DISPOSITION_INFORMATION:
    case FileInformationClassLevel::FILE_ALLOCATION_INFORMATION:
    case FileInformationClassLevel::FILE_END_OF_FILE_INFORMATION:
      break;
    default:
      return core::fail(core::invalid_field_err<DecodeError>(
          "ServerDriveSetInformationRequest::decode", "file_information_class_level", "received invalid level", at));
  }
  const std::uint32_t len = cursor.read_u32();
  cursor.advance(24);
  // Only the 32 fixed bytes have been checked so far. The length is handed on as the message gave
  // it, so checking it against the bytes left is up to FileInformationClass::decode.
  r.set_buffer = TESSEL_TRY(FileInformationClass::decode(level, len, cursor));
  return r;
}

std::string ServerDriveSetInformationRequest::debug() const {
  return "ServerDriveSetInformationRequest { device_io_request: " + device_io_request.debug() +
         ", set_buffer: " + set_buffer.debug() + " }";
}

core::DecodeResult<ServerDriveQueryVolumeInformationRequest> ServerDriveQueryVolumeInformationRequest::decode(
    const DeviceIoRequest& header, ReadCursor& cursor) {
  constexpr const char* ctx = "tessel_rdpdr::pdu::efs::ServerDriveQueryVolumeInformationRequest::decode";
  TESSEL_TRY(core::require_remaining(ctx, cursor, kFixed));
  ServerDriveQueryVolumeInformationRequest r;
  r.device_io_request = header;
  const std::size_t at = cursor.pos();
  r.fs_info_class_lvl.value = cursor.read_u32();
  // The accepted levels have gaps: 2 and 6 are refused though they lie between accepted ones, so a
  // range check could not replace the list.
  switch (r.fs_info_class_lvl.value) {
    case 1:
    case 3:
    case 4:
    case 5:
    case 7:
      break;
    default:
      return core::fail(core::invalid_field_err<DecodeError>("ServerDriveQueryVolumeInformationRequest::decode",
                                                             "fs_info_class_lvl", "received invalid level", at));
  }
  const std::uint32_t len = cursor.read_u32();
  cursor.advance(24);
  TESSEL_TRY(core::require_remaining(ctx, cursor, len));
  cursor.advance(len);  // QueryVolumeBuffer, not used
  return r;
}

std::string ServerDriveQueryVolumeInformationRequest::debug() const {
  return "ServerDriveQueryVolumeInformationRequest { device_io_request: " + device_io_request.debug() +
         ", fs_info_class_lvl: " + fs_info_class_lvl.debug() + " }";
}

// The fixed part is 4 + 1 + 4 + 23 = 32 bytes; the single-byte field puts the path length at byte
// 5, off any 4-byte boundary. The path follows the padding.
core::DecodeResult<ServerDriveQueryDirectoryRequest> ServerDriveQueryDirectoryRequest::decode(
    const DeviceIoRequest& header, ReadCursor& cursor) {
  constexpr const char* ctx = "tessel_rdpdr::pdu::efs::ServerDriveQueryDirectoryRequest::decode";
  TESSEL_TRY(core::require_remaining(ctx, cursor, kFixed));
  ServerDriveQueryDirectoryRequest r;
  r.device_io_request = header;
  const std::size_t at = cursor.pos();
  r.file_info_class_lvl.value = cursor.read_u32();
  switch (r.file_info_class_lvl.value) {
    case 1:
    case 2:
    case 3:
    case 12:
      break;
    default:
      return core::fail(core::invalid_field_err<DecodeError>("ServerDriveQueryDirectoryRequest::decode",
                                                             "file_info_class_lvl", "received invalid level", at));
  }
  // Kept as the raw byte; any value other than 0 counts as an initial query below.
  r.initial_query = cursor.read_u8();
  const std::uint32_t path_len = cursor.read_u32();
  cursor.advance(23);
  TESSEL_TRY(core::require_remaining(ctx, cursor, path_len));
  // Position of the path's first byte in the message, saved before the slice moves the cursor, so
  // that a conversion error can refer to it.
  const std::size_t path_at = cursor.pos();
  // Read even when this is not an initial query, so that the cursor ends after the path in both
  // cases. The path of a follow-up query is then dropped: r.path stays empty, and malformed text
  // in it causes no error.
  core::Bytes path = cursor.read_slice(path_len);
  // The whole path: cutting at an inner NUL would let the checked and the used path differ.
  if (r.initial_query != 0) r.path = TESSEL_TRY(utf16_strict(path, path_at));
  return r;
}

std::string ServerDriveQueryDirectoryRequest::debug() const {
  return "ServerDriveQueryDirectoryRequest { device_io_request: " + device_io_request.debug() +
         ", file_info_class_lvl: " + file_info_class_lvl.debug() + ", initial_query: " + dec(initial_query) +
         ", path: " + path_debug(path, holds_nul()) + " }";
}

// The whole request is the fixed part, 1 + 4 + 27 = 32 bytes, so one check covers every read. The
// tree flag and the filter are passed on as received.
core::DecodeResult<ServerDriveNotifyChangeDirectoryRequest> ServerDriveNotifyChangeDirectoryRequest::decode(
    const DeviceIoRequest& header, ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("tessel_rdpdr::pdu::efs::ServerDriveNotifyChangeDirectoryRequest::decode", cursor,
                                     kFixed));
  ServerDriveNotifyChangeDirectoryRequest r;
  r.device_io_request = header;
  r.watch_tree = cursor.read_u8();
  r.completion_filter = cursor.read_u32();
  cursor.advance(27);
  return r;
}

std::string ServerDriveNotifyChangeDirectoryRequest::debug() const {
  return "ServerDriveNotifyChangeDirectoryRequest { device_io_request: " + device_io_request.debug() +
         ", watch_tree: " + dec(watch_tree) + ", completion_filter: " + dec(completion_filter) + " }";
}

core::DecodeResult<ServerDriveLockControlRequest> ServerDriveLockControlRequest::decode(const DeviceIoRequest& header,
                                                                                        ReadCursor& cursor) {
  constexpr const char* ctx = "tessel_rdpdr::pdu::efs::ServerDriveLockControlRequest::decode";
  TESSEL_TRY(core::require_remaining(ctx, cursor, kFixed));
  ServerDriveLockControlRequest r;
  r.device_io_request = header;
  const std::size_t at = cursor.pos();
  const std::uint32_t op = cursor.read_u32();
  // Checked before the cast, because a static_cast to the enum would accept any number. Both 2 and
  // 5 are valid; 1 and 6 are not.
  if (op < 2 || op > 5)
    return core::fail(
        core::invalid_field_err<DecodeError>("LockOperation::try_from", "value", "invalid lock operation", at));
  r.operation = static_cast<LockOperation>(op);
  // Only the lowest bit counts: 3 means wait, 2 does not.
  r.wait = (cursor.read_u32() & 1) != 0;
  // The count is not trusted until the check below. For example, 0x10000000 locks need 0x100000000
  // bytes, which is 0 when cut to 32 bits.
  const std::uint32_t num_locks = cursor.read_u32();
  cursor.advance(20);
  // In 64 bits: 16 x NumLocks wraps in 32 and would let a short message pass the check.
  TESSEL_TRY(core::require_remaining(ctx, cursor, std::uint64_t{16} * num_locks));
  // Each entry is two 64-bit fields, the 16 bytes per lock already checked above, so the reads
  // need no check of their own and the list cannot outgrow the message. A count of 0 gives an
  // empty list.
  for (std::uint32_t k = 0; k < num_locks; ++k) {
    RdpLockInfo lock;
    lock.length = cursor.read_u64();
    lock.offset = cursor.read_u64();
    r.locks.push_back(lock);
  }
  return r;
}

std::string ServerDriveLockControlRequest::debug() const {
  std::string out = "ServerDriveLockControlRequest { device_io_request: " + device_io_request.debug() +
                    ", operation: " + lock_operation_name(operation) + ", wait: " + (wait ? "true" : "false") +
                    ", locks: [";
  for (std::size_t k = 0; k < locks.size(); ++k) {
    if (k) out += ", ";
    out += "RdpLockInfo { length: " + dec(locks[k].length) + ", offset: " + dec(locks[k].offset) + " }";
  }
  return out + "] }";
}

// Needs and reads only the first 4 bytes, not the 32 of the other bodies. Whatever follows stays
// unread, so the cursor is not at the end of the request if the sender added a length and padding.
core::DecodeResult<ServerDriveQuerySecurityRequest> ServerDriveQuerySecurityRequest::decode(
    const DeviceIoRequest& header, ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("ServerDriveQuerySecurityRequest", cursor, 4));
  return ServerDriveQuerySecurityRequest{header, SecurityInformation(cursor.read_u32())};
}

std::string ServerDriveQuerySecurityRequest::debug() const {
  return "ServerDriveQuerySecurityRequest { device_io_request: " + device_io_request.debug() +
         ", security_information: " + security_information.debug() + " }";
}

core::DecodeResult<ServerDriveSetSecurityRequest> ServerDriveSetSecurityRequest::decode(const DeviceIoRequest& header,
                                                                                        ReadCursor& cursor) {
  TESSEL_TRY(core::require_remaining("ServerDriveSetSecurityRequest", cursor, kFixed));
  ServerDriveSetSecurityRequest r;
  r.device_io_request = header;
  r.security_information = SecurityInformation(cursor.read_u32());
  const std::uint32_t len = cursor.read_u32();
  cursor.advance(24);
  TESSEL_TRY(core::require_remaining("ServerDriveSetSecurityRequest", cursor, len));
  // The descriptor is kept as raw bytes and not parsed, so its contents are still unchecked when
  // the request reaches its handler.
  r.security_descriptor = owned(cursor.read_slice(len));
  return r;
}

std::string ServerDriveSetSecurityRequest::debug() const {
  return "ServerDriveSetSecurityRequest { device_io_request: " + device_io_request.debug() +
         ", security_information: " + security_information.debug() + ", security_descriptor: <" +
         dec(security_descriptor.size()) + " bytes> }";
}

// Expects the cursor just after the header, at the first byte of the body. The minor function
// matters for directory control only and is ignored for the rest.
core::DecodeResult<ServerDriveIoRequest> ServerDriveIoRequest::decode(const DeviceIoRequest& header,
                                                                      ReadCursor& cursor) {
  switch (header.major_function) {
    case MajorFunction::Create:
      return ServerDriveIoRequest{TESSEL_TRY(DeviceCreateRequest::decode(header, cursor))};
    case MajorFunction::Close:
      // A close, like a flush below, is made from the header alone: the cursor does not move, and
      // bytes after the header are neither required nor checked.
      return ServerDriveIoRequest{DeviceCloseRequest{header}};
    case MajorFunction::Read:
      return ServerDriveIoRequest{TESSEL_TRY(DeviceReadRequest::decode(header, cursor))};
    case MajorFunction::Write:
      return ServerDriveIoRequest{TESSEL_TRY(DeviceWriteRequest::decode(header, cursor))};
    case MajorFunction::QueryInformation:
      return ServerDriveIoRequest{TESSEL_TRY(ServerDriveQueryInformationRequest::decode(header, cursor))};
    case MajorFunction::SetInformation:
      return ServerDriveIoRequest{TESSEL_TRY(ServerDriveSetInformationRequest::decode(header, cursor))};
    case MajorFunction::FlushBuffers:
      return ServerDriveIoRequest{DeviceFlushBuffersRequest{header}};
    case MajorFunction::QueryVolumeInformation:
      return ServerDriveIoRequest{TESSEL_TRY(ServerDriveQueryVolumeInformationRequest::decode(header, cursor))};
    case MajorFunction::SetVolumeInformation:
      // A known function that is refused on purpose, with the same error as an unknown number. The
      // position given is the start of the body, not that of the function field.
      return core::fail(core::unsupported_value_err<DecodeError>("ServerDriveIoRequest::decode", "MajorFunction",
                                                                 "unsupported value", cursor.pos()));
    case MajorFunction::DirectoryControl:
      // Every branch of this inner switch returns, which is why control cannot run on into the
      // DeviceControl case.
      switch (header.minor_function.value) {
        case MinorFunction::IRP_MN_QUERY_DIRECTORY:
          return ServerDriveIoRequest{TESSEL_TRY(ServerDriveQueryDirectoryRequest::decode(header, cursor))};
        case MinorFunction::IRP_MN_NOTIFY_CHANGE_DIRECTORY:
          return ServerDriveIoRequest{TESSEL_TRY(ServerDriveNotifyChangeDirectoryRequest::decode(header, cursor))};
        default:
          return core::fail(core::invalid_field_err<DecodeError>("ServerDriveIoRequest::decode", "MinorFunction",
                                                                 "invalid value", cursor.pos()));
      }
    case MajorFunction::DeviceControl:
      // Leaves the input buffer out of the result; decode_with_input_buffer is the way to get it.
      return ServerDriveIoRequest{TESSEL_TRY(DeviceControlRequest<AnyIoCtlCode>::decode(header, cursor))};
    case MajorFunction::LockControl:
      return ServerDriveIoRequest{TESSEL_TRY(ServerDriveLockControlRequest::decode(header, cursor))};
    case MajorFunction::QuerySecurity:
      return ServerDriveIoRequest{TESSEL_TRY(ServerDriveQuerySecurityRequest::decode(header, cursor))};
    case MajorFunction::SetSecurity:
      return ServerDriveIoRequest{TESSEL_TRY(ServerDriveSetSecurityRequest::decode(header, cursor))};
  }
  // Reached when the major function holds a number that matches none of the cases. There is no
  // default label, so a compiler can still report a new enumerator that is not handled.
  return core::fail(core::unsupported_value_err<DecodeError>("ServerDriveIoRequest::decode", "MajorFunction",
                                                             "unsupported value", cursor.pos()));
}

// Gives the header of whichever request is held. The reference points into this object, so it must
// not be used after the object is gone or has been assigned another request.
const DeviceIoRequest& ServerDriveIoRequest::device_io_request() const {
  return std::visit(
      [](const auto& r) -> const DeviceIoRequest& {
        // The alternatives do not agree on the member's name, so it is chosen at compile time for
        // each type. The written return type matters too: without it the lambda would return a
        // copy, and the method a reference to a temporary.
        if constexpr (requires { r.header; })
          return r.header;
        else
          return r.device_io_request;
      },
      value);
}

std::string ServerDriveIoRequest::debug() const {
  // Looked up by the variant's index, so the names must stand in the order of its alternatives,
  // and a new alternative needs an entry at the same place. The first differs from its type's
  // name: a create prints as "ServerCreateDriveRequest(DeviceCreateRequest { ... })".
  static constexpr std::array<const char*, 14> kNames{"ServerCreateDriveRequest",
                                                      "DeviceCloseRequest",
                                                      "DeviceReadRequest",
                                                      "DeviceWriteRequest",
                                                      "ServerDriveQueryInformationRequest",
                                                      "ServerDriveSetInformationRequest",
                                                      "DeviceFlushBuffersRequest",
                                                      "ServerDriveQueryVolumeInformationRequest",
                                                      "ServerDriveQueryDirectoryRequest",
                                                      "ServerDriveNotifyChangeDirectoryRequest",
                                                      "DeviceControlRequest",
                                                      "ServerDriveLockControlRequest",
                                                      "ServerDriveQuerySecurityRequest",
                                                      "ServerDriveSetSecurityRequest"};
  return std::string(kNames[value.index()]) + "(" + std::visit([](const auto& r) { return r.debug(); }, value) + ")";
}

// A printer takes only create, close and write, decoded by the same code as for a drive. Any other
// function, even one that a drive supports, is refused as an invalid field, where the drive
// decoder reports an unsupported value.
core::DecodeResult<PrinterIoRequest> PrinterIoRequest::decode(const DeviceIoRequest& header, ReadCursor& cursor) {
  switch (header.major_function) {
    case MajorFunction::Create:
      return PrinterIoRequest{TESSEL_TRY(DeviceCreateRequest::decode(header, cursor))};
    case MajorFunction::Close:
      return PrinterIoRequest{DeviceCloseRequest{header}};
    case MajorFunction::Write:
      return PrinterIoRequest{TESSEL_TRY(DeviceWriteRequest::decode(header, cursor))};
    default:
      return core::fail(core::invalid_field_err<DecodeError>("PrinterIoRequest::decode", "MajorFunction",
                                                             "unsupported value", cursor.pos()));
  }
}

// Returns a copy, so the header stays usable after the request is gone, unlike the reference that
// ServerDriveIoRequest gives. All three alternatives name the member alike, so no choice by type
// is needed.
DeviceIoRequest PrinterIoRequest::into_device_io_request() const {
  return std::visit([](const auto& r) { return r.device_io_request; }, value);
}

std::string PrinterIoRequest::debug() const {
  // Indexed like the drive names, so the order has to match the variant's alternatives.
  static constexpr std::array<const char*, 3> kNames{"Create", "Close", "Write"};
  return std::string(kNames[value.index()]) + "(" + std::visit([](const auto& r) { return r.debug(); }, value) + ")";
}

}  // namespace tessel::rdpdr
