// Drive and printer I/O requests: the records a server sends to a redirected drive or printer
// after the `DeviceIoRequest` header, and the value types they carry.
//
// Decoders start with the cursor just after the header. Lengths from the wire (path, data,
// descriptor, lock count) are checked against the bytes present before anything is copied; nothing
// is reserved from them. Decoded requests own their bytes, so they may outlive the message.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "tessel/core/cursor.hpp"
#include "tessel/core/error.hpp"
#include "tessel/core/flags.hpp"
#include "tessel/rdpdr/pdu/efs/information.hpp"
#include "tessel/rdpdr/pdu/efs/initialization.hpp"

namespace tessel::rdpdr {

struct DesiredAccess : core::Flags<DesiredAccess, std::uint32_t> {
  using Flags::Flags;
  static const DesiredAccess FILE_READ_DATA_OR_FILE_LIST_DIRECTORY, FILE_WRITE_DATA_OR_FILE_ADD_FILE,
      FILE_APPEND_DATA_OR_FILE_ADD_SUBDIRECTORY, DELETE, GENERIC_ALL, GENERIC_WRITE, GENERIC_READ;
  std::string debug() const;
};
inline constexpr DesiredAccess DesiredAccess::FILE_READ_DATA_OR_FILE_LIST_DIRECTORY{0x1};
inline constexpr DesiredAccess DesiredAccess::FILE_WRITE_DATA_OR_FILE_ADD_FILE{0x2};
inline constexpr DesiredAccess DesiredAccess::FILE_APPEND_DATA_OR_FILE_ADD_SUBDIRECTORY{0x4};
inline constexpr DesiredAccess DesiredAccess::DELETE{0x10000};
inline constexpr DesiredAccess DesiredAccess::GENERIC_ALL{0x10000000};
inline constexpr DesiredAccess DesiredAccess::GENERIC_WRITE{0x40000000};
inline constexpr DesiredAccess DesiredAccess::GENERIC_READ{0x80000000};

struct SharedAccess : core::Flags<SharedAccess, std::uint32_t> {
  using Flags::Flags;
  static const SharedAccess FILE_SHARE_READ, FILE_SHARE_WRITE, FILE_SHARE_DELETE;
  std::string debug() const;
};
inline constexpr SharedAccess SharedAccess::FILE_SHARE_READ{0x1};
inline constexpr SharedAccess SharedAccess::FILE_SHARE_WRITE{0x2};
inline constexpr SharedAccess SharedAccess::FILE_SHARE_DELETE{0x4};

struct CreateOptions : core::Flags<CreateOptions, std::uint32_t> {
  using Flags::Flags;
  static const CreateOptions FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE, FILE_DELETE_ON_CLOSE;
  std::string debug() const;
};
inline constexpr CreateOptions CreateOptions::FILE_DIRECTORY_FILE{0x1};
inline constexpr CreateOptions CreateOptions::FILE_NON_DIRECTORY_FILE{0x40};
inline constexpr CreateOptions CreateOptions::FILE_DELETE_ON_CLOSE{0x1000};

// Stored as received, not checked: 0 supersede, 1 open, 2 create, 3 open if, 4 overwrite, 5
// overwrite if.
struct CreateDisposition {
  static constexpr std::uint32_t FILE_SUPERSEDE = 0, FILE_OPEN = 1, FILE_CREATE = 2, FILE_OPEN_IF = 3,
                                 FILE_OVERWRITE = 4, FILE_OVERWRITE_IF = 5;
  std::uint32_t value = 0;
  std::string debug() const { return "CreateDisposition(" + std::to_string(value) + ")"; }
  bool operator==(const CreateDisposition&) const = default;
};

struct SecurityInformation : core::Flags<SecurityInformation, std::uint32_t> {
  using Flags::Flags;
  static const SecurityInformation OWNER, GROUP, DACL, SACL;
  std::string debug() const;
};
inline constexpr SecurityInformation SecurityInformation::OWNER{0x1};
inline constexpr SecurityInformation SecurityInformation::GROUP{0x2};
inline constexpr SecurityInformation SecurityInformation::DACL{0x4};
inline constexpr SecurityInformation SecurityInformation::SACL{0x8};

// The result of a create, an 8-bit set.
struct Information : core::Flags<Information, std::uint8_t> {
  using Flags::Flags;
  static const Information FILE_SUPERSEDED, FILE_OPENED, FILE_CREATED, FILE_OVERWRITTEN;
  std::string debug() const;
};
inline constexpr Information Information::FILE_SUPERSEDED{0x0};
inline constexpr Information Information::FILE_OPENED{0x1};
inline constexpr Information Information::FILE_CREATED{0x2};
inline constexpr Information Information::FILE_OVERWRITTEN{0x3};

enum class LockOperation : std::uint32_t { Shared = 2, Exclusive = 3, Unlock = 4, UnlockMultiple = 5 };

struct RdpLockInfo {
  std::uint64_t length = 0;
  std::uint64_t offset = 0;
  bool operator==(const RdpLockInfo&) const = default;
};

// The control code of a drive device control: every value is accepted.
struct AnyIoCtlCode {
  std::uint32_t value = 0;

  static std::expected<AnyIoCtlCode, tessel::error::IntConversionError> try_from(std::uint32_t v) {
    return AnyIoCtlCode{v};
  }
  std::string debug() const;
  bool operator==(const AnyIoCtlCode&) const = default;
};

// A control code type for `DeviceControlRequest`: converts the wire value, or fails with an error
// that is attached as the cause of the request's "invalid IoCtlCode" error.
template <class T>
concept IoCtlCode = requires(std::uint32_t v, const T& t) {
  {T::try_from(v)};
  { t.debug() } -> std::convertible_to<std::string>;
};

// DR_CONTROL_REQ's 32-byte fixed part; the input buffer stays in the cursor.
template <IoCtlCode Code>
struct DeviceControlRequest {
  static constexpr std::size_t kFixed = 32;

  DeviceIoRequest header;
  std::uint32_t output_buffer_length = 0;
  std::uint32_t input_buffer_length = 0;
  Code io_control_code{};

  // NotEnoughBytes "DeviceControlRequest" (32); InvalidField "DeviceControlRequest" / "IoCtlCode" /
  // "invalid IoCtlCode" with the conversion's error as cause when the code type refuses the value.
  static core::DecodeResult<DeviceControlRequest> decode(const DeviceIoRequest& header, core::ReadCursor& cursor) {
    TESSEL_TRY(core::require_remaining("DeviceControlRequest", cursor, kFixed));
    DeviceControlRequest r;
    r.header = header;
    r.output_buffer_length = cursor.read_u32();
    r.input_buffer_length = cursor.read_u32();
    const std::size_t at = cursor.pos();
    auto code = Code::try_from(cursor.read_u32());
    if (!code)
      return core::fail(core::invalid_field_err_with_source<core::DecodeError>(
          "DeviceControlRequest", "IoCtlCode", "invalid IoCtlCode", at, std::move(code).error()));
    r.io_control_code = std::move(*code);
    cursor.advance(20);  // padding
    return r;
  }

  std::string debug() const {
    return "DeviceControlRequest { header: " + header.debug() +
           ", output_buffer_length: " + std::to_string(output_buffer_length) +
           ", input_buffer_length: " + std::to_string(input_buffer_length) +
           ", io_control_code: " + io_control_code.debug() + " }";
  }
  bool operator==(const DeviceControlRequest&) const = default;
};

// A drive device control with its input buffer.
struct DecodedDeviceControlRequest {
  DeviceControlRequest<AnyIoCtlCode> request;
  std::vector<std::uint8_t> input_buffer;

  // The fixed part, then InputBufferLength bytes (NotEnoughBytes "DeviceControlRequest" expecting
  // that length when fewer remain).
  static core::DecodeResult<DecodedDeviceControlRequest> decode_with_input_buffer(const DeviceIoRequest& header,
                                                                                  core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const DecodedDeviceControlRequest&) const = default;
};

struct DeviceCreateRequest {
  DeviceIoRequest device_io_request;
  DesiredAccess desired_access;
  std::uint64_t allocation_size = 0;
  FileAttributes file_attributes;
  SharedAccess shared_access;
  CreateDisposition create_disposition;
  CreateOptions create_options;
  // Lenient UTF-16 (unpaired surrogates as U+FFFD), trailing NULs removed, inner ones kept.
  std::string path;

  bool holds_nul() const { return path.find('\0') != std::string::npos; }

  // NotEnoughBytes "DeviceCreateRequest" (32, then PathLength).
  static core::DecodeResult<DeviceCreateRequest> decode(const DeviceIoRequest& header, core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const DeviceCreateRequest&) const = default;
};

struct DeviceCloseRequest {
  DeviceIoRequest device_io_request;
  std::string debug() const { return "DeviceCloseRequest { device_io_request: " + device_io_request.debug() + " }"; }
  bool operator==(const DeviceCloseRequest&) const = default;
};

struct DeviceReadRequest {
  DeviceIoRequest device_io_request;
  std::uint32_t length = 0;
  std::uint64_t offset = 0;

  static core::DecodeResult<DeviceReadRequest> decode(const DeviceIoRequest& header, core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const DeviceReadRequest&) const = default;
};

struct DeviceWriteRequest {
  DeviceIoRequest device_io_request;
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> write_data;

  // NotEnoughBytes "tessel_rdpdr::pdu::efs::DeviceWriteRequest::decode" (32, then Length).
  static core::DecodeResult<DeviceWriteRequest> decode(const DeviceIoRequest& header, core::ReadCursor& cursor);
  // The data's byte count only.
  std::string debug() const;
  bool operator==(const DeviceWriteRequest&) const = default;
};

struct ServerDriveQueryInformationRequest {
  DeviceIoRequest device_io_request;
  FileInformationClassLevel file_info_class_lvl;

  static core::DecodeResult<ServerDriveQueryInformationRequest> decode(const DeviceIoRequest& header,
                                                                       core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ServerDriveQueryInformationRequest&) const = default;
};

struct ServerDriveSetInformationRequest {
  DeviceIoRequest device_io_request;
  FileInformationClass set_buffer;

  static core::DecodeResult<ServerDriveSetInformationRequest> decode(const DeviceIoRequest& header,
                                                                     core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ServerDriveSetInformationRequest&) const = default;
};

struct DeviceFlushBuffersRequest {
  DeviceIoRequest device_io_request;
  std::string debug() const {
    return "DeviceFlushBuffersRequest { device_io_request: " + device_io_request.debug() + " }";
  }
  bool operator==(const DeviceFlushBuffersRequest&) const = default;
};

struct ServerDriveQueryVolumeInformationRequest {
  DeviceIoRequest device_io_request;
  FileSystemInformationClassLevel fs_info_class_lvl;

  static core::DecodeResult<ServerDriveQueryVolumeInformationRequest> decode(const DeviceIoRequest& header,
                                                                             core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ServerDriveQueryVolumeInformationRequest&) const = default;
};

struct ServerDriveQueryDirectoryRequest {
  DeviceIoRequest device_io_request;
  FileInformationClassLevel file_info_class_lvl;
  std::uint8_t initial_query = 0;
  // Empty unless initial_query; trailing NULs removed, inner ones kept.
  std::string path;

  bool holds_nul() const { return path.find('\0') != std::string::npos; }

  static core::DecodeResult<ServerDriveQueryDirectoryRequest> decode(const DeviceIoRequest& header,
                                                                     core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ServerDriveQueryDirectoryRequest&) const = default;
};

struct ServerDriveNotifyChangeDirectoryRequest {
  DeviceIoRequest device_io_request;
  std::uint8_t watch_tree = 0;
  std::uint32_t completion_filter = 0;

  static core::DecodeResult<ServerDriveNotifyChangeDirectoryRequest> decode(const DeviceIoRequest& header,
                                                                            core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ServerDriveNotifyChangeDirectoryRequest&) const = default;
};

struct ServerDriveLockControlRequest {
  DeviceIoRequest device_io_request;
  LockOperation operation = LockOperation::Shared;
  bool wait = false;
  std::vector<RdpLockInfo> locks;

  // NotEnoughBytes "tessel_rdpdr::pdu::efs::ServerDriveLockControlRequest::decode" (32, then
  // 16 x NumLocks, computed in 64 bits); InvalidField "LockOperation::try_from" / "value" /
  // "invalid lock operation" for an operation outside 2 to 5.
  static core::DecodeResult<ServerDriveLockControlRequest> decode(const DeviceIoRequest& header,
                                                                  core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ServerDriveLockControlRequest&) const = default;
};

struct ServerDriveQuerySecurityRequest {
  DeviceIoRequest device_io_request;
  SecurityInformation security_information;

  static core::DecodeResult<ServerDriveQuerySecurityRequest> decode(const DeviceIoRequest& header,
                                                                    core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ServerDriveQuerySecurityRequest&) const = default;
};

struct ServerDriveSetSecurityRequest {
  DeviceIoRequest device_io_request;
  SecurityInformation security_information;
  std::vector<std::uint8_t> security_descriptor;

  static core::DecodeResult<ServerDriveSetSecurityRequest> decode(const DeviceIoRequest& header,
                                                                  core::ReadCursor& cursor);
  std::string debug() const;
  bool operator==(const ServerDriveSetSecurityRequest&) const = default;
};

// One drive request, chosen by the header's major (and for directory control, minor) function.
struct ServerDriveIoRequest {
  using Variant =
      std::variant<DeviceCreateRequest, DeviceCloseRequest, DeviceReadRequest, DeviceWriteRequest,
                   ServerDriveQueryInformationRequest, ServerDriveSetInformationRequest, DeviceFlushBuffersRequest,
                   ServerDriveQueryVolumeInformationRequest, ServerDriveQueryDirectoryRequest,
                   ServerDriveNotifyChangeDirectoryRequest, DeviceControlRequest<AnyIoCtlCode>,
                   ServerDriveLockControlRequest, ServerDriveQuerySecurityRequest, ServerDriveSetSecurityRequest>;
  Variant value;

  // Close and flush read nothing (padding after them stays in the cursor); device control reads
  // only its fixed part. A directory control with a minor function other than 1 and 2 fails with
  // InvalidField "ServerDriveIoRequest::decode" / "MinorFunction"; set volume information always
  // fails with UnsupportedValue "ServerDriveIoRequest::decode" / "MajorFunction".
  static core::DecodeResult<ServerDriveIoRequest> decode(const DeviceIoRequest& header, core::ReadCursor& cursor);
  const DeviceIoRequest& device_io_request() const;
  // "ServerCreateDriveRequest(...)" and so on; paths and data by length only.
  std::string debug() const;
  bool operator==(const ServerDriveIoRequest&) const = default;
};

// The three requests a printer serves.
struct PrinterIoRequest {
  using Variant = std::variant<DeviceCreateRequest, DeviceCloseRequest, DeviceWriteRequest>;
  Variant value;

  // InvalidField "PrinterIoRequest::decode" / "MajorFunction" / "unsupported value" for the others.
  static core::DecodeResult<PrinterIoRequest> decode(const DeviceIoRequest& header, core::ReadCursor& cursor);
  DeviceIoRequest into_device_io_request() const;
  std::string debug() const;
  bool operator==(const PrinterIoRequest&) const = default;
};

}  // namespace tessel::rdpdr
